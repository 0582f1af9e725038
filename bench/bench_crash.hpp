// The crash workload of the isolated run (bench/isolation.py): every test
// calls crash_if_chosen with its own name, and the one that BENCH_CRASH_TEST
// names calls abort(). Each process of the program that runs as a worker of
// an isolated run adds one byte to the file BENCH_WORKER_STARTS names, so
// that bench/run.py can count the worker starts of a run.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace bench {

inline void crash_if_chosen(const char* name) {
    static const char* const chosen = std::getenv("BENCH_CRASH_TEST");
    if (chosen != nullptr && std::strcmp(chosen, name) == 0) std::abort();
}

// Before main: a worker is this same program, started with the runner's
// setting that names its pipes.
inline const bool worker_start_counted = [] {
    const char* file = std::getenv("BENCH_WORKER_STARTS");
    if (file == nullptr || std::getenv("RYN_TEST_WORKER_PIPES") == nullptr) return false;
    const int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = ::write(fd, "w", 1) == 1;
    ::close(fd);
    return written;
}();

}  // namespace bench
