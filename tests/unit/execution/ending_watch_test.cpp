// The watch that a run keeps for endings handed over during it: stopping it
// ends its thread and closes its pipe, so none piles up over many runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <dirent.h>
#include <thread>

#include "runner/execution/ending_watch.hpp"

namespace ryn::runner {
namespace {

// Entries of a /proc/self directory: the process's threads or descriptors.
std::size_t entries_of(const char* path) {
    std::size_t count = 0;
    DIR* dir = opendir(path);
    if (dir == nullptr) return 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

// ThreadSanitizer starts a thread of its own beside the first one the
// program creates.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t runtime_threads = 1;
#else
constexpr std::size_t runtime_threads = 0;
#endif

// Waits, up to a generous limit, for the process to be back to `threads`
// threads (and the sanitizer's own, if any) and `descriptors` descriptors;
// whether it got there.
bool back_to(std::size_t threads, std::size_t descriptors) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < give_up) {
        if (entries_of("/proc/self/task") <= threads + runtime_threads && entries_of("/proc/self/fd") == descriptors)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Runs one after the other, as a program that runs its tests many times
// does: each watch's thread and pipe go once it is stopped, none piles up,
// and no notice of a stopped watch ever wakes anybody.
TEST(EndingWatch, StoppedWatchesLeaveNoThreadNorDescriptorBehind) {
    const std::size_t threads = entries_of("/proc/self/task");
    const std::size_t descriptors = entries_of("/proc/self/fd");
    ASSERT_GT(threads, 0u);
    ASSERT_GT(descriptors, 0u);
    std::size_t woken = 0;
    for (int run = 0; run < 200; ++run) {
        EndingWatch watch([&woken](const EndingNotice&) { ++woken; });
    }
    EXPECT_TRUE(back_to(threads, descriptors))
        << entries_of("/proc/self/task") << " threads (" << threads << " before), " << entries_of("/proc/self/fd")
        << " descriptors (" << descriptors << " before)";
    EXPECT_EQ(woken, 0u);
    // A watch started after the others were swept works as the first did.
    {
        EndingWatch watch([&woken](const EndingNotice&) { ++woken; });
    }
    EXPECT_TRUE(back_to(threads, descriptors));
}

}  // namespace
}  // namespace ryn::runner
