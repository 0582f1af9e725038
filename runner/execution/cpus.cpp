#include "runner/execution/cpus.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <array>
#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <string>
#include <unistd.h>

#include "runner/execution/execution.hpp"
#include "runner/failure/failure.hpp"
#include "runner/text/decimal.hpp"
#include "runner/text/io.hpp"

namespace ryn::runner {

namespace {

namespace fs = std::filesystem;

// The files read here are a few hundred bytes, read once per process: plain
// system calls, where a stream would cost more than the reading itself.
std::optional<std::string> read_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const FileHandle file(fd);
    std::string content;
    if (!read_all(file.get(), content)) return std::nullopt;
    return content;
}

// Takes the text up to the next `separator` (or all of it) off the front of
// `text`; the pieces come one at a time, with nothing stored on the way.
std::string_view next_piece(std::string_view& text, char separator) {
    const std::size_t at = text.find(separator);
    const std::string_view piece = text.substr(0, at);
    text = at == std::string_view::npos ? std::string_view{} : text.substr(at + 1);
    return piece;
}

// The piece at `index` of `text` split at `separator`; nothing when there
// are fewer pieces.
std::optional<std::string_view> piece_at(std::string_view text, std::size_t index, char separator) {
    for (std::size_t i = 0;; ++i) {
        const bool last = text.find(separator) == std::string_view::npos;
        const std::string_view piece = next_piece(text, separator);
        if (i == index) return piece;
        if (last) return std::nullopt;
    }
}

// Whether `item` is one of the pieces of `list` split at `separator`.
bool has_piece(std::string_view list, std::string_view item, char separator) {
    for (;;) {
        const bool last = list.find(separator) == std::string_view::npos;
        if (next_piece(list, separator) == item) return true;
        if (last) return false;
    }
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    return text;
}

// The whole text must be a number: a trailing line feed, a leading "+" or an overflow gives
// nothing, which is why callers trim first. A minus sign is accepted, and v1_quota relies on that.
std::optional<std::int64_t> parse_int(std::string_view text) {
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// mountinfo writes space, tab, newline and backslash in paths as \ooo.
std::string unescape_mount_path(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() &&
            std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        text.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                        [](char c) { return c >= '0' && c <= '7'; })) {
            // For example, "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space. The loop's own increment
            // then steps over the fourth character.
            out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

struct Mount {
    std::string root;         // the part of the hierarchy the mount shows
    std::string mount_point;  // where it is mounted
};

enum class Version { V1, V2 };

// The mount of the v2 hierarchy, or of the v1 hierarchy with the cpu controller.
std::optional<Mount> find_mount(std::string_view mountinfo, Version version) {
    while (!mountinfo.empty()) {
        const std::string_view line = next_piece(mountinfo, '\n');
        const std::size_t dash = line.find(" - ");
        if (dash == std::string_view::npos) continue;
        const std::string_view fields = line.substr(0, dash);
        const std::string_view tail = line.substr(dash + 3);
        const std::optional<std::string_view> root = piece_at(fields, 3, ' ');
        const std::optional<std::string_view> mount_point = piece_at(fields, 4, ' ');
        const std::optional<std::string_view> type = piece_at(tail, 0, ' ');
        const std::optional<std::string_view> options = piece_at(tail, 2, ' ');
        if (!root || !mount_point || !type || !options) continue;
        bool wanted = false;
        if (version == Version::V2) {
            wanted = *type == "cgroup2";
        } else if (*type == "cgroup") {
            wanted = has_piece(trim(*options), "cpu", ',');
        }
        if (wanted) return Mount{unescape_mount_path(*root), unescape_mount_path(*mount_point)};
    }
    return std::nullopt;
}

// This process's path in the hierarchy: "0::PATH" for v2, "N:...cpu...:PATH" for v1.
std::optional<std::string> own_cgroup(std::string_view cgroups, Version version) {
    while (!cgroups.empty()) {
        const std::string_view line = next_piece(cgroups, '\n');
        std::size_t first = line.find(':');
        std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        std::string_view id = line.substr(0, first);
        std::string_view controller_list = line.substr(first + 1, second - first - 1);
        std::string_view path = line.substr(second + 1);
        bool wanted = version == Version::V2 ? id == "0" && controller_list.empty()
                                             : has_piece(controller_list, "cpu", ',');
        if (wanted) return std::string(path);
    }
    return std::nullopt;
}

// The directory of `cgroup` under `mount`, as seen from `root`. A process in
// a cgroup namespace may see a path that does not start with the mount's
// root; the mount point itself is then the best guess.
fs::path cgroup_directory(const fs::path& root, const Mount& mount, std::string_view cgroup) {
    std::string_view relative = cgroup;
    if (mount.root != "/") {
        if (cgroup == mount.root) {
            relative = "";
        } else if (cgroup.starts_with(mount.root) && cgroup.substr(mount.root.size()).starts_with('/')) {
            relative = cgroup.substr(mount.root.size());
        } else {
            relative = "";
        }
    }
    // relative_path drops the leading slash; joining an absolute path would discard `root`.
    fs::path dir = root / fs::path(mount.mount_point).relative_path();
    fs::path sub = fs::path(std::string(relative)).relative_path();
    // Joining an empty path would add a trailing separator, and the result would no longer compare
    // equal to the top directory in smallest_quota_upwards.
    return sub.empty() ? dir : dir / sub;
}

std::optional<std::size_t> v2_quota(const fs::path& dir) {
    std::optional<std::string> content = read_file(dir / "cpu.max");
    if (!content) return std::nullopt;
    const std::string_view text = trim(*content);
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos || text.find(' ', space + 1) != std::string_view::npos) return std::nullopt;
    const std::string_view quota_text = text.substr(0, space);
    if (quota_text == "max") return std::nullopt;
    auto quota = parse_int(quota_text);
    auto period = parse_int(text.substr(space + 1));
    if (!quota || !period) return std::nullopt;
    return quota_cpus(*quota, *period);
}

// The period only matters under a quota: a cgroup without one ("-1", what
// nearly every level says) costs one file read instead of two.
std::optional<std::size_t> v1_quota(const fs::path& dir) {
    std::optional<std::string> quota = read_file(dir / "cpu.cfs_quota_us");
    if (!quota) return std::nullopt;
    auto q = parse_int(trim(*quota));
    if (!q || *q < 0) return std::nullopt;
    std::optional<std::string> period = read_file(dir / "cpu.cfs_period_us");
    if (!period) return std::nullopt;
    auto p = parse_int(trim(*period));
    if (!p) return std::nullopt;
    return quota_cpus(*q, *p);
}

void keep_smaller(std::optional<std::size_t>& best, std::optional<std::size_t> candidate) {
    if (candidate && (!best || *candidate < *best)) best = candidate;
}

// A parent's quota limits every cgroup below it, so each level from the
// process's own cgroup up to the mount point counts.
std::optional<std::size_t> smallest_quota_upwards(const fs::path& root, const Mount& mount, std::string_view cgroup,
                                                  Version version) {
    const fs::path top = (root / fs::path(mount.mount_point).relative_path()).lexically_normal();
    fs::path dir = cgroup_directory(root, mount, cgroup).lexically_normal();
    std::optional<std::size_t> best;
    while (true) {
        // Reading comes before the stop test, so the mount point's own quota counts too. With 4
        // CPUs here and 2 in the parent, the result is 2.
        keep_smaller(best, version == Version::V2 ? v2_quota(dir) : v1_quota(dir));
        // Besides the top, the walk ends at a path that is its own parent or that lies outside the
        // mount, which a cgroup path containing ".." can produce.
        if (dir == top || dir == dir.parent_path() || !dir.string().starts_with(top.string())) break;
        dir = dir.parent_path();
    }
    return best;
}

// Where systemd and the container runtimes mount the hierarchies: v2 alone,
// or beside v1 in the hybrid layout; v1's cpu controller, under its own name
// or the one it shares with cpuacct.
constexpr std::array<std::string_view, 2> v2_places{"sys/fs/cgroup", "sys/fs/cgroup/unified"};
constexpr std::array<std::string_view, 2> v1_places{"sys/fs/cgroup/cpu", "sys/fs/cgroup/cpu,cpuacct"};

// The hierarchy of `version` at its conventional place, when a cgroup file
// system of that version is mounted there (v1: the one with the cpu
// controller) and shows the process's own cgroup at the path that
// /proc/self/cgroup gives. That is the mount's whole hierarchy, from its
// root: what mountinfo would say, without reading it (the kernel writes
// mountinfo afresh, a path for every mount, for each reader; it was most of
// the time a run spends before its first test). Nothing otherwise, and
// mountinfo decides: a container that sees only its own part of the
// hierarchy has no directory for its cgroup's full path.
std::optional<Mount> conventional_mount(const fs::path& root, std::string_view cgroup, Version version) {
    for (std::string_view place : version == Version::V2 ? v2_places : v1_places) {
        const std::string top = (root / place).string();
        struct statfs system {};
        if (::statfs(top.c_str(), &system) != 0) continue;
        if (system.f_type != (version == Version::V2 ? CGROUP2_SUPER_MAGIC : CGROUP_SUPER_MAGIC)) continue;
        if (version == Version::V1 && ::access((top + "/cpu.shares").c_str(), F_OK) != 0) continue;
        struct stat own {};
        if (::stat((top + std::string(cgroup)).c_str(), &own) != 0 || !S_ISDIR(own.st_mode)) return std::nullopt;
        return Mount{"/", "/" + std::string(place)};
    }
    return std::nullopt;
}

std::size_t compute_default_thread_count() {
    if (std::optional<std::string> value = text_setting(thread_count_setting)) {
        if (std::optional<std::size_t> count = parse_thread_count(*value)) return *count;
        raise_setting_error(thread_count_setting, *value, "be a positive integer");
    }
    return usable_cpu_count();
}

}  // namespace

