// How many hardware threads this process may really use.
//
// The machine's processor count overstates it twice over in containers: the
// affinity mask can exclude processors, and a CPU quota can allow less time
// than the mask's processors offer. Both are honoured; the smaller wins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace ryn::runner {

// Name of the thread-count environment setting.
inline constexpr std::string_view thread_count_setting = "RYN_TEST_THREADS";

// Threads to run tests on when --test-threads is absent: the thread-count
// setting when present and valid UTF-8 (a positive decimal with at most one
// leading "+"; any other value raises "RYN_TEST_THREADS is `VALUE`, should be
// a positive integer." on the calling thread, the main one), else the hardware
// threads this process may use (affinity mask and container CPU quota, the
// smaller; 1 when unknown). Computed once; every later call gives the same.
std::size_t default_thread_count();

// A thread count as the thread-count setting writes it: digits only, at most
// one leading "+", not empty, not zero, fitting std::size_t. Nothing otherwise.
std::optional<std::size_t> parse_thread_count(std::string_view value);

// Processors in this process's affinity mask; nothing when it cannot be read.
std::optional<std::size_t> affinity_cpu_count();

// Whole processors a CPU quota allows: quota / period rounded up, at least 1.
// Nothing for no quota (quota negative, period not positive).
std::optional<std::size_t> quota_cpus(std::int64_t quota_us, std::int64_t period_us);

// The smallest CPU quota on the way from this process's cgroup up to the
// hierarchy's root, from cgroup v2 ("cpu.max") and v1 ("cpu.cfs_quota_us" /
// "cpu.cfs_period_us"). `root` is the file-system root under which
// /proc/self/cgroup, /proc/self/mountinfo and the cgroup mounts are read
// (tests pass a directory that mimics them). A hierarchy mounted at its
// conventional place (/sys/fs/cgroup, /sys/fs/cgroup/unified,
// /sys/fs/cgroup/cpu), where the process's cgroup shows at its full path, is
// read there; otherwise /proc/self/mountinfo tells where it is, which
// `conventional_mounts_first` false asks for every time. Nothing when no
// quota applies or nothing can be read.
std::optional<std::size_t> cgroup_cpu_limit(const std::filesystem::path& root = "/",
                                            bool conventional_mounts_first = true);

// The smaller of the affinity count (or, unreadable, the online processors)
// and the cgroup limit; 1 when neither is known.
std::size_t usable_cpu_count();

}  // namespace ryn::runner
