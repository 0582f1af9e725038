#include "runner/execution/cpus.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <unistd.h>

namespace ryn::runner {
namespace {

namespace fs = std::filesystem;

// A directory that mimics the files a process reads to find its CPU quota:
// /proc/self/cgroup, /proc/self/mountinfo and the cgroup directories.
class FakeRoot {
public:
    // Writes each entry below the temporary root. The keys are absolute paths, as a process would
    // see them, and the root is put in front of each.
    explicit FakeRoot(const std::map<std::string, std::string>& files) {
        // mkdtemp replaces the X characters in place, so the pattern must be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/ryn_cpus_XXXXXX";
        root_ = mkdtemp(pattern);
        for (const auto& [path, content] : files) {
            // The leading slash has to go first: joining a path with an absolute one discards the
            // left side, and the file would land in the real /proc or /sys.
            fs::path file = root_ / fs::path(path).relative_path();
            // Opening an output stream creates a file but no directories, so the parents must
            // exist before the next line.
            fs::create_directories(file.parent_path());
            // The temporary stream is closed at the end of this statement, so the content is on
            // disk before anything reads it.
            std::ofstream(file) << content;
        }
    }
    ~FakeRoot() { fs::remove_all(root_); }
    // Two copies would both remove the same directory, the first while the other still uses it.
    FakeRoot(const FakeRoot&) = delete;
    FakeRoot& operator=(const FakeRoot&) = delete;
    const fs::path& path() const { return root_; }

private:
    fs::path root_;
};

// In a mountinfo line the fourth field is the part of the hierarchy that is mounted, the fifth is
// the mount point, and the file system type follows the lone dash.
const std::string v2_mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
// The second line mounts cpuset, whose name begins with "cpu". Controllers must be matched as
// whole names, or the wrong mount would be searched.
const std::string v1_mount =
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "35 32 0:32 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n";
// An unrelated mount placed ahead of the cgroup one, which the search has to pass over.
const std::string other_mounts = "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n";

// The smallest limit between the process's cgroup and the root of the hierarchy wins, whichever
// hierarchy it comes from. A parent with 50000/100000 gives 1 CPU and overrides the child's
// 400000/100000, which would give 4. A quota of 150000/100000 is 1.5 CPUs and counts as 2.
TEST(CgroupCpuLimit, ReadsQuotasAlongTheProcessCgroupPath) {
    struct Row {
        std::string label;
        std::map<std::string, std::string> files;
        std::optional<std::size_t> expected;
    } rows[] = {
        {"v2 quota rounded up",
         {{"/proc/self/cgroup", "0::/user.slice/app\n"},
          {"/proc/self/mountinfo", other_mounts + v2_mount},
          {"/sys/fs/cgroup/user.slice/app/cpu.max", "150000 100000\n"}},
         2},
        {"v2 parent quota is smaller",
         {{"/proc/self/cgroup", "0::/user.slice/app\n"},
          {"/proc/self/mountinfo", v2_mount},
          {"/sys/fs/cgroup/user.slice/app/cpu.max", "400000 100000\n"},
          {"/sys/fs/cgroup/user.slice/cpu.max", "50000 100000\n"}},
         1},
        {"v2 quota on the hierarchy's root",
         {{"/proc/self/cgroup", "0::/a/b\n"},
          {"/proc/self/mountinfo", v2_mount},
          {"/sys/fs/cgroup/cpu.max", "300000 100000\n"}},
         3},
        {"v2 without a limit",
         {{"/proc/self/cgroup", "0::/a\n"},
          {"/proc/self/mountinfo", v2_mount},
          {"/sys/fs/cgroup/a/cpu.max", "max 100000\n"}},
         std::nullopt},
        {"v2 limit of a sibling does not count",
         {{"/proc/self/cgroup", "0::/a\n"},
          {"/proc/self/mountinfo", v2_mount},
          {"/sys/fs/cgroup/b/cpu.max", "100000 100000\n"}},
         std::nullopt},
        {"v1 quota",
         {{"/proc/self/cgroup", "4:memory:/docker/abc\n3:cpu,cpuacct:/docker/abc\n0::/\n"},
          {"/proc/self/mountinfo", v1_mount},
          {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "250000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
         3},
        {"v1 without a limit",
         {{"/proc/self/cgroup", "3:cpu,cpuacct:/docker/abc\n"},
          {"/proc/self/mountinfo", v1_mount},
          {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
         std::nullopt},
        {"v1 mount showing the container's own cgroup",
         {{"/proc/self/cgroup", "3:cpu,cpuacct:/docker/abc\n"},
          {"/proc/self/mountinfo", "33 32 0:30 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpuacct,cpu\n"},
          {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "100000\n"},
          {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
         1},
        {"v1 cpuset alone is not the cpu controller",
         {{"/proc/self/cgroup", "2:cpuset:/x\n"},
          {"/proc/self/mountinfo", "35 32 0:32 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n"},
          {"/sys/fs/cgroup/cpuset/x/cpu.cfs_quota_us", "100000\n"},
          {"/sys/fs/cgroup/cpuset/x/cpu.cfs_period_us", "100000\n"}},
         std::nullopt},
        {"both hierarchies, the smaller wins",
         {{"/proc/self/cgroup", "3:cpu,cpuacct:/c\n0::/c\n"},
          {"/proc/self/mountinfo", v1_mount + "30 23 0:26 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"},
          {"/sys/fs/cgroup/unified/c/cpu.max", "800000 100000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/c/cpu.cfs_quota_us", "200000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/c/cpu.cfs_period_us", "100000\n"}},
         2},
        {"escaped space in the mount point",
         {{"/proc/self/cgroup", "0::/a\n"},
          {"/proc/self/mountinfo", "30 23 0:26 / /sys/fs/my\\040cgroup rw - cgroup2 cgroup2 rw\n"},
          {"/sys/fs/my cgroup/a/cpu.max", "100000 100000\n"}},
         1},
        {"nothing readable", {}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Each row gets its own directory, removed at the end of the iteration, so files of an
        // earlier row cannot supply a limit.
        FakeRoot root(row.files);
        EXPECT_EQ(cgroup_cpu_limit(root.path()), row.expected);
    }
}

// On the machine running the tests: reading a hierarchy where it is
// conventionally mounted finds the quota that mountinfo leads to.
TEST(CgroupCpuLimit, ConventionalPlacesAgreeWithMountinfo) {
    EXPECT_EQ(cgroup_cpu_limit("/"), cgroup_cpu_limit("/", false));
}

// 100001/100000 is just over one CPU and gives 2. A quota of 0 or 1 still gives 1, while a
// negative quota or a zero period means that there is no limit.
TEST(QuotaCpus, RoundsUpAndNeverGivesZero) {
    struct Row {
        std::int64_t quota, period;
        std::optional<std::size_t> cpus;
    } rows[] = {
        {100000, 100000, 1}, {100001, 100000, 2}, {150000, 100000, 2},        {200000, 100000, 2},
        {1, 100000, 1},      {0, 100000, 1},      {-1, 100000, std::nullopt}, {100000, 0, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.quota) + "/" + std::to_string(row.period));
        EXPECT_EQ(quota_cpus(row.quota, row.period), row.cpus);
    }
}

// The whole text must be a decimal number with at most one plus sign, and no spaces. Leading zeros
// do not mean octal, so "007" is 7. The largest accepted value is 2^64 - 1; one more is refused
// rather than wrapped.
TEST(ParseThreadCount, AcceptsPositiveDecimalsOnly) {
    struct Row {
        std::string value;
        std::optional<std::size_t> count;
    } rows[] = {
        {"1", 1},
        {"4", 4},
        {"+4", 4},
        {"007", 7},
        {"0", std::nullopt},
        {"+0", std::nullopt},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++4", std::nullopt},
        {"abc", std::nullopt},
        {"4 ", std::nullopt},
        {" 4", std::nullopt},
        {"4x", std::nullopt},
        {"18446744073709551615", 18446744073709551615ULL},
        {"18446744073709551616", std::nullopt},
    };
    for (const Row& row : rows) {
        // Printing the value in quotes makes an empty text or a stray space visible in the failure
        // message.
        SCOPED_TRACE(::testing::PrintToString(row.value));
        EXPECT_EQ(parse_thread_count(row.value), row.count);
    }
}

TEST(UsableCpuCount, NeverExceedsTheAffinityMask) {
    std::optional<std::size_t> affinity = affinity_cpu_count();
    // Stops here on failure because the mask's count is dereferenced below.
    ASSERT_TRUE(affinity.has_value());
    const std::size_t usable = usable_cpu_count();
    EXPECT_GE(usable, 1u);
    EXPECT_LE(usable, *affinity);
}

}  // namespace
}  // namespace ryn::runner
