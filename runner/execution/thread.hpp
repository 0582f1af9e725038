// Starting one test: the result channel, the test's thread, and the steps a
// test goes through from capture set-up to handing its result back.
//
// The run loop (execution.cpp) is the only user, but for at_test_thread_exit,
// which test bodies call. The run loop owns the receiving end of the channel
// and every `TestThread`; test threads hold a sending end and nothing else of
// the run, so an abandoned thread never touches freed state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string_view>
#include <utility>

#include "runner/execution/execution.hpp"

namespace ryn::runner {

// Name of the minimum-stack environment setting.
inline constexpr std::string_view min_stack_setting = "RYN_MIN_STACK";

// Registers `work` to run on the calling test thread after its result has
// been handed to the runner, as clean-up that belongs to the thread's end.
// Such work cannot change what the test reported, but the runner sees a
// failure it raises when it joins the thread: a Passed test then becomes
// FailedWithMessage "panicked after reporting success". On a test that runs on
// the runner's thread (no thread could be created) the work runs at the same
// point and a failure in it is only reported. Returns false, and drops `work`,
// when the calling thread is not running a test body.
bool at_test_thread_exit(std::function<void()> work);

// Unbounded first-in first-out channel of results: many senders, one
// receiver. Sending never blocks; receiving waits for the next result, with
// or without a deadline. Once the receiver closes it (the run is over), sends
// fail and queued results are dropped.
class ResultChannel {
public:
    // Appends `result`; false (and `result` dropped) when the channel is closed.
    bool send(FinishedTest&& result);
    // Waits without limit for the next result.
    FinishedTest receive();
    // Waits until `deadline` at most; nothing when it passed without a result.
    // A deadline already passed means no wait at all.
    std::optional<FinishedTest> receive_until(std::chrono::steady_clock::time_point deadline);
    // Called by the receiver when it stops taking results.
    void close();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<FinishedTest> queue_;  // guarded by mutex_
    bool closed_ = false;             // guarded by mutex_
};

enum class ThreadEnd : std::uint8_t {
    Normal,
    // A failure was raised on it after its result had been sent.
    FailedAfterResult,
    // Started on the runner's CPU, it could not take the runner's CPU
    // affinity back and ended without running the test or sending a result.
    // Starting the test again gets a thread the system places (no test is
    // handed the runner's CPU after that).
    NotRun,
};

// The thread a test runs on. Move-only: a copy would join or detach one
// thread twice. Dropping a thread that was not joined detaches it, which is
// how the run abandons tests still in flight when it stops early.
class TestThread {
public:
    // `stack`: the runner's stack the thread runs on, or nullptr when the C
    // library chose the stack.
    TestThread(pthread_t thread, void* stack) : thread_(thread), stack_(stack) {}
    TestThread(TestThread&& other) noexcept
        : thread_(other.thread_), stack_(std::exchange(other.stack_, nullptr)),
          joinable_(std::exchange(other.joinable_, false)) {}
    TestThread& operator=(TestThread&&) = delete;
    TestThread(const TestThread&) = delete;
    TestThread& operator=(const TestThread&) = delete;
    ~TestThread();

    // Waits for the thread to end, then keeps its stack for the next test.
    // Says how it ended. Call only after its result was taken (or, for a
    // test started on the runner's CPU, which may end without one, while
    // the runner has nothing else to do), so the wait never blocks on a
    // test that the runner could otherwise report.
    ThreadEnd join();

private:
    pthread_t thread_;
    void* stack_;
    bool joinable_ = true;
};

// What every test of one run shares, copied into each test's thread.
struct TestSettings {
    bool capture = true;
    std::optional<TimeOptions> time_options{};
    // Benchmark bodies are measured (Benchmarked verdict) instead of run once.
    bool measure_benchmarks = false;
    // The runner waits for each test alone (one at a time): the test's thread
    // starts on the runner's CPU, which the runner is about to leave idle,
    // and then takes the runner's CPU affinity as its own.
    bool one_at_a_time = false;
};

// Starts test `run_index`: with `force_ignored` or an ignored descriptor,
// sends an Ignored result at once and returns nothing; otherwise runs it on a
// new thread named after the test and returns that thread. When the system
// has no resources for another thread (EAGAIN) the test runs to its end on
// the calling thread and nothing is returned. Any other error creating the
// thread raises "failed to spawn thread to run test: " and the system's text
// on the calling thread.
// Reads the minimum-stack setting (once per process) and, when it is given,
// maps one stack of that size, keeping it for the first test. Raises
// "RYN_MIN_STACK is `VALUE`, should be a stack size that can be mapped
// (ERROR)." on the calling thread for a number too large to map. Call before
// the first test thread of a run starts.
void prepare_test_stacks();

std::optional<TestThread> run_one_test(std::size_t run_index, const TestCase& test, bool force_ignored,
                                       const TestSettings& settings, std::shared_ptr<ResultChannel> sender);

}  // namespace ryn::runner
