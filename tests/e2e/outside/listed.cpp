// A suite of an outside project with its own main and its own list.
#include <array>

#include "runner/failure/assertions.hpp"
#include "runner/cli/command_line.hpp"

namespace listed {

#define CHECK(name) RYN_TEST_AT("CHECK(", "listed", name)

CHECK(counts) { RYN_ASSERT(1 + 1 == 2); }

}  // namespace listed

int main() {
    static constexpr std::array<ryn::runner::TestCase, 1> list{{
        {listed::counts_descriptor, &listed::counts},
    }};
    ryn::runner::runner_main(list);
    return 0;
}
