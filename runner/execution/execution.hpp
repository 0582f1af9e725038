// Running the selected tests: one thread per test, verdicts, the run events.
//
// Everything here that touches the run state runs on the runner's thread (the
// process's initial thread); test threads only send their `FinishedTest`
// through the result channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runner/capture/captured_output.hpp"
#include "runner/failure/failure.hpp"
#include "runner/text/io.hpp"
#include "runner/execution/run_options.hpp"
#include "runner/execution/test_case.hpp"

namespace ryn::runner {

struct BenchSamples {
    std::uint64_t median_ns = 0;
    std::uint64_t spread_ns = 0;  // maximum minus minimum
    friend bool operator==(const BenchSamples&, const BenchSamples&) = default;
};

struct TestVerdict {
    enum class Kind : std::uint8_t { Passed, Failed, FailedWithMessage, Ignored, Benchmarked, TimeLimitExceeded };
    Kind kind = Kind::Passed;
    std::string message{};  // FailedWithMessage; and a skip's reason
    BenchSamples bench{};   // Benchmarked only
    // Ignored only: the body ran and skipped itself (RYN_SKIP), for the
    // reason in `message` (empty when it gave none). Every other Ignored
    // test never ran.
    bool skipped = false;

    static TestVerdict passed() { return {Kind::Passed, {}, {}}; }
    static TestVerdict failed() { return {Kind::Failed, {}, {}}; }
    static TestVerdict failed_with(std::string m) { return {Kind::FailedWithMessage, std::move(m), {}}; }
    static TestVerdict ignored() { return {Kind::Ignored, {}, {}}; }
    static TestVerdict skipped_for(std::string reason) { return {Kind::Ignored, std::move(reason), {}, true}; }
    static TestVerdict time_limit_exceeded() { return {Kind::TimeLimitExceeded, {}, {}}; }

    // Failed, FailedWithMessage and TimeLimitExceeded count as failures.
    bool is_failure() const {
        return kind == Kind::Failed || kind == Kind::FailedWithMessage || kind == Kind::TimeLimitExceeded;
    }
    friend bool operator==(const TestVerdict&, const TestVerdict&) = default;
};

// The measured running time of one body, from the monotonic clock.
struct ExecTime {
    std::chrono::nanoseconds duration{};
    double seconds() const { return static_cast<double>(duration.count()) / 1e9; }
    friend bool operator==(const ExecTime&, const ExecTime&) = default;
};

// What a test's thread hands back to the runner, moved through the channel.
struct FinishedTest {
    std::size_t run_index = 0;
    TestDescriptor descriptor{};
    TestVerdict verdict{};
    std::optional<ExecTime> exec_time{};  // only with time options, only when the body ran
    CapturedOutput captured_output{};
};

struct FilteredOut {
    std::size_t count = 0;
};
struct RunStart {
    std::size_t test_count = 0;
    std::optional<std::uint64_t> shuffle_seed{};
};
// Both carry the test's run_index as well, which no report shows: a worker
// of an isolated run names the test by it in its messages.
struct TestStarted {
    TestDescriptor descriptor;
    std::size_t run_index = 0;
};
struct LongRunning {
    TestDescriptor descriptor;
    std::size_t run_index = 0;
};
struct TestFinished {
    FinishedTest test;
};

using RunEvent = std::variant<FilteredOut, RunStart, TestStarted, LongRunning, TestFinished>;

// Receives every event on the runner's thread; an error stops the run at once.
using EventHandler = std::function<IoResult(RunEvent&&)>;

// Knobs that tests of the runner itself turn; the defaults are the real ones.
struct ExecutionTuning {
    // A test still running this long after its start gets one LongRunning
    // (only with more than one thread).
    std::chrono::nanoseconds long_running_after = std::chrono::seconds(60);
    // The wall clock that seeds a shuffle without a given seed; empty means
    // the system's real-time clock.
    std::function<std::timespec()> wall_clock{};
    // When a test ends the process, whether the other tests in flight are
    // reported as cut short by it. A worker of an isolated run leaves them
    // unreported: its runner runs each of them again.
    bool report_tests_cut_short = true;
};

// Selects the tests of `tests` with `options`, runs them and hands every event
// to `handler`, all on the calling thread (the process's initial thread).
// Events: FilteredOut, RunStart, then TestStarted / LongRunning / TestFinished
// as tests start, run long and are taken back. Returns the handler's first
// error at once (no further event; tests in flight are abandoned), else
// success after the last event. A fail-fast stop also returns success.
// Raises a failure on the calling thread for a bad thread-count setting, a
// shuffle without a seed while the wall clock reads before 1970 ("Failed to
// get system time: ..."), a thread-creation error other than EAGAIN
// ("failed to spawn thread to run test: ...") and, before the first test
// thread starts, a minimum-stack setting that cannot be mapped
// ("RYN_MIN_STACK is `VALUE`, should be a stack size that can be mapped
// (ERROR).").
IoResult execute_run(const RunOptions& options, TestList tests, const EventHandler& handler,
                     const ExecutionTuning& tuning = {});

// Runs the tests of `selected` at the run indexes `order`, in that order, on
// `thread_count` threads (benchmarks after the tests, measured when
// `run_benchmarks` is set), with the rules of execute_run: the events are
// only TestStarted, LongRunning and TestFinished. What a worker of an
// isolated run does with the list its runner hands it.
IoResult execute_listed(const RunOptions& options, std::span<const TestCase> selected,
                        std::span<const std::size_t> order, std::size_t thread_count, const EventHandler& handler);

// True once a run has ended with test threads still running (a fail-fast
// stop, a report error, a failure raised on the runner's thread mid-run).
// They may go on using anything, so the process must not run its static
// destructors after such a run. Any thread may ask.
bool test_threads_abandoned();

}  // namespace ryn::runner
