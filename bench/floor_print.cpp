// The floor of printing without a runner: the printing workload's bodies
// (bench_body.hpp) straight through the C library's own unbuffered stdout,
// as a runner with capture off must pass them through. THREADS bodies run at
// once (each picks the next one when it is done), as ours runs its tests;
// with 1 they run one after another.
//
// Usage: floor_print COUNT THREADS
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench_body.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s COUNT THREADS\n", argv[0]);
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const long count = std::atol(argv[1]);
    const long threads = std::atol(argv[2]);
    std::atomic<long> next{0};
    auto worker = [&] {
        while (next.fetch_add(1) < count) bench::print_from_body_and_thread();
    };
    std::vector<std::thread> pool;
    for (long i = 1; i < threads; ++i) pool.emplace_back(worker);
    worker();
    for (std::thread& t : pool) t.join();
    return 0;
}
