// The queue of tests still to start in a parallel run: who claims the next
// test, the runner or a finishing test thread, and when a finishing thread
// leaves its place to the runner. Driven by hand, without starting threads.
// And the result channel between many senders and a receiver that sleeps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "runner/execution/thread.hpp"

namespace ryn::runner {
namespace {

constexpr TestDescriptor queued_descriptor{.name = "unit::queued"};

void nothing() {}

std::vector<StartQueue::Entry> entries(std::size_t count) {
    std::vector<StartQueue::Entry> list;
    for (std::size_t i = 0; i < count; ++i) list.push_back({i, TestCase{queued_descriptor, TestFn{&nothing}}});
    return list;
}

FinishedTest passed(std::size_t run_index) {
    return FinishedTest{run_index, queued_descriptor, TestVerdict::passed(), std::nullopt, {}};
}

// Each result the runner has not taken is a thread it has not joined, with
// a stack out of the pool: finishing threads stop claiming once too many
// wait, so that a runner slower than its tests does not leave a stack mapped
// for nearly every test.
TEST(StartQueue, FinishingThreadsLeaveTheirPlaceToTheRunnerOnceTooManyResultsWait) {
    for (const std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
        SCOPED_TRACE(threads);
        // Far more tests than any limit that keeps the stacks few.
        const std::size_t count = 1000;
        auto channel = std::make_shared<ResultChannel>();
        StartQueue queue(entries(count), threads, false, false, TestSettings{}, channel);
        // The runner fills every place, one claim a call.
        for (std::size_t i = 0; i < threads; ++i) {
            StartQueue::Announcement announced = queue.announce();
            ASSERT_EQ(announced.claims.size(), 1u);
            EXPECT_TRUE(announced.claims[0].by_runner);
        }
        EXPECT_TRUE(queue.announce().claims.empty());

        // Tests finish while the runner takes nothing: each finishing thread
        // claims a successor, in queue order, until too many are untaken;
        // a runner a little behind still has its places filled.
        std::size_t finished = 0;
        std::size_t claimed = threads;
        for (;;) {
            const StartQueue::Handed handed = queue.send_and_claim(passed(finished++), false);
            ASSERT_TRUE(handed.sent);
            if (handed.claimed == nullptr) break;
            EXPECT_EQ(handed.claimed->run_index, claimed);
            ++claimed;
            ASSERT_LT(claimed, count);
        }
        EXPECT_GE(claimed, 4 * threads);
        EXPECT_LE(claimed, 16 * threads + 128);
        // Nor does a later one while the runner takes nothing.
        EXPECT_EQ(queue.send_and_claim(passed(finished++), false).claimed, nullptr);

        // Once the runner takes a result, the next finishing thread claims
        // again.
        queue.took(0);
        const StartQueue::Handed again = queue.send_and_claim(passed(finished++), false);
        ASSERT_NE(again.claimed, nullptr);
        EXPECT_EQ(again.claimed->run_index, claimed);
        queue.stop();
        channel->close();
    }
}

// The receiver sleeps whenever nothing is queued and each sender wakes it,
// at its send or afterwards (a result sent without waking is followed by a
// wake): every result reaches it, each sender's in the order sent, whether it
// waits without limit, up to a deadline, or asks first whether one is ready.
// A wake-up lost between the receiver's look at the queue and its sleep would
// leave it asleep for good: a watchdog then ends the test's process with a
// failure, rather than leaving it hanging.
TEST(ResultChannel, ASleepingReceiverGetsEveryResultOfManySenders) {
    constexpr std::size_t senders = 8;
    constexpr std::size_t per_sender = 3000;
    ResultChannel channel;
    std::vector<std::thread> threads;
    for (std::size_t sender = 0; sender < senders; ++sender) {
        threads.emplace_back([&channel, sender] {
            for (std::size_t i = 0; i < per_sender; ++i) {
                const bool wake_later = i % 3 == 1;
                ASSERT_TRUE(channel.send(passed(sender * per_sender + i), !wake_later));
                if (wake_later) channel.wake();
                // Now and then a pause, so that the receiver finds the
                // queue empty and goes to sleep, at varying moments.
                if (i % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(i % 13));
            }
        });
    }
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done.load() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (done.load()) return;
        std::fputs("the receiver slept through a result\n", stderr);
        std::_Exit(1);
    });
    std::vector<std::size_t> next(senders, 0);
    for (std::size_t received = 0; received < senders * per_sender; ++received) {
        std::optional<FinishedTest> result;
        switch (received % 3) {
        case 0: result = channel.receive(); break;
        case 1: result = channel.receive_until(std::chrono::steady_clock::now() + std::chrono::hours(1)); break;
        default:
            ASSERT_TRUE(channel.ready_by(std::chrono::steady_clock::now() + std::chrono::hours(1)));
            result = channel.take_queued();
            break;
        }
        ASSERT_TRUE(result.has_value());
        const std::size_t sender = result->run_index / per_sender;
        ASSERT_EQ(result->run_index % per_sender, next[sender]);
        ++next[sender];
    }
    done.store(true);
    watchdog.join();
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(channel.take_queued(), std::nullopt);
}

// A deadline that passes with nothing sent ends the wait empty-handed; one
// already passed does not wait at all.
TEST(ResultChannel, AWaitUpToADeadlineEndsWithNothingWhenNothingCame) {
    ResultChannel channel;
    EXPECT_EQ(channel.receive_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)), std::nullopt);
    EXPECT_FALSE(channel.ready_by(std::chrono::steady_clock::now() - std::chrono::seconds(1)));
    ASSERT_TRUE(channel.send(passed(3)));
    EXPECT_TRUE(channel.ready_by(std::chrono::steady_clock::now() - std::chrono::seconds(1)));
    std::optional<FinishedTest> result = channel.receive_until(std::chrono::steady_clock::now());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->run_index, 3u);
}

}  // namespace
}  // namespace ryn::runner
