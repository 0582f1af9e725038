#include "runner/capture/thread_stacks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <mutex>
#include <pthread.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "child_process.hpp"
#include "runner/capture/capture_threads.hpp"

namespace ryn::runner {
namespace {

using detail::lent_stacks_mapped;

// The size of the inaccessible mapping that ends at `address`; 0 when none
// does.
std::size_t inaccessible_below(std::uintptr_t address) {
    std::FILE* maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr) return 0;
    std::size_t size = 0;
    unsigned long from = 0, to = 0;
    char permissions[8] = {};
    char rest[512];
    while (std::fscanf(maps, "%lx-%lx %7s", &from, &to, permissions) == 3) {
        if (to == address && std::string_view(permissions).starts_with("---")) size = to - from;
        if (std::fgets(rest, sizeof rest, maps) == nullptr) break;
    }
    std::fclose(maps);
    return size;
}

// The calling thread's stack as the C library reports it, and the guard
// that lies below it while the thread runs.
struct StackSeen {
    std::uintptr_t low = 0;
    std::size_t size = 0;
    std::size_t guard = 0;
    std::size_t inaccessible_below = 0;
};

StackSeen own_stack() {
    StackSeen seen;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return seen;
    void* low = nullptr;
    pthread_attr_getstack(&attributes, &low, &seen.size);
    pthread_attr_getguardsize(&attributes, &seen.guard);
    pthread_attr_destroy(&attributes);
    seen.low = reinterpret_cast<std::uintptr_t>(low);
    seen.inaccessible_below = inaccessible_below(seen.low);
    return seen;
}

std::size_t default_stack_size() {
    pthread_attr_t defaults;
    std::size_t size = 0;
    if (pthread_getattr_default_np(&defaults) != 0) return 0;
    pthread_attr_getstacksize(&defaults, &size);
    pthread_attr_destroy(&defaults);
    return size;
}

// Holds `count` threads until all of them run, then lets them all go.
class Gate {
public:
    explicit Gate(std::size_t count) : count_(count) {}
    void arrive_and_wait() {
        std::unique_lock lock(mutex_);
        if (++arrived_ == count_) changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    // Waits (at most a minute) until every thread arrived.
    bool all_arrived() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return arrived_ == count_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t count_;
    std::size_t arrived_ = 0;
    bool open_ = false;
};

// The hook lives beside this; linking it makes the program's threads start
// (and end) through it.
class ThreadStacks : public ::testing::Test {
protected:
    void SetUp() override { install_capture_inheritance(); }
};

TEST_F(ThreadStacks, AThreadWithoutAttributesRunsOnAStackOfTheDefaultSizeThatTheNextThreadReuses) {
    std::vector<StackSeen> seen(50);
    const std::size_t mapped_before = lent_stacks_mapped();
    for (StackSeen& stack : seen) std::thread([&] { stack = own_stack(); }).join();
    EXPECT_LE(lent_stacks_mapped(), mapped_before + 1);
    for (const StackSeen& stack : seen) {
        EXPECT_EQ(stack.size, default_stack_size());
        // Given by its creator, as far as the C library can tell.
        EXPECT_EQ(stack.guard, 0u);
        EXPECT_EQ(stack.low, seen.back().low);
    }
    // Right below it, its guard: as large as the C library's would be.
    EXPECT_EQ(seen.back().inaccessible_below, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
}

TEST_F(ThreadStacks, AThreadWithAttributesGetsTheLibrarysStack) {
    const std::size_t mapped_before = lent_stacks_mapped();
    StackSeen seen;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 1 << 20);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* out) -> void* {
                      *static_cast<StackSeen*>(out) = own_stack();
                      return nullptr;
                  },
                  &seen),
              0);
    pthread_attr_destroy(&attributes);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    EXPECT_EQ(seen.size, std::size_t{1} << 20);
    EXPECT_EQ(seen.guard, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
    EXPECT_EQ(lent_stacks_mapped(), mapped_before);
}