// Zero is refused like malformed text, so a returned count is at least 1.
std::optional<std::size_t> parse_thread_count(std::string_view value) {
    static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "a thread count is read as 64 bits");
    auto count = parse_decimal(value);
    if (!count || *count == 0) return std::nullopt;
    return static_cast<std::size_t>(*count);
}

std::optional<std::size_t> affinity_cpu_count() {
    // The mask may be larger than cpu_set_t; grow the set until the kernel
    // accepts its size.
    for (std::size_t cpus = 1024; cpus <= (std::size_t{1} << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) return std::nullopt;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        const int status = sched_getaffinity(0, size, set);
        // Saved at once, since CPU_FREE may change errno before it is tested.
        const int error = errno;
        const std::size_t count = status == 0 ? static_cast<std::size_t>(CPU_COUNT_S(size, set)) : 0;
        CPU_FREE(set);
        if (status == 0) return count > 0 ? std::optional(count) : std::nullopt;
        // EINVAL is the answer to a set that is too small, so only that error leads to another try
        // with twice the size.
        if (error != EINVAL) return std::nullopt;
    }
    return std::nullopt;
}

// Rounds up, so 150000 of 100000 gives 1 + 1 = 2, and a quota of 0 still gives 1. Testing the
// remainder avoids the overflow that adding the period before dividing could cause. A negative
// quota means no limit.
std::optional<std::size_t> quota_cpus(std::int64_t quota_us, std::int64_t period_us) {
    if (quota_us < 0 || period_us <= 0) return std::nullopt;
    const auto cpus = static_cast<std::size_t>(quota_us / period_us + (quota_us % period_us != 0 ? 1 : 0));
    return std::max<std::size_t>(cpus, 1);
}

