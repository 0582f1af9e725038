#include "runner/execution/execution.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <pthread.h>
#include <set>
#include <stdexcept>
#include <thread>

#include "runner/failure/assertions.hpp"
#include "runner/execution/verdict.hpp"
#include "runner/execution/cpus.hpp"
#include "runner/execution/thread.hpp"
#include "tests/e2e/support/scoped_env.hpp"

namespace ryn::runner {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Helpers: test lists, a recording handler, and gates that bodies wait on.

TestCase make_test(std::string_view name, TestBody body) {
    // Starts from a default descriptor. Tests that need an ignored test or an expected failure set
    // those fields on the returned case.
    TestCase test{TestDescriptor{}, body};
    test.descriptor.name = name;
    test.descriptor.source_path = "tests/unit/execution/execution_test.cpp";
    return test;
}

// A failure payload built at run time, as most failure messages are.
Payload owned_text(std::string text) { return Payload(std::move(text)); }

// Finishes at once and prints nothing, so its captured output is empty.
void passing_body() {}
// The text of this condition appears in the failure report, and BodyOutcomesBecomeVerdicts looks
// for "assertion failed: 1 + 1 == 3". Changing the expression means changing that row too.
void failing_body() { RYN_ASSERT(1 + 1 == 3); }

// One line per event, so a whole run compares as a list of strings.
std::string describe_event(const RunEvent& event) {
    // One overload for each event type. std::visit needs a match for every alternative, so a new
    // event type without an overload here does not compile.
    struct {
        std::string operator()(const FilteredOut& e) { return "filtered-out " + std::to_string(e.count); }
        std::string operator()(const RunStart& e) {
            // The seed is part of the line even when there is none, so an unwanted shuffle makes
            // the comparison fail.
            return "run-start " + std::to_string(e.test_count) + " seed " +
                   (e.shuffle_seed ? std::to_string(*e.shuffle_seed) : "none");
        }
        std::string operator()(const TestStarted& e) { return "started " + std::string(e.descriptor.name); }
        std::string operator()(const LongRunning& e) { return "long-running " + std::string(e.descriptor.name); }
        std::string operator()(const TestFinished& e) {
            // Indexed by the numeric value of the verdict kind, so the names must stay in the
            // order of the enumerators and a new kind needs a name here.
            static const char* kinds[] = {"Passed",  "Failed",      "FailedWithMessage",
                                          "Ignored", "Benchmarked", "TimeLimitExceeded"};
            return "finished " + std::string(e.test.descriptor.name) + " " +
                   kinds[static_cast<int>(e.test.verdict.kind)];
        }
    } visitor;
    return std::visit(visitor, event);
}

// Records every event; optionally fails with `error` on the event numbered
// `fail_at` (counted from 0), and runs `on_event` for each before recording.
struct Recorder {
    // Events are kept in the order the handler receives them, which is the order the tests assert
    // on.
    std::vector<RunEvent> events;
    std::optional<std::size_t> fail_at;
    IoError error{5};
    // Runs inside the handler call, so a hook that sleeps also holds up the runner. Some tests use
    // this to control timing.
    std::function<void(const RunEvent&)> on_event;

    // The returned handler keeps a pointer to this recorder, so the recorder must stay in place
    // and outlive the run.
    EventHandler handler() {
        return [this](RunEvent&& event) -> IoResult {
            // Has to come before the next line, which moves the event away.
            if (on_event) on_event(event);
            events.push_back(std::move(event));
            // The event is recorded before it is refused. With fail_at at 0 the first event brings
            // the size to 1, which equals 0 + 1, and the error is returned; a refused event is
            // thus the last one in the list.
            if (fail_at && events.size() == *fail_at + 1) return std::unexpected(error);
            return {};
        };
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const RunEvent& e : events) out.push_back(describe_event(e));
        return out;
    }
    // Returns copies in the order in which results arrived. With several threads this need not be
    // the order in which the tests started.
    std::vector<FinishedTest> finished() const {
        std::vector<FinishedTest> out;
        for (const RunEvent& e : events)
            if (auto* f = std::get_if<TestFinished>(&e)) out.push_back(f->test);
        return out;
    }
    // Returns the first finished test, for runs that have a single one. The reference points into
    // the recorded events, so it is valid as long as the recorder and its list are unchanged.
    const FinishedTest& only_finished() const {
        // Gives the caller something to refer to when no test finished. The failure is reported
        // below and the caller can go on without a null check.
        static FinishedTest none;
        for (const RunEvent& e : events)
            if (auto* f = std::get_if<TestFinished>(&e)) return f->test;
        ADD_FAILURE() << "no TestFinished event";
        return none;
    }
};