TEST_F(ThreadStacks, AThreadWithoutAttributesGetsTheSizeThatChangedDefaultsAskFor) {
    pthread_attr_t defaults;
    pthread_attr_t changed;
    ASSERT_EQ(pthread_getattr_default_np(&defaults), 0);
    ASSERT_EQ(pthread_getattr_default_np(&changed), 0);
    // Not too small for ThreadSanitizer, which refuses less than about
    // 900 KiB.
    pthread_attr_setstacksize(&changed, 2 << 20);
    pthread_attr_setguardsize(&changed, 64 << 10);
    ASSERT_EQ(pthread_setattr_default_np(&changed), 0);
    StackSeen seen;
    std::thread([&] { seen = own_stack(); }).join();
    EXPECT_EQ(pthread_setattr_default_np(&defaults), 0);
    pthread_attr_destroy(&changed);
    pthread_attr_destroy(&defaults);
    EXPECT_EQ(seen.size, std::size_t{2} << 20);
    EXPECT_EQ(seen.inaccessible_below, std::size_t{64} << 10);
    // And the usual size again once the defaults are back.
    std::thread([&] { seen = own_stack(); }).join();
    EXPECT_EQ(seen.size, default_stack_size());
}

// More threads than the pool keeps free, so that what the second group
// runs on can only be the stacks of the first.
constexpr std::size_t group_size = 70;

// Runs `group_size` threads at once through `gate`, all alive until each
// has started, and joins those `start` left joinable; the stacks mapped for
// lending once all were running.
template <class Start>
std::size_t run_group_at_once(Gate& gate, Start start) {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < group_size; ++i) threads.push_back(start());
    const bool arrived = gate.all_arrived();
    const std::size_t mapped = lent_stacks_mapped();
    gate.open();
    for (std::thread& thread : threads)
        if (thread.joinable()) thread.join();
    EXPECT_TRUE(arrived);
    return mapped;
}

TEST_F(ThreadStacks, ADetachedThreadsStackIsReusedOnceItHasEnded) {
    std::vector<std::atomic<pid_t>> ids(group_size);
    std::size_t next = 0;
    // Outlives the detached threads, which use it to the end, and then say
    // they are past it.
    Gate detached_gate(group_size);
    std::atomic<std::size_t> past_gate{0};
    const std::size_t after_detached = run_group_at_once(detached_gate, [&] {
        std::atomic<pid_t>& id = ids[next++];
        std::thread([&] {
            id = static_cast<pid_t>(syscall(SYS_gettid));
            detached_gate.arrive_and_wait();
            past_gate.fetch_add(1, std::memory_order_release);
        }).detach();
        return std::thread();
    });
    for (int waited = 0; waited < 6000 && past_gate.load(std::memory_order_acquire) < group_size; ++waited)
        usleep(10'000);
    ASSERT_EQ(past_gate.load(std::memory_order_acquire), group_size);
    // Until the kernel no longer knows any of them (at most a minute).
    bool any_alive = true;
    for (int waited = 0; waited < 6000 && any_alive; ++waited) {
        any_alive = false;
        for (const auto& id : ids) any_alive |= syscall(SYS_tgkill, getpid(), id.load(), 0) == 0;
        if (any_alive) usleep(10'000);
    }
    ASSERT_FALSE(any_alive);
    Gate joined_gate(group_size);
    const std::size_t after_joined = run_group_at_once(joined_gate, [&] {
        return std::thread([&] { joined_gate.arrive_and_wait(); });
    });
    EXPECT_EQ(after_joined, after_detached);
}

TEST_F(ThreadStacks, AChildOfAForkAmidThreadStartsStartsThreadsOfItsOwn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Their own locks are not: a child forked while another thread is in
    // the sanitizer's allocator hangs in its first allocation (ASan), or may
    // not start threads at all after such a fork (TSan).
    GTEST_SKIP() << "the sanitizers do not support starting threads after a fork amid other threads' allocations";
#endif
    std::atomic<bool> stop{false};
    std::thread starter([&] {
        while (!stop) std::thread([] {}).join();
    });
    for (int i = 0; i < 20; ++i) {
        const capture_test::ChildEnd end = capture_test::run_in_child(
            [] {
                int ran = 0;
                std::thread([&] { ran = 1; }).join();
                return ran == 1 ? 0 : 1;
            },
            30);
        EXPECT_EQ(end.exit_code(), 0) << "hung: " << end.hung;
    }
    stop = true;
    starter.join();
}

}  // namespace
}  // namespace ryn::runner