std::optional<std::size_t> cgroup_cpu_limit(const std::filesystem::path& root, bool conventional_mounts_first) {
    std::optional<std::string> cgroups = read_file(root / "proc/self/cgroup");
    if (!cgroups) return std::nullopt;
    // Read only when a hierarchy is not where it conventionally is.
    std::optional<std::string> mountinfo;
    bool mountinfo_read = false;
    std::optional<std::size_t> best;
    for (Version version : {Version::V2, Version::V1}) {
        std::optional<std::string> cgroup = own_cgroup(*cgroups, version);
        if (!cgroup) continue;
        std::optional<Mount> mount;
        if (conventional_mounts_first) mount = conventional_mount(root, *cgroup, version);
        if (!mount) {
            if (!mountinfo_read) {
                mountinfo = read_file(root / "proc/self/mountinfo");
                mountinfo_read = true;
            }
            if (mountinfo) mount = find_mount(*mountinfo, version);
        }
        if (mount) keep_smaller(best, smallest_quota_upwards(root, *mount, *cgroup, version));
    }
    return best;
}

std::size_t usable_cpu_count() {
    std::optional<std::size_t> cpus = affinity_cpu_count();
    if (!cpus) {
        long online = sysconf(_SC_NPROCESSORS_ONLN);
        if (online > 0) cpus = static_cast<std::size_t>(online);
    }
    // When neither the mask nor sysconf gave a count, this takes the cgroup limit as it is; 1 is
    // the last resort.
    keep_smaller(cpus, cgroup_cpu_limit());
    return cpus.value_or(1);
}

// Once a count is computed, later changes to the setting, the mask or a quota have no effect.
// Concurrent first calls wait for a single computation.
std::size_t default_thread_count() {
    // A bad setting raises from the initializer, which leaves the value
    // uncomputed: every call then raises the same failure, and no caller
    // ever sees a count the other did not.
    static const std::size_t count = compute_default_thread_count();
    return count;
}

}  // namespace ryn::runner
