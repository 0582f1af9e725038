// Starting one test: the result channel, the test's thread, and the steps a
// test goes through from capture set-up to handing its result back.
//
// The run loop (execution.cpp) is the only user, but for at_test_thread_exit,
// which test bodies call. The run loop owns the receiving end of the channel
// and the `TestThread`s it started; test threads hold a sending end and, in a
// run with several threads, the shared `StartQueue`, and nothing else of the
// run, so an abandoned thread never touches freed state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/capture/run_ending.hpp"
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

// A lock for sections of a few dozen instructions that many threads take at
// once: a thread that finds it held spins for a while before it sleeps, since
// the holder is about to let go, and going to sleep and being woken cost
// system calls on both sides (std::mutex sleeps at once).
class SpinningMutex {
public:
    SpinningMutex() noexcept {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&mutex_, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    SpinningMutex(const SpinningMutex&) = delete;
    SpinningMutex& operator=(const SpinningMutex&) = delete;
    ~SpinningMutex() { pthread_mutex_destroy(&mutex_); }
    void lock() noexcept { pthread_mutex_lock(&mutex_); }
    void unlock() noexcept { pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_;
};

// Unbounded first-in first-out channel of results: many senders, one
// receiver. Sending never blocks; receiving waits for the next result, with
// or without a deadline. Once the receiver closes it (the run is over), sends
// fail and queued results are dropped.
class ResultChannel {
public:
    // Appends `result`; false (and `result` dropped) when the channel is
    // closed. With `wake` false the receiver is not woken for it: the sender
    // calls wake() once it has done what should come first.
    bool send(FinishedTest&& result, bool wake = true);
    // Wakes the receiver for results sent without waking it.
    void wake();
    // Wakes the receiver for a process ending handed over during the run
    // (runner/capture/run_ending.hpp). The ending comes before any result
    // still queued: test threads go on finishing tests and starting the next
    // ones until the receiver stops them, so results alone could keep it
    // from seeing the ending for the rest of the run (take_queued takes them).
    void send_ending(const EndingNotice& notice);
    // Wakes the receiver for a thread that ended without running its test
    // (ThreadEnd::NotRun), which sends no result.
    void send_not_run();
    // The ending sent, if any.
    std::optional<EndingNotice> ending();
    // Waits without limit for the next result; nothing when an ending was
    // sent, or, with no result queued, a thread ended without running its
    // test (that note is taken).
    std::optional<FinishedTest> receive();
    // Waits until `deadline` at most; nothing when it passed without a
    // result, or for the same reasons as receive. A deadline already passed
    // means no wait at all.
    std::optional<FinishedTest> receive_until(std::chrono::steady_clock::time_point deadline);
    // The next result already queued, without waiting, ending or not.
    std::optional<FinishedTest> take_queued();
    // Waits until `deadline` at most for what receive would return at once
    // (a result, an ending, a note of a thread that ran nothing), taking
    // nothing; whether it is there.
    bool ready_by(std::chrono::steady_clock::time_point deadline);
    // Called by the receiver when it stops taking results.
    void close();

private:
    // The next result, or the reason there is none; with mutex_ held.
    std::optional<FinishedTest> take_next();
    // Whether receive would return at once; with mutex_ held.
    bool ready() const { return !queue_.empty() || ending_ || not_run_ > 0; }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<FinishedTest> queue_;      // guarded by mutex_
    bool closed_ = false;                 // guarded by mutex_
    std::optional<EndingNotice> ending_;  // guarded by mutex_
    std::size_t not_run_ = 0;             // guarded by mutex_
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
        : thread_(other.thread_),
          stack_(std::exchange(other.stack_, nullptr)),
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
    // With one_at_a_time: whether the runner's CPU is left idle while the
    // runner waits. False when the runner's last write before the test woke
    // a reader of the report that the system runs on that CPU: then the
    // system places the test's thread, which held to that CPU would wait
    // behind the reader while another CPU idles.
    bool runner_cpu_left_idle = true;
};

// Starts test `run_index`: with `force_ignored` or an ignored descriptor,
// sends an Ignored result at once and returns nothing; otherwise runs it on a
// new thread named after the test and returns that thread. When the system
// has no resources for another thread (EAGAIN) the test runs to its end on
// the calling thread and nothing is returned. Any other error creating the
// thread raises "failed to spawn thread to run test: " and the system's text
// on the calling thread.
// Maps the stacks of the `at_once` tests that start first together, when
// more than one. Reads the minimum-stack setting (once per process) and,
// when it is given and those could not be mapped, maps one stack of that
// size, keeping it for the first test. Raises
// "RYN_MIN_STACK is `VALUE`, should be a stack size that can be mapped
// (ERROR)." on the calling thread for a number too large to map. Call before
// the first test thread of a run starts.
void prepare_test_stacks(std::size_t at_once);

class StartQueue;

// `starts`, when given, is the run's queue of tests still to start: the
// test's thread then claims and starts the next test itself once its own
// body has ended (see StartQueue).
std::optional<TestThread> run_one_test(std::size_t run_index, const TestCase& test, bool force_ignored,
                                       const TestSettings& settings, std::shared_ptr<ResultChannel> sender,
                                       std::shared_ptr<StartQueue> starts = nullptr);

// The tests still to start in a run with several threads at once, shared by
// the runner's thread and the test threads. Creating a thread is the largest
// part of a tiny test's cost, and with the runner creating every one of them
// its thread was the bottleneck of a large suite: here a test's thread, once
// its body has ended and its verdict is known, claims the next test of the
// queue and starts it on a thread of the test's own, on the CPU it is about
// to leave, so the runner's thread only announces starts, collects results
// and reports. Each test still gets its own thread, name, stack and capture.
//
// Claims are made in queue order, by the runner while fewer than the thread
// count are in flight (at the start, and after a test that had no thread of
// its own), otherwise by the test threads that finish, as long as not too
// many results wait for the runner (untaken_results_limit): each waiting
// result holds a stack until the runner joins its thread. A test thread claims
// its successor and sends its own result in one step under the queue's
// lock, so every claim has a result before it on the channel: the runner,
// announcing (TestStarted) one claim after every result it takes, has always
// announced a test before it takes that test's own result, and a TestFinished
// is followed by the TestStarted of the next test, as when the runner starts
// every test. A failing result under fail-fast stops the claims of test
// threads before it is sent. Tests that a test thread could not start are the runner's to start.
class StartQueue {
public:
    struct Entry {
        std::size_t run_index;
        TestCase test;
    };
    // A test to announce, in queue order: claimed by a test thread (started
    // there, or handed to the runner), or by the runner itself, which then
    // starts it.
    struct Claim {
        const Entry* entry;
        std::chrono::steady_clock::time_point at;
        bool by_runner;
    };
    struct Announcement {
        std::vector<Claim> claims;
        // Claimed by test threads that could not create a thread for them:
        // the runner starts these.
        std::vector<const Entry*> for_runner;
    };

    StartQueue(std::vector<Entry> tests, std::size_t thread_count, bool force_ignored, bool fail_fast,
               TestSettings settings, std::shared_ptr<ResultChannel> channel);
    StartQueue(const StartQueue&) = delete;
    StartQueue& operator=(const StartQueue&) = delete;

    // Runner: the result of `run_index` was taken.
    void took(std::size_t run_index);
    // Runner: when fewer than the thread count are in flight and the queue
    // is not stopped, every claim not yet announced and one claim more for
    // the runner; otherwise the oldest claim not yet announced, if a result
    // was taken since the last one announced this way.
    Announcement announce();
    // Runner: the thread of a test that a test thread started, once the
    // starting thread has been joined; after that thread ends NotRun, the
    // thread that runs the test in its place.
    std::optional<TestThread> take_thread(std::size_t run_index);
    std::optional<TestThread> take_replacement(std::size_t run_index);
    // Runner: no test is claimed any more.
    void stop();
    // Runner: tests were claimed whose results were never taken.
    bool claims_outstanding() const;

    // Test thread: sends `result`; first, unless the queue is stopped (or
    // `failed` under fail-fast, which stops it), claims the next test. The
    // claimed test, if any, is returned for the caller to start with
    // start_claimed, which then wakes the runner for the result: woken
    // before, the runner would take the result and wait to join this thread
    // while it is still creating the next one. False in `sent` when the
    // runner no longer takes results.
    struct Handed {
        bool sent;
        const Entry* claimed;
    };
    Handed send_and_claim(FinishedTest&& result, bool failed);
    // Test thread: starts `claimed` (see send_and_claim) on a new thread, or
    // hands it to the runner when no thread can be created for it; then
    // wakes the runner for the result sent with the claim.
    static void start_claimed(const std::shared_ptr<StartQueue>& queue, const Entry& claimed);
    // Test thread: the thread that runs `run_index` in place of the one that
    // could not take the runner's CPU affinity back.
    void replaced(std::size_t run_index, TestThread&& thread);

    const TestSettings& settings() const { return settings_; }
    const std::shared_ptr<ResultChannel>& channel() const { return channel_; }

private:
    const std::vector<Entry> entries_;
    const std::size_t thread_count_;
    const bool force_ignored_;
    const bool fail_fast_;
    const TestSettings settings_;
    const std::shared_ptr<ResultChannel> channel_;

    mutable SpinningMutex mutex_;
    std::size_t claimed_ = 0;    // guarded by mutex_: entries_[0, claimed_) are claimed
    std::size_t announced_ = 0;  // guarded by mutex_
    std::size_t taken_ = 0;      // guarded by mutex_: results the runner took
    // Guarded by mutex_: results taken since the last claim announced for one.
    std::size_t owed_ = 0;
    // Guarded by mutex_: the serial test in flight, which runs alone.
    std::optional<std::size_t> serial_running_;

    // Whether the next test of the queue may start now (mutex_ held).
    bool next_may_start() const;
    // How many results may wait for the runner (claims in flight included)
    // before a finishing test thread leaves its place to the runner.
    std::size_t untaken_results_limit() const;
    bool stopped_ = false;       // guarded by mutex_
    bool failure_sent_ = false;  // guarded by mutex_: a failing result under fail-fast
    std::vector<std::chrono::steady_clock::time_point> claimed_at_;  // guarded by mutex_, by position
    // Threads that test threads started, until the runner takes them.
    // By run_index.
    std::vector<std::optional<TestThread>> started_;  // guarded by mutex_
    std::size_t started_count_ = 0;                   // guarded by mutex_
    std::map<std::size_t, TestThread> replacements_;  // guarded by mutex_
    std::vector<const Entry*> for_runner_;            // guarded by mutex_
};

}  // namespace ryn::runner