// A one-way signal that bodies wait on, with a generous timeout so that a
// fault makes a test fail instead of hanging it. Never destroyed: abandoned
// test threads may still wait on it while the process ends. Every gate made
// stays listed, so that a leak check does not count the gates of a test's
// earlier runs (--gtest_repeat) as lost.
class Gate {
public:
    // Hands out a new gate on the heap that is not freed, so a reference to it stays valid for any
    // thread that outlives the test.
    static Gate& make() {
        // The list itself is also allocated and not destroyed, which keeps every gate reachable
        // until the process ends.
        static auto* const made = new std::vector<Gate*>;
        made->push_back(new Gate);
        return *made->back();
    }
    void open() {
        // The flag changes under the same lock that the waiter holds while checking it. Without
        // that, a waiter could see the gate shut, miss the notification and sleep until its
        // timeout.
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool wait() {
        std::unique_lock lock(mutex_);
        // The condition is checked before sleeping and after each wake-up, so a gate opened
        // earlier lets the caller through at once and a spurious wake-up does not. The result is
        // false when 30 seconds pass with the gate still shut.
        return changed_.wait_for(lock, 30s, [&] { return open_; });
    }
    bool is_open() {
        std::lock_guard lock(mutex_);
        return open_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Nothing sets this back to false. A test that needs a shut gate again has to make a new one.
    bool open_ = false;
};

// Everything except the thread count keeps its default, so each test states the options it depends
// on.
RunOptions with_threads(std::size_t n) {
    RunOptions options;
    options.thread_count = n;
    return options;
}

// Sets the limits for unit tests alone; integration and documentation limits keep their defaults
// unless the caller changes them.
TimeOptions enforced_unit_limits(Millis warn, Millis critical) {
    TimeOptions time;
    time.enforce_limits = true;
    time.unit_limits = {warn, critical};
    return time;
}

// ---------------------------------------------------------------------------
// decide_verdict

TEST(DecideVerdict, MatchesTheOutcomeAgainstTheExpectation) {
    // A payload holding an int has no text to search. One row also asks it for its type
    // description, so the expected message does not hard-code how the type is spelled.
    const Payload non_text{std::any(42)};
    // An empty source path stands for a descriptor without a position, and an absent failure means
    // that the body returned normally.
    struct Row {
        std::string label;
        FailureExpectation expectation;
        std::string_view source_path;
        std::optional<Payload> failure;
        TestVerdict expected;
    } rows[] = {
        {"pass as expected", FailureExpectation::no(), "", std::nullopt, TestVerdict::passed()},
        {"unexpected text failure", FailureExpectation::no(), "", owned_text("boom"), TestVerdict::failed()},
        {"unexpected non-text failure", FailureExpectation::no(), "", non_text, TestVerdict::failed()},
        {"expected failure", FailureExpectation::yes(), "", owned_text("boom"), TestVerdict::passed()},
        {"expected non-text failure", FailureExpectation::yes(), "", non_text, TestVerdict::passed()},
        {"text contained", FailureExpectation::containing("abc"), "", owned_text("xabcx"), TestVerdict::passed()},
        {"static text contained", FailureExpectation::containing("abc"), "", Payload::of_static("abc"),
         TestVerdict::passed()},
        {"empty text is always contained", FailureExpectation::containing(""), "", owned_text(""),
         TestVerdict::passed()},
        {"text not contained", FailureExpectation::containing("abc"), "", owned_text("ab"),
         TestVerdict::failed_with("panic did not contain expected string\n"
                                  "      panic message: \"ab\"\n"
                                  " expected substring: \"abc\"")},
        {"containment is case-sensitive", FailureExpectation::containing("ABC"), "", owned_text("abc"),
         TestVerdict::failed_with("panic did not contain expected string\n"
                                  "      panic message: \"abc\"\n"
                                  " expected substring: \"ABC\"")},
        {"texts shown quoted", FailureExpectation::containing("a\"b"), "", owned_text("line\none"),
         TestVerdict::failed_with("panic did not contain expected string\n"
                                  "      panic message: \"line\\none\"\n"
                                  " expected substring: \"a\\\"b\"")},
        {"non-text payload", FailureExpectation::containing("abc"), "", non_text,
         TestVerdict::failed_with("expected panic with string value,\n found non-string value: `" +
                                  non_text.type_description() + "`\n     expected substring: \"abc\"")},
        {"no failure, with position", FailureExpectation::yes(), "src/lib.cpp", std::nullopt,
         TestVerdict::failed_with("test did not panic as expected at src/lib.cpp:12:8")},
        {"no failure with text, with position", FailureExpectation::containing("abc"), "src/lib.cpp", std::nullopt,
         TestVerdict::failed_with("test did not panic as expected at src/lib.cpp:12:8")},
        {"no failure, no position", FailureExpectation::yes(), "", std::nullopt,
         TestVerdict::failed_with("test did not panic as expected")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        TestDescriptor descriptor;
        descriptor.name = "m::t";
        descriptor.failure_expectation = row.expectation;
        descriptor.source_path = row.source_path;
        // The position is set for every row, yet it may appear in the message only when the source
        // path is not empty: "at src/lib.cpp:12:8" in one case, nothing in the other.
        descriptor.start_line = 12;
        descriptor.start_column = 8;
        // No time options and no measured time are passed, so the verdict depends on the outcome
        // and the expectation alone.
        EXPECT_EQ(decide_verdict(descriptor, row.failure, std::nullopt, std::nullopt), row.expected);
    }
}

// The critical time is inclusive: with a limit of 100 ms, 100'000'000 ns is too slow and
// 99'900'000 ns still passes. A verdict that is already a failure is kept, however long the test
// took.
TEST(DecideVerdict, CriticalTimeTurnsOnlyAPassIntoTimeLimitExceeded) {
    using std::chrono::nanoseconds;
    // The unit limits are zero here while the integration limit is 1000 ms. A test of 999'999'999
    // ns passes only if the limits are picked by kind, since the unit limits would reject it.
    TimeOptions integration;
    integration.enforce_limits = true;
    integration.integration_limits = {Millis(10), Millis(1000)};
    integration.unit_limits = {Millis(0), Millis(0)};
    // With zero limits for the three classified kinds, an unclassified test that passes after
    // 119.999999999 s shows that its fixed 120 s limit is used and not one of these.
    TimeOptions zero_everywhere = enforced_unit_limits(Millis(0), Millis(0));
    zero_everywhere.integration_limits = {Millis(0), Millis(0)};
    zero_everywhere.doctest_limits = {Millis(0), Millis(0)};
    // Has a critical time of 100 ms but does not enforce it, so a pass after 5 s stays a pass.
    TimeOptions reported_only = enforced_unit_limits(Millis(50), Millis(100));
    reported_only.enforce_limits = false;

    struct Row {
        std::string label;
        TestKind kind;
        FailureExpectation expectation;
        std::optional<Payload> failure;
        std::optional<TimeOptions> time;
        std::optional<nanoseconds> elapsed;
        TestVerdict::Kind expected;
    } rows[] = {
        {"exactly the critical time",
         TestKind::Unit,
         {},
         std::nullopt,
         enforced_unit_limits(Millis(50), Millis(100)),
         nanoseconds(100'000'000),
         TestVerdict::Kind::TimeLimitExceeded},
        {"just under it",
         TestKind::Unit,
         {},
         std::nullopt,
         enforced_unit_limits(Millis(50), Millis(100)),
         nanoseconds(99'900'000),
         TestVerdict::Kind::Passed},
        {"a failed test stays failed",
         TestKind::Unit,
         {},
         owned_text("boom"),
         enforced_unit_limits(Millis(50), Millis(100)),
         nanoseconds(5'000'000'000),
         TestVerdict::Kind::Failed},
        {"an unmet expectation stays", TestKind::Unit, FailureExpectation::yes(), std::nullopt,
         enforced_unit_limits(Millis(50), Millis(100)), nanoseconds(5'000'000'000),
         TestVerdict::Kind::FailedWithMessage},
        {"an expected failure can be too slow", TestKind::Unit, FailureExpectation::yes(), owned_text("boom"),
         enforced_unit_limits(Millis(50), Millis(100)), nanoseconds(100'000'000), TestVerdict::Kind::TimeLimitExceeded},
        {"zero limits catch every measured pass",
         TestKind::Unit,
         {},
         std::nullopt,
         enforced_unit_limits(Millis(0), Millis(0)),
         nanoseconds(0),
         TestVerdict::Kind::TimeLimitExceeded},
        {"nothing measured",
         TestKind::Unit,
         {},
         std::nullopt,
         enforced_unit_limits(Millis(0), Millis(0)),
         std::nullopt,
         TestVerdict::Kind::Passed},
        {"limits reported, not enforced",
         TestKind::Unit,
         {},
         std::nullopt,
         reported_only,
         nanoseconds(5'000'000'000),
         TestVerdict::Kind::Passed},
        {"no time options",
         TestKind::Unit,
         {},
         std::nullopt,
         std::nullopt,
         nanoseconds(5'000'000'000),
         TestVerdict::Kind::Passed},
        {"integration limits for integration tests",
         TestKind::Integration,
         {},
         std::nullopt,
         integration,
         nanoseconds(999'999'999),
         TestVerdict::Kind::Passed},
        {"integration critical reached",
         TestKind::Integration,
         {},
         std::nullopt,
         integration,
         nanoseconds(1'000'000'000),
         TestVerdict::Kind::TimeLimitExceeded},
        {"documentation limits",
         TestKind::Doc,
         {},
         std::nullopt,
         zero_everywhere,
         nanoseconds(1),
         TestVerdict::Kind::TimeLimitExceeded},
        {"unclassified ignores the settings",
         TestKind::Unclassified,
         {},
         std::nullopt,
         zero_everywhere,
         nanoseconds(119'999'999'999),
         TestVerdict::Kind::Passed},
        {"unclassified critical is 120 s",
         TestKind::Unclassified,
         {},
         std::nullopt,
         zero_everywhere,
         nanoseconds(120'000'000'000),
         TestVerdict::Kind::TimeLimitExceeded},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        TestDescriptor descriptor;
        descriptor.name = "m::t";
        descriptor.kind = row.kind;
        descriptor.failure_expectation = row.expectation;
        std::optional<ExecTime> exec_time;
        // An absent time differs from a time of zero. With zero limits, a measured 0 ns reaches
        // the limit and fails, while a test without a measurement passes.
        if (row.elapsed) exec_time = ExecTime{*row.elapsed};
        // Compares the kind alone, because the message texts are covered by the previous test.
        EXPECT_EQ(decide_verdict(descriptor, row.failure, row.time, exec_time).kind, row.expected);
    }
}

// ---------------------------------------------------------------------------
// Scheduling and events

TEST(ExecuteRun, OneThreadRunsEachTestAloneInQueueOrder) {
    // Function-local, for the bodies to reach; set again on every run of the
    // test (--gtest_repeat).
    static std::atomic<int> running;
    // The highest number of bodies seen running at the same moment. It has to be 1 at the end.
    static std::atomic<int> most_at_once;
    running = 0;
    most_at_once = 0;
    struct Body {
        static void run() {
            int now = ++running;
            // Raises the maximum without losing an update from another thread. When the exchange
            // fails it loads the current maximum into `seen`, so the loop ends once this thread
            // has stored its value or another has stored one at least as high.
            int seen = most_at_once.load();
            while (now > seen && !most_at_once.compare_exchange_weak(seen, now)) {
            }
            // Keeps the body running long enough that a second body started too early would
            // overlap it and raise the maximum.
            std::this_thread::sleep_for(5ms);
            --running;
        }
    };
    const std::vector<TestCase> tests = {make_test("m::a", TestFn{Body::run}), make_test("m::b", TestFn{Body::run}),
                                         make_test("m::c", TestFn{Body::run})};
    Recorder recorder;
    ASSERT_TRUE(execute_run(with_threads(1), tests, recorder.handler()));
    // With one thread the full order is fixed: each test finishes before the next is announced.
    EXPECT_EQ(recorder.lines(), (std::vector<std::string>{
                                    "filtered-out 0", "run-start 3 seed none", "started m::a", "finished m::a Passed",
                                    "started m::b", "finished m::b Passed", "started m::c", "finished m::c Passed"}));
    EXPECT_EQ(most_at_once.load(), 1);
    std::vector<std::size_t> indexes;
    for (const FinishedTest& f : recorder.finished()) indexes.push_back(f.run_index);
    // The index is the position in the list given to the runner, which here matches the order of
    // execution because nothing is shuffled.
    EXPECT_EQ(indexes, (std::vector<std::size_t>{0, 1, 2}));
}

TEST(ExecuteRun, SeveralThreadsStartEveryTestBeforeTakingAResult) {
    // Each body waits until all three run at once, which only happens when
    // the runner really starts three threads.
    static std::mutex mutex;
    static std::condition_variable all_started;
    static int started;
    // Must be reset before the run: a count left at 3 by an earlier repetition would go to 4, and
    // the condition below would not hold.
    started = 0;
    struct Body {
        static void run() {
            std::unique_lock lock(mutex);
            ++started;
            all_started.notify_all();
            // Waiting releases the mutex, which lets the other bodies count themselves. With fewer
            // than three threads the count stays below 3, the wait times out after 30 seconds and
            // the body fails.
            RYN_ASSERT(all_started.wait_for(lock, 30s, [] { return started == 3; }));
        }
    };
    const std::vector<TestCase> tests = {make_test("m::a", TestFn{Body::run}), make_test("m::b", TestFn{Body::run}),
                                         make_test("m::c", TestFn{Body::run})};
    Recorder recorder;
    ASSERT_TRUE(execute_run(with_threads(3), tests, recorder.handler()));
    std::vector<std::string> lines = recorder.lines();
    ASSERT_EQ(lines.size(), 8u);
    // The first five events are fixed, since no body can finish until all three tests have
    // started.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
              (std::vector<std::string>{"filtered-out 0", "run-start 3 seed none", "started m::a", "started m::b",
                                        "started m::c"}));
    // The bodies wake in any order, so the results are compared as a set. Three distinct lines in
    // the three remaining places also show that each test finished once.
    EXPECT_EQ(std::set<std::string>(lines.begin() + 5, lines.end()),
              (std::set<std::string>{"finished m::a Passed", "finished m::b Passed", "finished m::c Passed"}));
}

TEST(ExecuteRun, AFreedPlaceIsRefilledBeforeTheNextWait) {
    const std::vector<TestCase> tests = {make_test("m::a", TestFn{passing_body}),
                                         make_test("m::b", TestFn{passing_body}),
                                         make_test("m::c", TestFn{passing_body})};
    Recorder recorder;
    ASSERT_TRUE(execute_run(with_threads(2), tests, recorder.handler()));
    std::vector<std::string> shape;
    // Keeps the first word of each line. Either of the first two tests may finish first, so the
    // names are left out of the comparison.
    for (const std::string& line : recorder.lines()) shape.push_back(line.substr(0, line.find(' ')));
    // With two threads and three tests, the first result frees a place and the third test starts
    // before the second result is reported.
    EXPECT_EQ(shape, (std::vector<std::string>{"filtered-out", "run-start", "started", "started", "finished", "started",
                                               "finished", "finished"}));
    EXPECT_EQ(recorder.lines()[5], "started m::c");
}

TEST(ExecuteRun, FilteredOutCountsWhatSelectionRemoved) {
    const std::vector<TestCase> tests = {make_test("m::a", TestFn{passing_body}),
                                         make_test("m::b", TestFn{passing_body}),
                                         make_test("m::c", TestFn{passing_body})};
    RunOptions options = with_threads(1);
    // The filter matches part of a name: "b" selects m::b and removes the other two, which gives
    // the count of 2 below.
    options.name_filters = {"b"};
    Recorder recorder;
    ASSERT_TRUE(execute_run(options, tests, recorder.handler()));
    EXPECT_EQ(recorder.lines(), (std::vector<std::string>{"filtered-out 2", "run-start 1 seed none", "started m::b",
                                                          "finished m::b Passed"}));
}

TEST(ExecuteRun, IgnoredTestsRunNoBodyAndCarryNothing) {
    static std::atomic<int> bodies_run;
    bodies_run = 0;
    struct Body {
        static void run() {
            ++bodies_run;
            // Would turn up in the captured output if an ignored body ran by mistake.
            std::printf("should never be printed\n");
        }
    };
    for (std::size_t threads : {1u, 2u}) {
        SCOPED_TRACE(threads);
        std::vector<TestCase> tests = {make_test("m::ignored", TestFn{Body::run})};
        tests[0].descriptor.ignored = true;
        RunOptions options = with_threads(threads);
        // Timing is switched on so that the missing time below is due to the test being ignored
        // and not to timing being off.
        options.time_options = TimeOptions{};
        Recorder recorder;
        ASSERT_TRUE(execute_run(options, tests, recorder.handler()));
        EXPECT_EQ(recorder.lines(), (std::vector<std::string>{"filtered-out 0", "run-start 1 seed none",
                                                              "started m::ignored", "finished m::ignored Ignored"}));
        const FinishedTest& finished = recorder.only_finished();
        EXPECT_FALSE(finished.exec_time.has_value());
        EXPECT_EQ(finished.captured_output, "");
    }
    EXPECT_EQ(bodies_run.load(), 0);
}

TEST(ExecuteRun, IncludeIgnoredRunsTheBody) {
    static std::atomic<int> bodies_run;
    bodies_run = 0;
    struct Body {
        static void run() { ++bodies_run; }
    };
    std::vector<TestCase> tests = {make_test("m::ignored", TestFn{Body::run})};
    tests[0].descriptor.ignored = true;
    RunOptions options = with_threads(1);
    // Overrides the ignored flag set above, so the test runs and gets an ordinary verdict.
    options.ignored_policy = IgnoredPolicy::Include;
    Recorder recorder;
    ASSERT_TRUE(execute_run(options, tests, recorder.handler()));
    EXPECT_EQ(recorder.only_finished().verdict.kind, TestVerdict::Kind::Passed);
    EXPECT_EQ(bodies_run.load(), 1);
}

TEST(ExecuteRun, BenchmarksAloneReportEveryOrdinaryTestIgnored) {
    static std::atomic<int> test_bodies;
    static std::atomic<int> bench_iterations;
    test_bodies = 0;
    bench_iterations = 0;
    struct Bodies {
        static void test() { ++test_bodies; }
        static void bench(Bencher& b) {
            b.iter([] { ++bench_iterations; });
        }
    };
    // The benchmark stands first in the list, yet its events are expected last. This separates the
    // order of the list from the order of execution.
    const std::vector<TestCase> tests = {make_test("m::a_bench", BenchFn{Bodies::bench}),
                                         make_test("m::b_test", TestFn{Bodies::test}),
                                         make_test("m::c_test", TestFn{Bodies::test})};
    RunOptions options = with_threads(2);
    // Plain tests are still announced and finished when they are switched off, but as ignored and
    // without running their bodies.
    options.run_plain_tests = false;
    options.run_benchmarks = true;
    Recorder recorder;
    ASSERT_TRUE(execute_run(options, tests, recorder.handler()));
    // Benchmarks come after the tests, one at a time.
    EXPECT_EQ(recorder.lines(),
              (std::vector<std::string>{"filtered-out 0", "run-start 3 seed none", "started m::b_test",
                                        "started m::c_test", "finished m::b_test Ignored", "finished m::c_test Ignored",
                                        "started m::a_bench", "finished m::a_bench Benchmarked"}));
    EXPECT_EQ(test_bodies.load(), 0);
    // A measured benchmark repeats its closure. The next test shows the opposite case, where the
    // closure runs exactly once.
    EXPECT_GT(bench_iterations.load(), 1);
    // Although it finishes last, the benchmark keeps index 0, its position in the list.
    EXPECT_EQ(recorder.finished().back().run_index, 0u);
}

TEST(ExecuteRun, BenchmarkWithoutBenchModeRunsOnceAsATest) {
    static std::atomic<int> iterations;
    iterations = 0;
    struct Body {
        static void bench(Bencher& b) {
            b.iter([] { ++iterations; });
        }
    };
    const std::vector<TestCase> tests = {make_test("m::bench", BenchFn{Body::bench})};
    Recorder recorder;
    // Benchmark mode is left at its default here, and the verdict is an ordinary pass rather than
    // a benchmark result.
    ASSERT_TRUE(execute_run(with_threads(1), tests, recorder.handler()));
    EXPECT_EQ(recorder.only_finished().verdict.kind, TestVerdict::Kind::Passed);
    EXPECT_EQ(iterations.load(), 1);
}

TEST(ExecuteRun, BodiesRunOnThreadsOfTheirOwnNamedAfterTheTest) {
    static std::mutex mutex;
    static std::vector<std::pair<std::string, bool>> seen;  // OS name, on the runner's thread
    static pthread_t runner;
    // execute_run is called from this thread, so a body that runs here would compare equal to it.
    runner = pthread_self();
    struct Body {
        static void run() {
            char name[64] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            // With three threads the bodies can reach the shared list at the same time.
            std::lock_guard lock(mutex);
            seen.emplace_back(name, pthread_equal(pthread_self(), runner) != 0);
        }
    };
    for (std::size_t threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        // Both passes use the same static list, so the entries of the first must be gone before
        // the second is compared.
        seen.clear();
        const std::string long_name = "tests::a_name_longer_than_fifteen";
        const std::vector<TestCase> tests = {make_test(long_name, TestFn{Body::run}),
                                             make_test("m::short", TestFn{Body::run})};
        Recorder recorder;
        ASSERT_TRUE(execute_run(with_threads(threads), tests, recorder.handler()));
        // The bodies may append in any order; sorting puts "m::short" first whatever the schedule.
        std::ranges::sort(seen);
        // The system keeps the first 15 bytes of a thread's name.
        EXPECT_EQ(seen,
                  (std::vector<std::pair<std::string, bool>>{{"m::short", false}, {long_name.substr(0, 15), false}}));
    }
}

TEST(ExecuteRun, CapturedOutputHoldsWhatTheBodyPrinted) {
    struct Body {
        static void run() {
            std::printf("out %d\n", 1);
            // stdout may be buffered while stderr is not by default. Without this flush the second
            // line could be captured ahead of the first.
            std::fflush(stdout);
            std::fprintf(stderr, "err %d\n", 2);
            // std::endl flushes the stream, so this text is delivered before the body returns.
            std::cout << "stream " << 3 << std::endl;
        }
    };
    const std::vector<TestCase> tests = {make_test("m::prints", TestFn{Body::run})};
    for (std::size_t threads : {1u, 2u}) {
        SCOPED_TRACE(threads);
        Recorder recorder;
        ASSERT_TRUE(execute_run(with_threads(threads), tests, recorder.handler()));
        EXPECT_EQ(recorder.only_finished().captured_output, "out 1\nerr 2\nstream 3\n");
    }
    RunOptions no_capture = with_threads(1);
    // The same body now prints as before, but nothing may be stored with its result.
    no_capture.no_capture = true;
    Recorder recorder;
    ASSERT_TRUE(execute_run(no_capture, tests, recorder.handler()));
    EXPECT_EQ(recorder.only_finished().captured_output, "");
}

TEST(ExecuteRun, EachTestGetsAFreshCaptureBuffer) {
    struct Bodies {
        static void first() { std::printf("first\n"); }
        static void second() { std::printf("second\n"); }
    };
    const std::vector<TestCase> tests = {make_test("m::a", TestFn{Bodies::first}),
                                         make_test("m::b", TestFn{Bodies::second})};
    Recorder recorder;
    ASSERT_TRUE(execute_run(with_threads(1), tests, recorder.handler()));
    std::vector<std::string> outputs;
    for (const FinishedTest& f : recorder.finished()) outputs.push_back(f.captured_output.to_string());
    EXPECT_EQ(outputs, (std::vector<std::string>{"first\n", "second\n"}));
}

TEST(ExecuteRun, BodyOutcomesBecomeVerdicts) {
    struct Bodies {
        static std::expected<void, std::string> returns_error() { return std::unexpected("went wrong: xabcx"); }
        static std::expected<void, std::string> returns_ok() { return {}; }
        static void throws_foreign() { throw std::runtime_error("not a failure"); }
    };
    struct Row {
        std::string label;
        ::ryn::runner::TestBody body;
        FailureExpectation expectation;
        TestVerdict::Kind verdict;
        // Text the captured failure report must contain; empty: no report.
        std::string report_contains;
    } rows[] = {
        {"passing", TestFn{passing_body}, {}, TestVerdict::Kind::Passed, ""},
        {"failing assertion", TestFn{failing_body}, {}, TestVerdict::Kind::Failed, "assertion failed: 1 + 1 == 3\n"},
        {"returned error", FallibleTestFn{Bodies::returns_error}, {}, TestVerdict::Kind::Failed, "went wrong: xabcx\n"},
        {"returned success", FallibleTestFn{Bodies::returns_ok}, {}, TestVerdict::Kind::Passed, ""},
        {"returned error as expected", FallibleTestFn{Bodies::returns_error}, FailureExpectation::containing("abc"),
         TestVerdict::Kind::Passed, "went wrong: xabcx\n"},
        {"foreign exception", TestFn{Bodies::throws_foreign}, {}, TestVerdict::Kind::Failed, "not a failure"},
        {"expected failure missing", TestFn{passing_body}, FailureExpectation::yes(),
         TestVerdict::Kind::FailedWithMessage, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        std::vector<TestCase> tests = {make_test("m::body", row.body)};
        tests[0].descriptor.failure_expectation = row.expectation;
        Recorder recorder;
        ASSERT_TRUE(execute_run(with_threads(1), tests, recorder.handler()));
        const FinishedTest& finished = recorder.only_finished();
        EXPECT_EQ(finished.verdict.kind, row.verdict);
        if (row.report_contains.empty()) {
            EXPECT_EQ(finished.captured_output, "");
        } else {
            const std::string captured = finished.captured_output.to_string();
            EXPECT_TRUE(captured.starts_with("\nthread 'm::body' (")) << captured;
            EXPECT_NE(captured.find(row.report_contains), std::string::npos) << captured;
        }
    }
}

TEST(ExecuteRun, ExecTimeIsMeasuredOnlyWithTimeOptions) {
    const std::vector<TestCase> tests = {make_test("m::a", TestFn{passing_body}),
                                         make_test("m::b", TestFn{failing_body})};
    for (bool timed : {false, true}) {
        SCOPED_TRACE(timed);
        RunOptions options = with_threads(2);
        // Default time options ask for measurement. Both a passing and a failing test must then
        // carry a time, and neither may carry one without them.
        if (timed) options.time_options = TimeOptions{};
        Recorder recorder;
        ASSERT_TRUE(execute_run(options, tests, recorder.handler()));
        for (const FinishedTest& f : recorder.finished()) EXPECT_EQ(f.exec_time.has_value(), timed);
    }
}

TEST(ExecuteRun, EnforcedZeroLimitsFailEveryPassingTest) {
    const std::vector<TestCase> tests = {make_test("m::a", TestFn{passing_body}),
                                         make_test("m::b", TestFn{failing_body})};
    RunOptions options = with_threads(1);
    // Any measured duration is at least zero, so the passing test exceeds its limit. The failing
    // test keeps the verdict Failed because the time check applies to passes.
    options.time_options = enforced_unit_limits(Millis(0), Millis(0));
    Recorder recorder;
    ASSERT_TRUE(execute_run(options, tests, recorder.handler()));
    EXPECT_EQ(recorder.lines(),
              (std::vector<std::string>{"filtered-out 0", "run-start 2 seed none", "started m::a",
                                        "finished m::a TimeLimitExceeded", "started m::b", "finished m::b Failed"}));
}

TEST(ExecuteRun, FailFastWithOneThreadStartsNothingAfterTheFirstFailure) {
    const std::vector<TestCase> tests = {make_test("m::a", TestFn{passing_body}),
                                         make_test("m::b", TestFn{failing_body}),
                                         make_test("m::c", TestFn{passing_body})};
    RunOptions options = with_threads(1);
    options.fail_fast = true;
    Recorder recorder;
    ASSERT_TRUE(execute_run(options, tests, recorder.handler()));
    // The run still announces three tests, since the count is sent before the failure is known.
    // m::c then has neither a start nor a finish.
    EXPECT_EQ(recorder.lines(),
              (std::vector<std::string>{"filtered-out 0", "run-start 3 seed none", "started m::a",
                                        "finished m::a Passed", "started m::b", "finished m::b Failed"}));
}

TEST(ExecuteRun, FailFastWithThreadsAbandonsTestsInFlight) {
    // Fresh gates on every run of the test (--gtest_repeat): a gate stays open.
    static Gate* release;
    static Gate* abandoned_thread_ended;
    release = &Gate::make();
    abandoned_thread_ended = &Gate::make();
    struct Bodies {
        static void slow() {
            // Registered before waiting, so the gate opens when the thread ends, however long the
            // runner has been gone.
            at_test_thread_exit([] { abandoned_thread_ended->open(); });
            // Holds this body back until the test has checked the events, which guarantees that it
            // is still in flight when the other one fails.
            release->wait();
        }
    };
    const std::vector<TestCase> tests = {make_test("m::a_slow", TestFn{Bodies::slow}),
                                         make_test("m::b_fails", TestFn{failing_body}),
                                         make_test("m::c_queued", TestFn{passing_body})};
    // Two places are enough to have the slow and the failing test running together while the third
    // waits in the queue.
    RunOptions options = with_threads(2);
    options.fail_fast = true;
    Recorder recorder;
    ASSERT_TRUE(execute_run(options, tests, recorder.handler()));
    // The run came back while the slow test was still waiting.
    EXPECT_FALSE(release->is_open());
    // The slow test has a start but no finish, and the queued one has no event. The failure is the
    // last thing reported.
    EXPECT_EQ(recorder.lines(),
              (std::vector<std::string>{"filtered-out 0", "run-start 3 seed none", "started m::a_slow",
                                        "started m::b_fails", "finished m::b_fails Failed"}));
    // The abandoned thread runs to its end on its own, finding nobody to
    // take its result.
    release->open();
    // Shows that the abandoned thread got past sending its result and reached its exit work
    // without the runner.
    EXPECT_TRUE(abandoned_thread_ended->wait());
}

TEST(ExecuteRun, FailFastStillFillsThePlacesFreeBeforeTheFailureIsTaken) {
    static Gate& release = Gate::make();
    struct Bodies {
        static void slow() { release.wait(); }
    };
    const std::vector<TestCase> tests = {
        make_test("m::a_fails", TestFn{failing_body}), make_test("m::b_slow", TestFn{Bodies::slow}),
        make_test("m::c_slow", TestFn{Bodies::slow}), make_test("m::d_queued", TestFn{passing_body})};
    RunOptions options = with_threads(3);
    options.fail_fast = true;
    Recorder recorder;
    // The first test fails and sends its result while the runner announces
    // the second: the third place is still free, so the runner starts the
    // third test before it takes the failure.
    recorder.on_event = [](const RunEvent& e) {
        // The pause gives the failed result time to arrive while the runner is held inside the
        // handler. The third test must start all the same.
        if (auto* s = std::get_if<TestStarted>(&e); s && s->descriptor.name == "m::b_slow")
            std::this_thread::sleep_for(50ms);
    };
    ASSERT_TRUE(execute_run(options, tests, recorder.handler()));
    // The free place goes to m::c_slow before the failure is reported; after that m::d_queued is
    // not started and the two slow tests report no result.
    EXPECT_EQ(recorder.lines(),
              (std::vector<std::string>{"filtered-out 0", "run-start 4 seed none", "started m::a_fails",
                                        "started m::b_slow", "started m::c_slow", "finished m::a_fails Failed"}));
    // Lets the two waiting threads finish now. Otherwise they would stay until their 30 second
    // timeout.
    release.open();
}

TEST(ExecuteRun, AHandlerErrorStopsTheRunAtOnce) {
    const std::vector<TestCase> tests = {make_test("m::a", TestFn{passing_body}),
                                         make_test("m::b", TestFn{passing_body}),
                                         make_test("m::c", TestFn{passing_body})};
    for (std::size_t threads : {1u, 2u}) {
        // Every event of a three-test run: FilteredOut, RunStart, and a start
        // and a finish per test.
        for (std::size_t fail_at = 0; fail_at < 8; ++fail_at) {
            SCOPED_TRACE(std::to_string(threads) + " threads, error on event " + std::to_string(fail_at));
            Recorder recorder;
            recorder.fail_at = fail_at;
            // Each position gets an error number of its own, 100 to 107, so the result can be
            // traced to the event that was refused.
            recorder.error = IoError{static_cast<int>(100 + fail_at)};
            IoResult result = execute_run(with_threads(threads), tests, recorder.handler());
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), recorder.error);
            // The refused event is the last one delivered. For an error on event 3 the recorder
            // holds events 0 to 3 and nothing after them.
            EXPECT_EQ(recorder.events.size(), fail_at + 1);
        }
    }
}

TEST(ExecuteRun, EveryTestStillRunningAtItsDeadlineIsWarnedAboutOnce) {
    // With no grace at all, each test is past its deadline by the first wait
    // after its start, and still in flight then.
    const std::vector<TestCase> tests = {make_test("m::a", TestFn{passing_body}),
                                         make_test("m::b", TestFn{passing_body}),
                                         make_test("m::c", TestFn{passing_body})};
    ExecutionTuning tuning;
    // A zero delay puts the deadline at the moment of the start, so the warnings do not depend on
    // how fast the bodies are.
    tuning.long_running_after = 0ns;
    Recorder recorder;
    ASSERT_TRUE(execute_run(with_threads(2), tests, recorder.handler(), tuning));
    std::vector<std::string> lines = recorder.lines();
    std::vector<std::string> shape;
    for (const std::string& line : lines) shape.push_back(line.substr(0, line.find(' ')));
    // The third test starts after the first result and gets its own warning before the next
    // result. The first two are not warned about again at that wait.
    EXPECT_EQ(shape, (std::vector<std::string>{"filtered-out", "run-start", "started", "started", "long-running",
                                               "long-running", "finished", "started", "long-running", "finished",
                                               "finished"}));
    // The names can be compared here because warnings come in the order of the starts, unlike
    // results.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.begin() + 6),
              (std::vector<std::string>{"long-running m::a", "long-running m::b"}));
    EXPECT_EQ(lines[8], "long-running m::c");
}

TEST(ExecuteRun, ALongRunningTestIsWarnedAboutOnlyOnce) {
    static Gate* warned;
    warned = &Gate::make();
    struct Bodies {
        static void slow() {
            // The body cannot finish before its warning has been handled, which makes the order
            // checked at the end independent of timing.
            RYN_ASSERT(warned->wait());
            // Keep running through many more deadline lengths.
            std::this_thread::sleep_for(30ms);
        }
    };
    const std::vector<TestCase> tests = {make_test("m::slow", TestFn{Bodies::slow}),
                                         make_test("m::quick", TestFn{passing_body})};
    ExecutionTuning tuning;
    // One millisecond against the 30 ms of sleep leaves room for many repeated warnings, should
    // the runner fail to remember the first.
    tuning.long_running_after = 1ms;
    Recorder recorder;
    recorder.on_event = [](const RunEvent& e) {
        // Opens the gate from the handler, so the slow body goes on as soon as its warning is
        // delivered.
        if (auto* l = std::get_if<LongRunning>(&e); l && l->descriptor.name == "m::slow") warned->open();
    };
    ASSERT_TRUE(execute_run(with_threads(2), tests, recorder.handler(), tuning));
    std::vector<std::string> lines = recorder.lines();
    // Also makes sure that the search below finds a warning, since a missing one would give the
    // end position.
    EXPECT_EQ(std::ranges::count(lines, "long-running m::slow"), 1);
    auto warning = std::ranges::find(lines, "long-running m::slow");
    auto finish = std::ranges::find(lines, "finished m::slow Passed");
    EXPECT_LT(warning, finish);
}

TEST(ExecuteRun, OneThreadNeverWarnsAboutLongRunningTests) {
    struct Bodies {
        static void slow() { std::this_thread::sleep_for(20ms); }
    };
    const std::vector<TestCase> tests = {make_test("m::a", TestFn{Bodies::slow}),
                                         make_test("m::b", TestFn{Bodies::slow})};
    ExecutionTuning tuning;
    // The same zero delay that produces warnings with two threads must produce none here, even
    // though each body sleeps for 20 ms.
    tuning.long_running_after = 0ns;
    Recorder recorder;
    ASSERT_TRUE(execute_run(with_threads(1), tests, recorder.handler(), tuning));
    EXPECT_EQ(recorder.lines(),
              (std::vector<std::string>{"filtered-out 0", "run-start 2 seed none", "started m::a",
                                        "finished m::a Passed", "started m::b", "finished m::b Passed"}));
}

// Many tiny tests at several thread counts, some ignored, shuffled or not:
// test threads start most of them, and what the report sees must still be
// the runner's order. Every test is announced once, in start order, before
// its one result; each finished test with a thread (not ignored) is
// followed by the start of the next one while tests are queued; no more
// than the thread count are in flight; each body ran once, on a thread of
// its own named after it, with its own output.
TEST(ExecuteRun, ManyTinyTestsKeepTheEventOrderAtEveryThreadCount) {
    static std::mutex mutex;
    static std::map<std::string, int> bodies_run;
    static std::map<std::string, std::string> thread_names;
    struct Body {
        static void run() {
            char name[64] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            // Prints the name without a line break, so the captured output must equal the name
            // exactly. Output that strayed from another test would show at once.
            std::printf("%s", name);
            std::lock_guard lock(mutex);
            // The map is shared by up to eight bodies at once and is changed under the lock.
            ++bodies_run[name];
        }
    };
    constexpr std::size_t count = 300;
    std::vector<TestCase> tests;
    for (std::size_t i = 0; i < count; ++i) {
        // The texts are kept in a static vector of fixed size, so they stay where they are for as
        // long as the test cases may refer to them.
        static std::vector<std::string> names(count);
        // Starting at 1000 gives every name four digits: "m::t1000" to "m::t1299". With 8
        // characters they fit the 15 byte limit of a thread name and stay distinct.
        names[i] = "m::t" + std::to_string(1000 + i);
        tests.push_back(make_test(names[i], TestFn{Body::run}));
        // Ignores the tests at 3, 10, 17 and so on, 43 of the 300, so that tests with and without
        // a body are mixed throughout the queue.
        tests.back().descriptor.ignored = i % 7 == 3;
    }
    for (std::size_t threads : {2u, 3u, 8u}) {
        for (bool shuffled : {false, true}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, shuffled " << shuffled);
            bodies_run.clear();
            RunOptions options = with_threads(threads);
            if (shuffled) options.shuffle_seed = 7;
            Recorder recorder;
            ASSERT_TRUE(execute_run(options, tests, recorder.handler()));
            // The order tests start in, as a run with one thread shows it.
            RunOptions alone = with_threads(1);
            // The reference run must use the same seed, or its start order would not be
            // comparable.
            alone.shuffle_seed = options.shuffle_seed;
            Recorder reference;
            ASSERT_TRUE(execute_run(alone, tests, reference.handler()));
            std::vector<std::string> expected_starts;
            for (const RunEvent& e : reference.events)
                if (auto* started = std::get_if<TestStarted>(&e))
                    expected_starts.emplace_back(started->descriptor.name);

            std::vector<std::string> starts;
            // The loop below replays the events against these two sets: a start adds a name to the
            // first, and a finish moves it to the second.
            std::set<std::string> in_flight, finished;
            std::size_t most_in_flight = 0;
            // True while the latest finish has not yet been followed by a start although tests are
            // still queued. Despite its name it is set for ignored tests as well.
            bool last_was_a_finished_thread = false;
            for (const RunEvent& e : recorder.events) {
                if (auto* started = std::get_if<TestStarted>(&e)) {
                    const std::string name(started->descriptor.name);
                    // Catches a second start of the same test, whether the first is still running
                    // or already done.
                    EXPECT_FALSE(finished.contains(name) || in_flight.contains(name)) << name;
                    starts.push_back(name);
                    in_flight.insert(name);
                    most_in_flight = std::max(most_in_flight, in_flight.size());
                    last_was_a_finished_thread = false;
                } else if (auto* done = std::get_if<TestFinished>(&e)) {
                    const std::string name(done->test.descriptor.name);
                    // A finish without an earlier start fails here, since there is nothing to
                    // erase.
                    EXPECT_TRUE(in_flight.erase(name) == 1) << name << " finished without having started";
                    EXPECT_TRUE(finished.insert(name).second) << name;
                    if (done->test.verdict.kind == TestVerdict::Kind::Ignored) {
                        EXPECT_EQ(done->test.captured_output, "");
                    } else {
                        EXPECT_EQ(done->test.verdict.kind, TestVerdict::Kind::Passed) << name;
                        // Equal to the thread's name, which shows both that the thread was named
                        // after the test and that the output went to the right result.
                        EXPECT_EQ(done->test.captured_output, name.substr(0, 15));
                    }
                    // The place is refilled before the next result is taken.
                    EXPECT_FALSE(last_was_a_finished_thread && starts.size() < count)
                        << "nothing started before " << name;
                    // Once all 300 tests have started there is nothing left to refill with, so
                    // finishes may then follow one another.
                    last_was_a_finished_thread = starts.size() < count;
                }
            }
            EXPECT_EQ(starts, expected_starts);
            EXPECT_EQ(finished.size(), count);
            // An upper bound and not an exact number, because how many tests overlap is up to the
            // schedule.
            EXPECT_LE(most_in_flight, threads);
            std::lock_guard lock(mutex);
            for (std::size_t i = 0; i < count; ++i) {
                const std::string name = std::string(tests[i].descriptor.name).substr(0, 15);
                // Each body runs twice, once in the run under test and once in the reference run.
                // For an ignored test the lookup creates an entry of 0.
                EXPECT_EQ(bodies_run[name], tests[i].descriptor.ignored ? 0 : 2) << name;
            }
        }
    }
}

TEST(ExecuteRun, ASeedShufflesTheStartOrderAndKeepsRunIndexes) {
    const std::vector<TestCase> tests = {make_test("tests::decodes_every_ryn21_exception_type", TestFn{passing_body}),
                                         make_test("tests::detects_reused_host_transfer_storage", TestFn{passing_body}),
                                         make_test("tests::framing_marks_final_packet", TestFn{passing_body})};
    RunOptions options = with_threads(1);
    // The order below is the one that seed 42 gives for three tests. A change to the generator or
    // to the shuffle would show here, and would alter what a given seed reproduces.
    options.shuffle_seed = 42;
    Recorder recorder;
    ASSERT_TRUE(execute_run(options, tests, recorder.handler()));
    std::vector<std::pair<std::string, std::size_t>> order;
    // Pairs the name with its index: the test that runs first still has index 1, its position
    // before shuffling.
    for (const FinishedTest& f : recorder.finished()) order.emplace_back(f.descriptor.name, f.run_index);
    EXPECT_EQ(recorder.lines()[1], "run-start 3 seed 42");
    EXPECT_EQ(order,
              (std::vector<std::pair<std::string, std::size_t>>{{"tests::detects_reused_host_transfer_storage", 1},
                                                                {"tests::decodes_every_ryn21_exception_type", 0},
                                                                {"tests::framing_marks_final_packet", 2}}));
}

TEST(ExecuteRun, AShuffleWithoutASeedIsSeededFromTheWallClock) {
    const std::vector<TestCase> tests = {make_test("m::a", TestFn{passing_body})};
    struct Row {
        // The first row gives 5 x 10^9 + 7. In the last, 2^62 x 10^9 is a multiple of 2^64 because
        // 10^9 is divisible by 4, so that part wraps to 0 and the seed is 3.
        std::timespec now;
        std::uint64_t seed;
    } rows[] = {
        {{5, 7}, 5'000'000'007ULL},
        {{0, 0}, 0},
        // Seconds x 10^9 + nanoseconds, wrapped modulo 2^64.
        {{std::time_t{1} << 62, 3}, (std::uint64_t{1} << 62) * 1'000'000'000ULL + 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.seed);
        RunOptions options = with_threads(1);
        // Asks for a shuffle without naming a seed, which is what makes the runner consult the
        // clock.
        options.shuffle = true;
        ExecutionTuning tuning;
        // Replaces the system clock, so the seed can be predicted. The reference to the row is
        // used during this iteration alone.
        tuning.wall_clock = [&] { return row.now; };
        Recorder recorder;
        ASSERT_TRUE(execute_run(options, tests, recorder.handler(), tuning));
        EXPECT_EQ(recorder.lines()[1], "run-start 1 seed " + std::to_string(row.seed));
    }
}

TEST(ExecuteRun, AWallClockBefore1970FailsBeforeTheRunStarts) {
    const std::vector<TestCase> tests = {make_test("m::a", TestFn{passing_body})};
    RunOptions options = with_threads(1);
    options.shuffle = true;
    ExecutionTuning tuning;
    // Two seconds before the epoch plus half a second forward is 1.5 s before it, which is the
    // distance that the message reports.
    tuning.wall_clock = [] { return std::timespec{-2, 500'000'000}; };
    Recorder recorder;
    // Turns the raised failure into a value, so that its text can be checked here and this test is
    // not ended by it.
    std::optional<Payload> failure = run_catching([&] {
        (void)execute_run(options, tests, recorder.handler(), tuning);
    });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->text(),
              "Failed to get system time: the wall clock reads 1.500000000s before 1970-01-01 00:00:00 UTC");
    // The clock is read after the first event and before the run is announced, so the report has a
    // filtered-out count and no start.
    EXPECT_EQ(recorder.lines(), (std::vector<std::string>{"filtered-out 0"}));
}

TEST(ExecuteRun, AGivenThreadCountLeavesTheSettingUnread) {
    std::optional<Payload> failure;
    const std::vector<TestCase> tests = {make_test("m::a", TestFn{passing_body})};
    Recorder recorder;
    {
        // "abc" is not a valid thread count, so reading the setting at all would not go unnoticed.
        // The options give a count of 2, which must be enough.
        test_files::ScopedEnv bad(std::string(thread_count_setting), "abc");
        failure = run_catching([&] { EXPECT_TRUE(execute_run(with_threads(2), tests, recorder.handler())); });
    }
    EXPECT_FALSE(failure.has_value()) << failure->text();
    // Confirms that the run really took place and did not merely return without a failure.
    EXPECT_EQ(recorder.finished().size(), 1u);
}

// ---------------------------------------------------------------------------
// Failures after the result was sent

void fail_at_exit() { raise_failure(Payload::of_static("clean-up failed")); }

TEST(ExecuteRun, AFailureAfterTheResultTurnsOnlyAPassIntoAFailure) {
    struct Bodies {
        // The body itself passes. The failure comes from the work it leaves for the end of its
        // thread, after the result has been sent.
        static void passes_then_cleanup_fails() { at_test_thread_exit(fail_at_exit); }
        static void fails_then_cleanup_fails() {
            // Registered first, because the failing assertion on the next line leaves the body and
            // nothing after it would run.
            at_test_thread_exit(fail_at_exit);
            failing_body();
        }
        static void passes_with_clean_cleanup() {
            // Exit work that succeeds must leave the verdict alone. This row separates having such
            // work from having it fail.
            at_test_thread_exit([] {});
        }
    };
    struct Row {
        std::string label;
        TestFn body;
        FailureExpectation expectation;
        TestVerdict expected;
    } rows[] = {
        {"pass", Bodies::passes_then_cleanup_fails, {}, TestVerdict::failed_with("panicked after reporting success")},
        {"expected failure", Bodies::fails_then_cleanup_fails, FailureExpectation::yes(),
         TestVerdict::failed_with("panicked after reporting success")},
        {"failure", Bodies::fails_then_cleanup_fails, {}, TestVerdict::failed()},
        {"clean clean-up", Bodies::passes_with_clean_cleanup, {}, TestVerdict::passed()},
    };
    // An expected failure counts as a pass, so failing exit work turns it into a failure. A test
    // that had already failed keeps its plain verdict without the extra message.
    for (const Row& row : rows) {
        for (std::size_t threads : {1u, 2u}) {
            SCOPED_TRACE(row.label + ", " + std::to_string(threads) + " threads");
            std::vector<TestCase> tests = {make_test("m::t", TestFn{row.body})};
            tests[0].descriptor.failure_expectation = row.expectation;
            Recorder recorder;
            ASSERT_TRUE(execute_run(with_threads(threads), tests, recorder.handler()));
            // Compares the whole verdict, so the message about the late failure must be there for
            // the first two rows and absent for the others.
            EXPECT_EQ(recorder.only_finished().verdict, row.expected);
        }
    }
}

TEST(AtTestThreadExit, RefusesWorkOutsideATestBody) {
    bool ran = false;
    // This call is made from the surrounding test's own thread and not from a body that the runner
    // started, so it must report false.
    EXPECT_FALSE(at_test_thread_exit([&] { ran = true; }));
    // Refusing also means not running the work immediately.
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace ryn::runner

namespace ryn::runner {
namespace {

using namespace std::chrono_literals;

// Test threads go on finishing tests and claiming the next ones after a test
// hands an ending over: if queued results came first, a steady flow of them
// would keep the runner from the ending for the rest of the run. The ending
// comes first; the results still queued are taken apart, in order.
TEST(ResultChannelEnding, TheEndingComesBeforeQueuedResultsWhichStayTakeable) {
    ResultChannel channel;
    FinishedTest first;
    first.run_index = 4;
    FinishedTest second;
    second.run_index = 7;
    ASSERT_TRUE(channel.send(std::move(first)));
    EndingNotice notice{};
    notice.kind = EndingKind::Signal;
    notice.code = 6;
    channel.send_ending(notice);
    ASSERT_TRUE(channel.send(std::move(second)));
    EXPECT_EQ(channel.receive(), std::nullopt);
    EXPECT_EQ(channel.receive_until(std::chrono::steady_clock::now() + 1h), std::nullopt);
    ASSERT_TRUE(channel.ending().has_value());
    EXPECT_EQ(channel.ending()->code, 6);
    std::optional<FinishedTest> taken = channel.take_queued();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->run_index, 4u);
    taken = channel.take_queued();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->run_index, 7u);
    EXPECT_EQ(channel.take_queued(), std::nullopt);
}

}  // namespace
}  // namespace ryn::runner
