// The bodies behind every generated test that does more than nothing, shared
// by all systems so that each runner runs exactly the same work.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace bench {

// How long a busy test works, from BENCH_WORK_US (microseconds), read once:
// one binary serves every duration of the crossover workload.
inline std::chrono::nanoseconds work_duration() {
    static const std::chrono::nanoseconds duration = [] {
        const char* value = std::getenv("BENCH_WORK_US");
        return std::chrono::nanoseconds(std::chrono::microseconds(value ? std::atol(value) : 0));
    }();
    return duration;
}

// Keeps one CPU busy for work_duration(): a test that computes rather than
// waits, so running several at once needs several CPUs.
inline void busy_work() {
    const auto end = std::chrono::steady_clock::now() + work_duration();
    while (std::chrono::steady_clock::now() < end) {
    }
}

inline void sleep_20ms() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

// 100 KiB through stdout in 1,600 lines of 64 bytes: a chatty test prints
// line by line, not in one block.
inline void print_100k() {
    static const char line[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde\n";
    static_assert(sizeof line - 1 == 64);
    for (int i = 0; i < 1600; ++i) std::fputs(line, stdout);
}

// 100 KiB from the body and 100 KiB from a thread that the body starts.
inline void print_from_body_and_thread() {
    print_100k();
    std::thread helper(print_100k);
    helper.join();
}

}  // namespace bench
