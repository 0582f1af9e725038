// The runner's side of a process ending handed over during a run
// (runner/capture/run_ending.hpp): the pipe the ending thread writes its
// notice into, a thread that reads it and wakes the run loop through the
// result channel, the handlers of the signals from outside that end a run
// (SIGTERM, SIGINT, SIGHUP, when their disposition is the default one), and
// the guard that ends the process when completing the report takes too long.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <pthread.h>
#include <string>

#include "runner/capture/capture.hpp"
#include "runner/failure/failure.hpp"
#include "runner/capture/run_ending.hpp"

namespace ryn::runner {

// How long the runner may take to complete its report after an ending was
// handed over before the process ends without the rest of it.
inline constexpr int ending_patience_seconds = 10;

class EndingWatch {
public:
    // Starts listening; `wake` is called on the watch's thread with each
    // notice (the first and only one).
    explicit EndingWatch(std::function<void(const EndingNotice&)> wake);
    EndingWatch(const EndingWatch&) = delete;
    EndingWatch& operator=(const EndingWatch&) = delete;
    // Stops listening when no ending was handed over; otherwise leaves the
    // watch's thread to guard the ending.
    ~EndingWatch();

    // What the watch's thread reads from and whom it wakes.
    struct Reader;

private:
    int read_fd_ = -1;
    int write_fd_ = -1;
    // Made and, once the thread is joined, released by the runner's thread:
    // the watch's thread neither allocates nor frees.
    std::unique_ptr<Reader> reader_state_;
    pthread_t reader_{};
};

// Whether a signal from outside that comes while an earlier ending is being
// completed waits for that ending (true) or ends the process at once (the
// default: a second Ctrl-C means it). A worker of an isolated run waits: its
// runner, told of a signal from outside, asks it to end with SIGTERM, and a
// signal sent to the whole process group has reached the worker already; the
// runner kills it when it takes too long. Async-signal-safe.
void let_repeated_outside_signals_wait(bool wait) noexcept;

// The token of test `run_index` (current_test_token).
inline std::uint64_t test_token_of(std::size_t run_index) { return static_cast<std::uint64_t>(run_index) + 1; }

// Makes the calling thread (a test's own) work for test `run_index` while it
// lives: the token for the hand-over, and its buffer, for the runner to read
// what the test printed when the process ends under it. Nothing on the
// process's initial thread, which must never wait for an ending of its own.
class RunningTest {
public:
    RunningTest(std::size_t run_index, std::shared_ptr<CaptureBuffer> buffer);
    RunningTest(const RunningTest&) = delete;
    RunningTest& operator=(const RunningTest&) = delete;
    ~RunningTest();

private:
    friend CapturedOutput captured_while_running(std::size_t run_index);
    std::uint64_t token_ = 0;
    std::weak_ptr<CaptureBuffer> buffer_;
    // Its place in the list of running tests (ending_watch.cpp): the object
    // lives on the test thread's stack, so registering it allocates nothing.
    RunningTest* previous_ = nullptr;
    RunningTest* next_ = nullptr;
};

// What test `run_index` has captured so far, while it runs; empty when it is
// not running or its buffer cannot be read in a fraction of a second (its
// thread crashed while holding the buffer's lock).
CapturedOutput captured_while_running(std::size_t run_index);

// The message of a test that ended the process ("the test ended the process
// with exit(3)", "... with signal 11 (SIGSEGV)"), or of a test that was
// running when a signal from outside ended the run.
std::string ending_message(const EndingNotice& notice);

// The message of a test that was running when another one (`culprit`, when
// known) ended the process: "the test was cut short when ending::c_aborts
// ended the process with signal 6 (SIGABRT)".
std::string cut_short_message(const EndingNotice& notice, std::optional<std::string_view> culprit);

}  // namespace ryn::runner
