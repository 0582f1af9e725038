// The floor of printing without a runner: the printing workload's bodies
// (bench_body.hpp), one after another, straight through the C library's own
// unbuffered stdout, as a runner with capture off must pass them through.
//
// Usage: floor_print COUNT
#include <cstdio>
#include <cstdlib>

#include "bench_body.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s COUNT\n", argv[0]);
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const long count = std::atol(argv[1]);
    for (long i = 0; i < count; ++i) bench::print_from_body_and_thread();
    return 0;
}
