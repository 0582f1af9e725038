// The queue of tests still to start in a parallel run: who claims the next
// test, the runner or a finishing test thread, and when a finishing thread
// leaves its place to the runner. Driven by hand, without starting threads.
#include <gtest/gtest.h>

#include <memory>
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

}  // namespace
}  // namespace ryn::runner
