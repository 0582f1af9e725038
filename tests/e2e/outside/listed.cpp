// A suite of an outside project with its own main and its own list; the
// main takes an option of its own and hands the rest to the runner.
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "ryn/test.hpp"

namespace listed {

#define CHECK(name) RYN_TEST_AT("CHECK(", "listed", name)

CHECK(counts) { RYN_ASSERT(1 + 1 == 2); }  // @counts

}  // namespace listed

int main(int argc, char** argv) {
    static constexpr std::array<ryn::runner::TestCase, 1> list{{
        {listed::counts_descriptor, &listed::counts},
    }};
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        if (std::string(argv[i]) == "--say-hello") {
            std::puts("hello from main");
        } else {
            args.emplace_back(argv[i]);
        }
    }
    ryn::runner::runner_main(list, args);
    return 0;
}
