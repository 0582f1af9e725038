#include "runner/report/console.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "report_sinks.hpp"
#include "runner/report/json.hpp"
#include "runner/report/junit.hpp"
#include "runner/report/terse.hpp"
#include "runner/report/console_run.hpp"
#include "runner/report/pretty.hpp"

namespace ryn::runner {
namespace {

using testing::finished;
using testing::named;
using testing::recording_output;
using testing::SinkLog;
using namespace std::chrono_literals;

// Records the calls report_event makes, and what the state and the log file
// looked like at the moment of `on_result`.
class CallRecorder final : public ReportFormatter {
public:
    // Holds one entry per noted call, in call order. An on_result that is told to fail leaves no
    // entry, because it returns before reaching note.
    std::vector<std::string> calls;
    // Starts at a value that the tests here never count up to, so a callback that did not run
    // cannot be mistaken for one that saw 0 passed tests.
    std::uint64_t passed_seen_at_result = 99;
    // Stays empty unless log_path is set before the event is sent.
    std::string log_seen_at_result;
    std::string output_seen_at_result;
    std::string log_path;
    // Makes on_result answer EPIPE. The snapshots above are still taken first, so a test can look
    // at them even when the call fails.
    bool fail_results = false;

    IoResult on_discovery_start() override { return note("discovery_start"); }
    IoResult on_test_discovered(const TestDescriptor& t, std::string_view) override {
        return note("discovered " + std::string(t.name));
    }
    IoResult on_discovery_finish(const ListingCounts&) override { return note("discovery_finish"); }
    IoResult on_run_start(std::uint64_t count, std::optional<std::uint64_t> seed) override {
        return note("run_start " + std::to_string(count) + (seed ? " " + std::to_string(*seed) : ""));
    }
    IoResult on_test_start(const TestDescriptor& t) override { return note("start " + std::string(t.name)); }
    IoResult on_timeout(const TestDescriptor& t) override { return note("timeout " + std::string(t.name)); }
    IoResult on_result(const TestDescriptor& t, const TestVerdict&, const std::optional<ExecTime>&,
                       const CapturedOutput& output, const ReportState& state) override {
        passed_seen_at_result = state.passed;
        output_seen_at_result = output.to_string();
        if (!log_path.empty()) {
            std::ifstream in(log_path);
            log_seen_at_result.assign(std::istreambuf_iterator<char>(in), {});
        }
        if (fail_results) return std::unexpected(IoError{EPIPE});
        return note("result " + std::string(t.name));
    }
    std::expected<bool, IoError> on_run_finish(const ReportState& state) override {
        calls.push_back("finish");
        return state.failed == 0;
    }
    IoResult on_merged_doc_times(double, double) override { return note("doc_times"); }

private:
    // Shared tail of the recording callbacks: stores the text and returns an empty result, which
    // means success.
    IoResult note(std::string call) {
        calls.push_back(std::move(call));
        return {};
    }
};

// A file in the test's temporary directory, removed at the end of the test.
class TempPath {
public:
    // Only works out the path and clears a leftover; the file itself is created by whoever uses
    // the path. The process id keeps test processes running side by side apart, but two live
    // objects with the same stem in one process would share a file.
    explicit TempPath(std::string_view stem) {
        path_ = std::string(::testing::TempDir()) + "console_report_" + std::string(stem) + "_" +
                std::to_string(::getpid());
        std::remove(path_.c_str());
    }
    ~TempPath() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }
    // A file that does not exist reads as an empty string, so an empty answer does not prove that
    // the file is there.
    std::string contents() const {
        std::ifstream in(path_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::string path_;
};

// Any name other than the first three selects time_failures, so callers must spell the names
// exactly. The result refers into `state` and is valid only as long as that lives.
const std::vector<ReportedTest>& list_of(const ReportState& state, std::string_view which) {
    if (which == "failures") return state.failures;
    if (which == "successes") return state.successes;
    if (which == "ignores") return state.ignores;
    return state.time_failures;
}

// Every row starts from a fresh state, so one event must move one counter from 0 to 1 and leave
// the others alone. A time limit counts as failed but is filed in its own list, and a benchmark
// goes into the metrics and no list at all.
TEST(ReportEvent, UpdatesCountersAndListsPerVerdict) {
    struct Row {
        const char* label;
        TestVerdict verdict;
        std::string output;
        std::uint64_t passed, failed, ignored, measured;
        const char* list;  // nullptr: no list takes the test
        // Differs from `output` where the failure carries a message: the state appends "note: "
        // and the message directly, with no line break of its own, so "partial" and "why\nnot"
        // become "partialnote: why\nnot".
        std::string stored_output;
        bool show_output = false;
    };
    // The two samples must come back as median 120 and spread 7 under the test's name. The
    // captured text "dropped" of this row is stored nowhere.
    TestVerdict bench{TestVerdict::Kind::Benchmarked, {}, BenchSamples{120, 7}};
    const Row rows[] = {
        // The state keeps every test's output to the end of the run, shown or not.
        {"passed", TestVerdict::passed(), "out", 1, 0, 0, 0, "successes", "out"},
        {"passed, output shown", TestVerdict::passed(), "out", 1, 0, 0, 0, "successes", "out", true},
        {"failed", TestVerdict::failed(), "boom\n", 0, 1, 0, 0, "failures", "boom\n"},
        {"failed with message", TestVerdict::failed_with("why\nnot"), "partial", 0, 1, 0, 0, "failures",
         "partialnote: why\nnot"},
        {"ignored", TestVerdict::ignored(), "", 0, 0, 1, 0, "ignores", ""},
        {"time limit", TestVerdict::time_limit_exceeded(), "slow", 0, 1, 0, 0, "time_failures", "slow"},
        {"bench", bench, "dropped", 0, 0, 0, 1, nullptr, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        ReportState state;
        state.show_output = row.show_output;
        CallRecorder recorder;
        TestDescriptor test = named("tests::subject");
        ASSERT_TRUE(report_event(TestFinished{finished(test, row.verdict, row.output)}, state, recorder));
        EXPECT_EQ(state.passed, row.passed);
        EXPECT_EQ(state.failed, row.failed);
        EXPECT_EQ(state.ignored, row.ignored);
        EXPECT_EQ(state.measured, row.measured);
        EXPECT_EQ(state.reported_count(), 1u);
        // Looks into all four lists, not just the expected one, so a test filed twice or in the
        // wrong place is noticed.
        for (std::string_view which : {"failures", "successes", "ignores", "time_failures"}) {
            const auto& list = list_of(state, which);
            // The null check has to come first: comparing a string_view with a null pointer would
            // read through it.
            if (row.list && which == row.list) {
                ASSERT_EQ(list.size(), 1u) << which;
                EXPECT_EQ(list[0].descriptor.name, "tests::subject");
                EXPECT_EQ(list[0].output, row.stored_output);
            } else {
                EXPECT_TRUE(list.empty()) << which;
            }
        }
        if (row.verdict.kind == TestVerdict::Kind::Benchmarked) {
            // Must stop the test when the entry is missing, since at() below would throw.
            ASSERT_EQ(state.metrics.count("tests::subject"), 1u);
            EXPECT_EQ(state.metrics.at("tests::subject").median_ns, 120u);
            EXPECT_EQ(state.metrics.at("tests::subject").spread_ns, 7u);
        } else {
            EXPECT_TRUE(state.metrics.empty());
        }
        // The format sees the bytes as captured; the note is the state's.
        EXPECT_EQ(recorder.output_seen_at_result, row.output);
    }
}

// The filtered-out count changes only the state, which is why five events lead to four calls.
// RunStart does both: it sets the total and reaches the format. LongRunning arrives at the format
// as on_timeout.
TEST(ReportEvent, RunEventsReachTheFormatInOrder) {
    ReportState state;
    CallRecorder recorder;
    TestDescriptor a = named("tests::a");
    std::vector<RunEvent> events;
    events.emplace_back(FilteredOut{5});
    events.emplace_back(RunStart{2, 17});
    events.emplace_back(TestStarted{a});
    events.emplace_back(LongRunning{a});
    events.emplace_back(TestFinished{finished(a, TestVerdict::passed())});
    for (RunEvent& event : events) ASSERT_TRUE(report_event(std::move(event), state, recorder));
    EXPECT_EQ(state.filtered_out, 5u);
    EXPECT_EQ(state.total, 2u);
    const std::vector<std::string> expected = {"run_start 2 17", "start tests::a", "timeout tests::a",
                                               "result tests::a"};
    EXPECT_EQ(recorder.calls, expected);
}

// The counters move only after on_result has returned. The first result therefore sees 0 passed
// and the second sees 1, while the state ends at 2. A format that needs a total including the
// current test has to add it itself.
TEST(ReportEvent, ResultSeesStateWithoutItself) {
    ReportState state;
    CallRecorder recorder;
    TestDescriptor a = named("tests::a"), b = named("tests::b");
    ASSERT_TRUE(report_event(TestFinished{finished(a, TestVerdict::passed())}, state, recorder));
    EXPECT_EQ(recorder.passed_seen_at_result, 0u);
    ASSERT_TRUE(report_event(TestFinished{finished(b, TestVerdict::passed())}, state, recorder));
    EXPECT_EQ(recorder.passed_seen_at_result, 1u);
    EXPECT_EQ(state.passed, 2u);
}

// A log line is the verdict, then the name, then the time in seconds with three decimals if one
// was measured: 1,700,000 ns is 0.0017 s and is written as 0.002. A failure message or ignore
// reason stands between the verdict and the name.
TEST(ReportEvent, WritesOneLogLinePerResultBeforeTheFormat) {
    struct Row {
        const char* label;
        TestDescriptor descriptor;
        TestVerdict verdict;
        std::optional<ExecTime> exec_time;
        std::string line;
    };
    TestDescriptor with_reason = named("tests::later");
    with_reason.ignore_message = "needs hardware";
    const Row rows[] = {
        {"ok", named("tests::framing_marks_final_packet"), TestVerdict::passed(), std::nullopt,
         "ok tests::framing_marks_final_packet\n"},
        {"ok with time", named("tests::a"), TestVerdict::passed(), ExecTime{1'700'000ns}, "ok tests::a <0.002s>\n"},
        {"failed", named("tests::a"), TestVerdict::failed(), ExecTime{2s}, "failed tests::a <2.000s>\n"},
        {"failed with message", named("tests::a"), TestVerdict::failed_with("test did not panic as expected"),
         std::nullopt, "failed: test did not panic as expected tests::a\n"},
        {"ignored", named("tests::a"), TestVerdict::ignored(), std::nullopt, "ignored tests::a\n"},
        {"ignored with reason", with_reason, TestVerdict::ignored(), std::nullopt,
         "ignored: needs hardware tests::later\n"},
        {"time limit", named("tests::a"), TestVerdict::time_limit_exceeded(), ExecTime{0ns},
         "failed (time limit exceeded) tests::a <0.000s>\n"},
        {"bench", named("tests::a"), TestVerdict{TestVerdict::Kind::Benchmarked, {}, BenchSamples{10, 2}}, std::nullopt,
         "10 ns/iter (+/- 2) tests::a\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Lives for one row only; its destructor removes the file, so the next row can use the
        // same stem and start without old lines.
        TempPath log("log");
        ReportState state;
        auto fd = create_log_file(log.path());
        ASSERT_TRUE(fd);
        state.log_file = FileHandle(*fd);
        CallRecorder recorder;
        recorder.log_path = log.path();
        ASSERT_TRUE(report_event(TestFinished{finished(row.descriptor, row.verdict, "", row.exec_time)}, state,
                                 recorder));
        // The first check shows that the line was in the file before the format was called, the
        // second that nothing was added afterwards.
        EXPECT_EQ(recorder.log_seen_at_result, row.line);
        EXPECT_EQ(log.contents(), row.line);
    }
}

TEST(ReportEvent, LogWriteErrorEndsTheEventBeforeTheFormat) {
    ReportState state;
    // This Linux device opens normally but answers every write with ENOSPC, so the error comes
    // from writing the log line and not from opening the file.
    int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    state.log_file = FileHandle(fd);
    CallRecorder recorder;
    auto result = report_event(TestFinished{finished(named("tests::a"), TestVerdict::passed())}, state, recorder);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), IoError{ENOSPC});
    // The log is written first, so its error ends the event with the format not called, nothing
    // counted and no test added to the successes.
    EXPECT_TRUE(recorder.calls.empty());
    EXPECT_EQ(state.passed, 0u);
    EXPECT_TRUE(state.successes.empty());
}

TEST(ReportEvent, FormatErrorIsReturnedAndNotCounted) {
    ReportState state;
    CallRecorder recorder;
    // Counting comes after the format's answer. Had the failed verdict been counted before the
    // call, state.failed would be 1 below.
    recorder.fail_results = true;
    auto result = report_event(TestFinished{finished(named("tests::a"), TestVerdict::failed())}, state, recorder);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), IoError{EPIPE});
    EXPECT_EQ(state.failed, 0u);
}

// The mode text comes from the descriptor's flags in a fixed order of precedence: an ignored test
// shows none, and compile fail wins over compile. The text a panic must contain is not shown. The
// width matters only when pad_name is set.
TEST(ConsoleText, LabelShowsModeAndPadding) {
    struct Row {
        const char* label;
        TestDescriptor descriptor;
        std::size_t width;
        std::string expected;
    };
    TestDescriptor expects = named("tests::e");
    expects.failure_expectation = FailureExpectation::yes();
    TestDescriptor expects_text = named("tests::e");
    expects_text.failure_expectation = FailureExpectation::containing("boom");
    // Copied from `expects`, so it still carries the expectation; only the ignored flag can be
    // what removes the mode from the label.
    TestDescriptor ignored_expects = expects;
    ignored_expects.ignored = true;
    TestDescriptor compile_fail = named("doc::x");
    compile_fail.compile_fail = true;
    TestDescriptor no_run = named("doc::x");
    no_run.no_run = true;
    TestDescriptor both = compile_fail;
    both.no_run = true;
    // The name has 7 characters, so width 10 adds three spaces before the usual one, and width 7
    // adds none.
    TestDescriptor padded = named("bench_a");
    padded.pad_name = true;
    const Row rows[] = {
        {"plain", named("tests::a"), 0, "test tests::a ... "},
        {"plain ignores width", named("tests::a"), 20, "test tests::a ... "},
        {"should panic", expects, 0, "test tests::e - should panic ... "},
        {"should panic with text", expects_text, 0, "test tests::e - should panic ... "},
        {"ignored has no mode", ignored_expects, 0, "test tests::e ... "},
        {"compile fail", compile_fail, 0, "test doc::x - compile fail ... "},
        {"compile", no_run, 0, "test doc::x - compile ... "},
        {"compile fail wins", both, 0, "test doc::x - compile fail ... "},
        {"padded", padded, 10, "test bench_a    ... "},
        {"padded at width", padded, 7, "test bench_a ... "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(test_label(row.descriptor, row.width), row.expected);
    }
}

// The result is the longest name among the marked tests, or 0 if none is marked. The unmarked name
// of 25 characters never counts; once the other two are marked, the answer is the 8 of "bench_xy".
TEST(ConsoleText, PaddedNameWidthCountsOnlyMarkedNames) {
    // The unary plus turns the lambda into a plain function pointer, the same kind of value as
    // &passing_body further down.
    auto body = +[] {};
    TestCase tests[] = {{named("a_very_long_unmarked_name"), body}, {named("b"), body}, {named("bench_xy"), body}};
    EXPECT_EQ(padded_name_width(tests), 0u);
    tests[1].descriptor.pad_name = true;
    tests[2].descriptor.pad_name = true;
    EXPECT_EQ(padded_name_width(tests), 8u);
}

// Only a count of exactly 1 takes the singular, so 0 is "0 tests". The seed is printed as an
// unsigned number: the largest 64-bit value must appear in full and not as -1.
TEST(ConsoleText, RunStartLine) {
    struct Row {
        std::uint64_t count;
        std::optional<std::uint64_t> seed;
        std::string expected;
    };
    const Row rows[] = {
        {0, std::nullopt, "\nrunning 0 tests\n"},
        {1, std::nullopt, "\nrunning 1 test\n"},
        {3, std::nullopt, "\nrunning 3 tests\n"},
        {3, 42, "\nrunning 3 tests (shuffle seed: 42)\n"},
        {1, 18446744073709551615u, "\nrunning 1 test (shuffle seed: 18446744073709551615)\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        EXPECT_EQ(run_start_text(row.count, row.seed), row.expected);
    }
}

// A section has two parts under the same heading: first the captured output in the order of the
// list, then the names in sorted order. Sorting goes by byte value, so "Mid" with its capital
// letter comes before "alpha".
TEST(ConsoleText, SectionShowsBlocksInOrderAndNamesSorted) {
    auto log = std::make_shared<SinkLog>();
    ReportOutput output = recording_output(log);
    // The second test has no output and gets no block, only a name. In the third, the stray byte
    // becomes one U+FFFD, and the two bytes of the cut character together become one more, so the
    // report stays valid UTF-8.
    std::vector<ReportedTest> tests = {
        {named("tests::zeta"), "z line\n"},
        {named("tests::alpha"), ""},
        {named("tests::Mid"), "bad \xff byte and cut \xe2\x82"},
    };
    ASSERT_TRUE(write_section(output, "failures", tests));
    EXPECT_EQ(log->bytes,
              "\nfailures:\n"
              "\n"
              "---- tests::zeta stdout ----\nz line\n\n"
              "---- tests::Mid stdout ----\nbad \xEF\xBF\xBD byte and cut \xEF\xBF\xBD\n"
              "\nfailures:\n"
              "    tests::Mid\n"
              "    tests::alpha\n"
              "    tests::zeta\n");
}

// The heading is written twice even for an empty list, because the output part and the name part
// each open with it whether or not anything follows.
TEST(ConsoleText, SectionWithoutOutputHasNoBlock) {
    struct Row {
        const char* label;
        std::vector<ReportedTest> tests;
        std::string expected;
    };
    const Row rows[] = {
        {"empty list", {}, "\nsuccesses:\n\nsuccesses:\n"},
        {"no output",
         {{named("tests::b"), ""}, {named("tests::a"), ""}},
         "\nsuccesses:\n\nsuccesses:\n    tests::a\n    tests::b\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        auto log = std::make_shared<SinkLog>();
        ReportOutput output = recording_output(log);
        ASSERT_TRUE(write_section(output, "successes", row.tests));
        EXPECT_EQ(log->bytes, row.expected);
    }
}

// Singular and plural are chosen separately for tests and benchmarks. The third count is accepted
// but not printed: {3, 2, 1} gives "3 tests, 2 benchmarks". Times are rounded to two decimals, so
// 1.234 becomes 1.23.
TEST(ConsoleText, ListingTotalsAndMergedDocTimes) {
    EXPECT_EQ(listing_totals_text({0, 0, 0}), "0 tests, 0 benchmarks\n");
    EXPECT_EQ(listing_totals_text({1, 1, 0}), "1 test, 1 benchmark\n");
    EXPECT_EQ(listing_totals_text({3, 2, 1}), "3 tests, 2 benchmarks\n");
    EXPECT_EQ(merged_doc_times_text(1.234, 0.005),
              "all doctests ran in 1.23s; merged doctests compilation took 0.01s\n");
}

// Runs `events` through a pretty report over a recording sink.
struct PrettyRun {
    // Must stay declared before `report`: members are initialised in declaration order, and the
    // report's output is built from this log.
    std::shared_ptr<SinkLog> log = std::make_shared<SinkLog>();
    PrettyReport report;
    ReportState state;

    PrettyRun(bool multi_threaded, std::optional<TimeOptions> times = std::nullopt, bool terminal = false,
              bool use_color = false)
        : report(recording_output(log, terminal), use_color, 0, multi_threaded, std::move(times)) {}

    // A failed ASSERT returns from this helper only, so the calling test runs on after it. That is
    // also why the helper has to return void.
    void send(RunEvent event) { ASSERT_TRUE(report_event(std::move(event), state, report)); }
    // Sets the elapsed time in the state before asking for the summary, because on_run_finish
    // takes it from there. The default of 1,234 ms is printed as "finished in 1.23s".
    std::expected<bool, IoError> finish(std::chrono::nanoseconds elapsed = 1'234ms) {
        state.exec_time = elapsed;
        return report.on_run_finish(state);
    }
};

TEST(PrettyReport, OneThreadOpensTheLabelWhenTheTestStarts) {
    PrettyRun run(false);
    TestDescriptor a = named("tests::a");
    run.send(TestStarted{a});
    EXPECT_EQ(run.log->bytes, "test tests::a ... ");
    run.send(TestFinished{finished(a, TestVerdict::passed())});
    EXPECT_EQ(run.log->bytes, "test tests::a ... ok\n");
    // The rest of the line in one piece: without capture, a test's prints
    // would otherwise land between the verdict and its line's end.
    EXPECT_EQ(run.log->pieces, (std::vector<std::string>{"test tests::a ... ", "ok\n"}));
}

TEST(PrettyReport, SeveralThreadsWriteEachLineWholeAtItsResult) {
    PrettyRun run(true);
    TestDescriptor a = named("tests::a"), b = named("tests::b");
    run.send(TestStarted{a});
    run.send(TestStarted{b});
    EXPECT_EQ(run.log->bytes, "");
    run.send(TestFinished{finished(b, TestVerdict::failed())});
    run.send(LongRunning{a});
    run.send(TestFinished{finished(a, TestVerdict::passed())});
    EXPECT_EQ(run.log->bytes,
              "test tests::b ... FAILED\n"
              "test tests::a has been running for over 60 seconds\n"
              "test tests::a ... ok\n");
    // Each line in one write: nothing printed straight to the stream can cut
    // a label from its verdict, and a batch gathers one piece per result.
    EXPECT_EQ(run.log->pieces, (std::vector<std::string>{"test tests::b ... FAILED\n",
                                                         "test tests::a has been running for over 60 seconds\n",
                                                         "test tests::a ... ok\n"}));
}

TEST(PrettyReport, VerdictWordsAndTheirColors) {
    struct Row {
        const char* label;
        TestDescriptor descriptor;
        TestVerdict verdict;
        std::string plain;
        std::string colored;
    };
    TestDescriptor with_reason = named("tests::a");
    with_reason.ignore_message = "slow";
    const Row rows[] = {
        {"ok", named("tests::a"), TestVerdict::passed(), "ok", "<green>ok</>"},
        {"failed", named("tests::a"), TestVerdict::failed(), "FAILED", "<red>FAILED</>"},
        {"failed with message", named("tests::a"), TestVerdict::failed_with("m"), "FAILED", "<red>FAILED</>"},
        {"ignored", named("tests::a"), TestVerdict::ignored(), "ignored", "<yellow>ignored</>"},
        {"ignored with reason", with_reason, TestVerdict::ignored(), "ignored, slow", "<yellow>ignored, slow</>"},
        {"time limit", named("tests::a"), TestVerdict::time_limit_exceeded(), "FAILED (time limit exceeded)",
         "<red>FAILED (time limit exceeded)</>"},
        {"bench", named("tests::a"), TestVerdict{TestVerdict::Kind::Benchmarked, {}, BenchSamples{1500, 30}},
         "bench: 1500 ns/iter (+/- 30)", "<cyan>bench</>: 1500 ns/iter (+/- 30)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        struct Variant {
            bool terminal, use_color;
            const std::string& expected;
        };
        // Colors need both a terminal and the wish for them.
        const Variant variants[] = {
            {false, false, row.plain}, {false, true, row.plain}, {true, false, row.plain}, {true, true, row.colored}};
        for (const Variant& v : variants) {
            SCOPED_TRACE(std::string("terminal=") + (v.terminal ? "yes" : "no") +
                         " color=" + (v.use_color ? "yes" : "no"));
            PrettyRun run(true, std::nullopt, v.terminal, v.use_color);
            run.send(TestFinished{finished(row.descriptor, row.verdict)});
            EXPECT_EQ(run.log->bytes, "test tests::a ... " + v.expected + "\n");
            // One write for the whole line: without capture, what other
            // tests print cannot land inside it.
            EXPECT_EQ(run.log->pieces.size(), 1u);
        }
    }
}

TEST(PrettyReport, ExecTimeSuffixFollowsTheLimitsOfTheTestsKind) {
    TimeOptions times;
    times.unit_limits = {Millis(50), Millis(100)};
    times.integration_limits = {Millis(500), Millis(1000)};
    times.doctest_limits = {Millis(5), Millis(10)};
    TimeOptions zero_unit = times;
    zero_unit.unit_limits = {Millis(0), Millis(0)};
    struct Row {
        const char* label;
        std::optional<TimeOptions> times;
        TestKind kind;
        std::optional<ExecTime> exec_time;
        bool use_color;
        std::string suffix;
    };
    const Row rows[] = {
        {"no time options", std::nullopt, TestKind::Unit, ExecTime{200ms}, true, ""},
        {"no measured time", times, TestKind::Unit, std::nullopt, true, ""},
        {"unit below warn", times, TestKind::Unit, ExecTime{49'999'999ns}, true, " <0.050s>"},
        {"unit at warn", times, TestKind::Unit, ExecTime{50ms}, true, "<yellow> <0.050s></>"},
        {"unit at critical", times, TestKind::Unit, ExecTime{100ms}, true, "<red> <0.100s></>"},
        {"unit at critical, no color", times, TestKind::Unit, ExecTime{100ms}, false, " <0.100s>"},
        {"integration at warn", times, TestKind::Integration, ExecTime{500ms}, true, "<yellow> <0.500s></>"},
        {"integration below warn", times, TestKind::Integration, ExecTime{100ms}, true, " <0.100s>"},
        {"doc at critical", times, TestKind::Doc, ExecTime{10ms}, true, "<red> <0.010s></>"},
        {"unit limits zero", zero_unit, TestKind::Unit, ExecTime{0ns}, true, "<red> <0.000s></>"},
        {"unclassified ignores settings", zero_unit, TestKind::Unclassified, ExecTime{59'999ms}, true, " <59.999s>"},
        {"unclassified at 60 s", zero_unit, TestKind::Unclassified, ExecTime{60s}, true, "<yellow> <60.000s></>"},
        {"unclassified at 120 s", zero_unit, TestKind::Unclassified, ExecTime{120s}, true, "<red> <120.000s></>"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        PrettyRun run(true, row.times, true, row.use_color);
        TestDescriptor test = named("tests::t");
        test.kind = row.kind;
        run.send(TestFinished{finished(test, TestVerdict::passed(), "", row.exec_time)});
        std::string ok = row.use_color ? "<green>ok</>" : "ok";
        EXPECT_EQ(run.log->bytes, "test tests::t ... " + ok + row.suffix + "\n");
        EXPECT_EQ(run.log->pieces.size(), 1u);
    }
}

// Sections come in a fixed order: successes if output is to be shown, then failures, then time
// limits, then the summary. Successes appear even when nothing passed, but the failure sections
// only when they have entries. Time limits have a section of their own yet count as failed, so one
// of both kinds gives "2 failed".
TEST(PrettyReport, FinishWritesTheSectionsThatApply) {
    struct Row {
        const char* label;
        bool show_output;
        std::vector<std::pair<const char*, TestVerdict>> results;
        std::string expected;
        bool succeeded;
    };
    const Row rows[] = {
        {"all passed, output hidden",
         false,
         {{"tests::a", TestVerdict::passed()}},
         "\ntest result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in 1.23s\n\n",
         true},
        {"show output without passes",
         true,
         {{"tests::i", TestVerdict::ignored()}},
         "\nsuccesses:\n\nsuccesses:\n"
         "\ntest result: ok. 0 passed; 0 failed; 1 ignored; 0 measured; 0 filtered out; finished in 1.23s\n\n",
         true},
        {"show output with a pass",
         true,
         {{"tests::a", TestVerdict::passed()}},
         "\nsuccesses:\n\n---- tests::a stdout ----\nout of tests::a\n\n\nsuccesses:\n    tests::a\n"
         "\ntest result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in 1.23s\n\n",
         true},
        {"one failure",
         false,
         {{"tests::a", TestVerdict::passed()}, {"tests::f", TestVerdict::failed()}},
         "\nfailures:\n\n---- tests::f stdout ----\nout of tests::f\n\n\nfailures:\n    tests::f\n"
         "\ntest result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; finished in 1.23s\n\n",
         false},
        {"failure with message",
         false,
         {{"tests::f", TestVerdict::failed_with("test did not panic as expected")}},
         "\nfailures:\n\n---- tests::f stdout ----\nout of tests::f\nnote: test did not panic as expected\n"
         "\nfailures:\n    tests::f\n"
         "\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; finished in 1.23s\n\n",
         false},
        {"only time limits",
         false,
         {{"tests::t", TestVerdict::time_limit_exceeded()}},
         "\nfailures (time limit exceeded):\n\n---- tests::t stdout ----\nout of tests::t\n\n"
         "\nfailures (time limit exceeded):\n    tests::t\n"
         "\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; finished in 1.23s\n\n",
         false},
        {"both kinds of failure",
         false,
         {{"tests::t", TestVerdict::time_limit_exceeded()}, {"tests::f", TestVerdict::failed()}},
         "\nfailures:\n\n---- tests::f stdout ----\nout of tests::f\n\n\nfailures:\n    tests::f\n"
         "\nfailures (time limit exceeded):\n\n---- tests::t stdout ----\nout of tests::t\n\n"
         "\nfailures (time limit exceeded):\n    tests::t\n"
         "\ntest result: FAILED. 0 passed; 2 failed; 0 ignored; 0 measured; 0 filtered out; finished in 1.23s\n\n",
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        PrettyRun run(true);
        run.state.show_output = row.show_output;
        for (const auto& [name, verdict] : row.results) {
            // Ignored tests have no output; the others print a line each.
            std::string output = verdict.kind == TestVerdict::Kind::Ignored ? "" : "out of " + std::string(name) + "\n";
            run.send(TestFinished{finished(named(name), verdict, output)});
        }
        // Marks where the result lines end, so that only what on_run_finish writes is compared
        // with the row.
        std::size_t lines_end = run.log->bytes.size();
        auto answer = run.finish();
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, row.succeeded);
        EXPECT_EQ(run.log->bytes.substr(lines_end), row.expected);
    }
}

// The filtered count is sent before the run starts, shows up only in the summary, and is not part
// of the 2 announced tests. The captured "hidden" is not printed because show_output is off, and 7
// ms is rounded up to 0.01s.
TEST(PrettyReport, WholeRunOnOneThread) {
    PrettyRun run(false);
    run.send(FilteredOut{2});
    run.send(RunStart{2, std::nullopt});
    for (const char* name : {"tests::one", "tests::two"}) {
        run.send(TestStarted{named(name)});
        run.send(TestFinished{finished(named(name), TestVerdict::passed(), "hidden")});
    }
    auto answer = run.finish(7ms);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(*answer);
    EXPECT_EQ(run.log->bytes,
              "\nrunning 2 tests\n"
              "test tests::one ... ok\n"
              "test tests::two ... ok\n"
              "\ntest result: ok. 2 passed; 0 failed; 0 ignored; 0 measured; 2 filtered out; finished in 0.01s\n\n");
}

TEST(PrettyReport, SummaryVerdictIsColored) {
    struct Row {
        TestVerdict verdict;
        std::string summary_start;
    };
    const Row rows[] = {{TestVerdict::passed(), "\ntest result: <green>ok</>. 1 passed; 0 failed;"},
                        {TestVerdict::failed(), "\ntest result: <red>FAILED</>. 0 passed; 1 failed;"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.summary_start);
        PrettyRun run(true, std::nullopt, true, true);
        run.send(TestFinished{finished(named("tests::a"), row.verdict)});
        ASSERT_TRUE(run.finish());
        // Searches for the start of the summary only, as the sections before it differ between a
        // pass and a failure.
        EXPECT_NE(run.log->bytes.find(row.summary_start), std::string::npos) << run.log->bytes;
    }
}

// Success means that nothing failed, not that something passed, so an empty run answers true and
// still prints both its opening line and its summary.
TEST(PrettyReport, ZeroTestsSucceed) {
    PrettyRun run(true);
    run.send(FilteredOut{0});
    run.send(RunStart{0, std::nullopt});
    auto answer = run.finish(0ns);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(*answer);
    EXPECT_EQ(run.log->bytes,
              "\nrunning 0 tests\n"
              "\ntest result: ok. 0 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.00s\n\n");
}

// The blank line separates the listed names from the totals, so it is left out when nothing was
// listed. The totals come from the counts passed in at the end.
TEST(PrettyReport, ListingWritesLinesAndTotals) {
    struct Row {
        const char* label;
        std::vector<std::pair<const char*, const char*>> listed;
        ListingCounts counts;
        std::string expected;
    };
    const Row rows[] = {
        {"nothing", {}, {0, 0, 0}, "0 tests, 0 benchmarks\n"},
        {"one test", {{"tests::a", "test"}}, {1, 0, 0}, "tests::a: test\n\n1 test, 0 benchmarks\n"},
        {"one benchmark", {{"bench::b", "benchmark"}}, {0, 1, 0}, "bench::b: benchmark\n\n0 tests, 1 benchmark\n"},
        {"three tests",
         {{"tests::a", "test"}, {"tests::b", "test"}, {"tests::c", "test"}},
         {3, 0, 2},
         "tests::a: test\ntests::b: test\ntests::c: test\n\n3 tests, 0 benchmarks\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        auto log = std::make_shared<SinkLog>();
        // Colors are wanted and the sink counts as a terminal, yet no row expects a color tag: a
        // listing is plain in any case.
        PrettyReport report(recording_output(log, true), true, 0, true, std::nullopt);
        ASSERT_TRUE(report.on_discovery_start());
        for (const auto& [name, kind] : row.listed) ASSERT_TRUE(report.on_test_discovered(named(name), kind));
        ASSERT_TRUE(report.on_discovery_finish(row.counts));
        EXPECT_EQ(log->bytes, row.expected);
    }
}

TEST(PrettyReport, MergedDocTimesLine) {
    auto log = std::make_shared<SinkLog>();
    PrettyReport report(recording_output(log), false, 0, true, std::nullopt);
    ASSERT_TRUE(report.on_merged_doc_times(12.345, 3.0));
    EXPECT_EQ(log->bytes, "all doctests ran in 12.35s; merged doctests compilation took 3.00s\n");
}

// Drives one run with a pass, a failure and a time-limit failure through
// `report` and returns its answer or the first error.
std::expected<bool, IoError> drive_failing_run(ReportFormatter& report) {
    ReportState state;
    // Makes the finish write the successes as well, so the run passes through all three kinds of
    // section and more writes can be made to fail.
    state.show_output = true;
    std::vector<RunEvent> events;
    TestDescriptor a = named("tests::a"), b = named("tests::b"), c = named("tests::c");
    events.emplace_back(FilteredOut{1});
    events.emplace_back(RunStart{3, 5});
    events.emplace_back(TestStarted{a});
    events.emplace_back(TestFinished{finished(a, TestVerdict::passed(), "a out\n")});
    events.emplace_back(TestStarted{b});
    events.emplace_back(TestFinished{finished(b, TestVerdict::failed(), "b out\n")});
    events.emplace_back(TestStarted{c});
    events.emplace_back(TestFinished{finished(c, TestVerdict::time_limit_exceeded(), "", ExecTime{1s})});
    // Stops at the first event that fails, and then on_run_finish is not called either. An error
    // that arises in the finish itself is handed on by the last line.
    for (RunEvent& event : events)
        if (auto r = report_event(std::move(event), state, report); !r) return std::unexpected(r.error());
    // A fixed time keeps the text identical from run to run, which the prefix comparison with the
    // clean run depends on.
    state.exec_time = 1s;
    return report.on_run_finish(state);
}

// Lets every single write fail in turn. The clean run supplies the number of writes, and each
// later run fails at one of them, so the result lines, the sections and the summary are all
// covered without listing their writes here.
TEST(ConsoleReport, FirstWriteErrorEndsTheRunAndNothingFollows) {
    struct Format {
        const char* name;
        std::function<std::unique_ptr<ReportFormatter>(ReportOutput)> make;
    };
    TimeOptions times;
    const Format formats[] = {
        {"pretty one thread",
         [&](ReportOutput o) { return std::make_unique<PrettyReport>(std::move(o), true, 0, false, times); }},
        {"pretty several threads",
         [&](ReportOutput o) { return std::make_unique<PrettyReport>(std::move(o), true, 0, true, times); }},
        {"terse", [](ReportOutput o) { return std::make_unique<TerseReport>(std::move(o), true, 0, false); }},
    };
    for (const Format& format : formats) {
        SCOPED_TRACE(format.name);
        // A clean run first, to learn how many writes it takes.
        auto clean_log = std::make_shared<SinkLog>();
        auto clean = format.make(testing::recording_output(clean_log, true));
        auto clean_answer = drive_failing_run(*clean);
        ASSERT_TRUE(clean_answer);
        EXPECT_FALSE(*clean_answer);
        const std::size_t total = clean_log->attempts;
        // Guards the loop below: with hardly any writes it would pass while testing next to
        // nothing.
        ASSERT_GT(total, 5u);
        for (std::size_t fail_at = 1; fail_at <= total; ++fail_at) {
            SCOPED_TRACE("failing write " + std::to_string(fail_at));
            auto log = std::make_shared<SinkLog>();
            auto report = format.make(testing::recording_output(log, true, fail_at));
            auto answer = drive_failing_run(*report);
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error(), IoError{EPIPE});
            // The number of attempts equals the number of the failing write, so the report neither
            // gave up earlier nor tried again.
            EXPECT_EQ(log->attempts, fail_at);
            EXPECT_EQ(log->attempts_after_failure, 0u);
            // What was written before the error must be the beginning of the clean output, with
            // nothing left out or reordered.
            EXPECT_TRUE(clean_log->bytes.starts_with(log->bytes));
        }
    }
}

TEST(MakeReport, BuildsTheFormatThatWasAskedFor) {
    struct Row {
        ReportFormat format;
        // A dynamic_cast of a pointer gives null for another type, so a wrong format shows up as a
        // failed check and not as an exception.
        std::function<bool(ReportFormatter*)> is_expected_type;
    };
    const Row rows[] = {
        {ReportFormat::Pretty, [](ReportFormatter* f) { return dynamic_cast<PrettyReport*>(f) != nullptr; }},
        {ReportFormat::Terse, [](ReportFormatter* f) { return dynamic_cast<TerseReport*>(f) != nullptr; }},
        {ReportFormat::Json, [](ReportFormatter* f) { return dynamic_cast<JsonReport*>(f) != nullptr; }},
        {ReportFormat::Junit, [](ReportFormatter* f) { return dynamic_cast<JunitReport*>(f) != nullptr; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.format));
        RunOptions options;
        options.format = row.format;
        options.thread_count = 1;
        auto log = std::make_shared<SinkLog>();
        auto report = make_report(options, 0, recording_output(log));
        ASSERT_NE(report, nullptr);
        EXPECT_TRUE(row.is_expected_type(report.get()));
        EXPECT_EQ(log->attempts, 0u);  // building writes nothing
    }
}

// Points standard output at a pseudo-terminal or a pipe for one scope, so
// the auto color rule sees a known kind of stream.
class ScopedStdout {
public:
    enum class Kind { Terminal, Pipe };
    // Keeps a copy of descriptor 1 before replacing it. If no terminal or pipe could be made,
    // descriptor 1 is left as it was and ok() is false, so callers have to check that first.
    explicit ScopedStdout(Kind kind) {
        saved_ = ::dup(1);
        if (kind == Kind::Terminal) {
            // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test
            // process.
            master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
            // The other end can be opened only after grantpt and unlockpt have both succeeded, so
            // the order of these calls matters.
            if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0)
                target_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
        } else {
            int fds[2];
            if (::pipe(fds) == 0) {
                // The read end stays open for the whole scope; without a reader, a write to
                // standard output would raise SIGPIPE.
                master_ = fds[0];
                target_ = fds[1];
            }
        }
        if (target_ >= 0) ::dup2(target_, 1);
    }
    // Puts the old standard output back first and closes the descriptors afterwards. Those that
    // were never opened are still -1 and are skipped.
    ~ScopedStdout() {
        ::dup2(saved_, 1);
        for (int fd : {saved_, target_, master_})
            if (fd >= 0) ::close(fd);
    }
    bool ok() const { return target_ >= 0; }

private:
    int saved_ = -1;
    // The controlling side of the terminal, or the read end of the pipe. Nothing is read from it;
    // it is held so that the other end stays usable.
    int master_ = -1;
    // The end that descriptor 1 is made a copy of, and the one that decides whether standard
    // output looks like a terminal.
    int target_ = -1;
};

TEST(MakeReport, ColorChoiceAndThreadCountShapeThePrettyReport) {
    using Kind = ScopedStdout::Kind;
    struct Row {
        const char* label;
        ColorChoice color;
        bool no_capture;
        Kind stdout_kind;
        std::size_t threads;
        bool colored;
        bool label_at_start;
    };
    // Always and Never settle the color by themselves. Auto asks for both a terminal on standard
    // output and captured test output, so the terminal row without capture is plain. Whether the
    // label appears at the start depends on the thread count alone.
    const Row rows[] = {
        {"always, one thread", ColorChoice::Always, false, Kind::Pipe, 1, true, true},
        {"always without capture", ColorChoice::Always, true, Kind::Pipe, 2, true, false},
        {"never on a terminal", ColorChoice::Never, false, Kind::Terminal, 1, false, true},
        {"auto on a terminal", ColorChoice::Auto, false, Kind::Terminal, 4, true, false},
        {"auto on a terminal without capture", ColorChoice::Auto, true, Kind::Terminal, 4, false, false},
        {"auto on a pipe", ColorChoice::Auto, false, Kind::Pipe, 1, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        RunOptions options;
        options.color = row.color;
        options.no_capture = row.no_capture;
        options.thread_count = row.threads;
        auto log = std::make_shared<SinkLog>();
        std::unique_ptr<ReportFormatter> report;
        {
            // Standard output is replaced only while the report is built, since the color choice
            // is made there. The block ends before the events are sent, and the destructor
            // restores the stream even if the assertion leaves the test early.
            ScopedStdout stdout_as(row.stdout_kind);
            ASSERT_TRUE(stdout_as.ok());
            // The recording sink counts as a terminal in every row, so missing colors can only
            // come from the choice make_report made.
            report = make_report(options, 0, recording_output(log, true));
        }
        ReportState state;
        TestDescriptor a = named("tests::a");
        ASSERT_TRUE(report_event(TestStarted{a}, state, *report));
        EXPECT_EQ(log->bytes, row.label_at_start ? "test tests::a ... " : "");
        // Whichever event wrote the label, the finished line is the same apart from color.
        ASSERT_TRUE(report_event(TestFinished{finished(a, TestVerdict::passed())}, state, *report));
        EXPECT_EQ(log->bytes, std::string("test tests::a ... ") + (row.colored ? "<green>ok</>" : "ok") + "\n");
    }
}

// The same result with a measured 3 ms goes to both formats. Pretty adds the time because options
// are present, while terse writes its single dot and ignores them.
TEST(MakeReport, TimeOptionsReachOnlyThePrettyFormat) {
    for (ReportFormat format : {ReportFormat::Pretty, ReportFormat::Terse}) {
        SCOPED_TRACE(static_cast<int>(format));
        RunOptions options;
        options.format = format;
        options.thread_count = 2;
        options.time_options = TimeOptions{};
        auto log = std::make_shared<SinkLog>();
        auto report = make_report(options, 0, recording_output(log));
        ReportState state;
        ASSERT_TRUE(report_event(TestFinished{finished(named("tests::a"), TestVerdict::passed(), "", ExecTime{3ms})},
                                 state, *report));
        EXPECT_EQ(log->bytes, format == ReportFormat::Pretty ? "test tests::a ... ok <0.003s>\n" : ".");
    }
}

// Bodies for console runs through the real runner.
void passing_body() {}
// Fails by raising a payload, and the verdict carries no message from it: the log line is plain
// "failed tests::fails", without the text.
void failing_body() { raise_failure(Payload::of_static("deliberate")); }

TEST(ConsoleRun, LogFileIsCreatedBeforeAnyOutputAndTruncated) {
    TempPath log_path("run_log");
    {
        std::ofstream old(log_path.path());
        old << "stale content that must go\n";
    }
    TestCase tests[] = {{named("tests::fails"), &failing_body}, {named("tests::passes"), &passing_body}};
    RunOptions options;
    // One thread keeps the results in the order of the table, which the expected log and report
    // text rely on, and makes each label open at the start.
    options.thread_count = 1;
    options.log_file = log_path.path();
    auto log = std::make_shared<SinkLog>();
    auto answer = run_tests_console(options, tests, recording_output(log));
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);
    EXPECT_EQ(log_path.contents(), "failed tests::fails\nok tests::passes\n");
    // Only the beginning and the summary are compared, because the real runner measures the
    // elapsed time and it differs from run to run.
    EXPECT_TRUE(
        log->bytes.starts_with("\nrunning 2 tests\ntest tests::fails ... FAILED\n"
                               "test tests::passes ... ok\n\nfailures:\n"))
        << log->bytes;
    EXPECT_NE(log->bytes.find("\ntest result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured; "
                              "0 filtered out; finished in "),
              std::string::npos)
        << log->bytes;
}

TEST(ConsoleRun, LogFilePermissionsFollowTheUmask) {
    struct Row {
        mode_t umask_bits;
        mode_t expected_mode;
    };
    // The file is requested with mode 0666 and the umask takes bits away: 022 leaves 0644, 0
    // leaves all of 0666, and 077 leaves 0600.
    const Row rows[] = {{022, 0644}, {0, 0666}, {077, 0600}};
    TestCase tests[] = {{named("tests::passes"), &passing_body}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.umask_bits);
        // The mode is applied only when a file is created, so every row needs a path where none
        // exists; this object removes the file before and after.
        TempPath log_path("mode");
        // The umask belongs to the whole process. It is put back right after the run and before
        // any assertion, so a failed check cannot leave it changed for later tests.
        mode_t previous = ::umask(row.umask_bits);
        RunOptions options;
        options.thread_count = 1;
        options.log_file = log_path.path();
        auto log = std::make_shared<SinkLog>();
        auto answer = run_tests_console(options, tests, recording_output(log));
        ::umask(previous);
        ASSERT_TRUE(answer);
        EXPECT_TRUE(*answer);
        struct stat info {};
        ASSERT_EQ(::stat(log_path.path().c_str(), &info), 0);
        // Drops the file type bits that st_mode also holds, leaving just the permissions.
        EXPECT_EQ(info.st_mode & 0777, row.expected_mode);
    }
}

TEST(ConsoleRun, UncreatableLogFileEndsTheRunBeforeAnyOutput) {
    TestCase tests[] = {{named("tests::passes"), &passing_body}};
    RunOptions options;
    options.thread_count = 1;
    // The parent directory is missing, so creating the file fails with ENOENT. No write is
    // attempted, which shows that the log file is opened before even the opening line is printed.
    options.log_file = std::string(::testing::TempDir()) + "no_such_directory_here/log.txt";
    auto log = std::make_shared<SinkLog>();
    auto answer = run_tests_console(options, tests, recording_output(log));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), IoError{ENOENT});
    EXPECT_EQ(log->attempts, 0u);
}

TEST(ConsoleRun, ClosedStandardOutputFailsBeforeTheLogFileTakesItsPlace) {
    TempPath log_path("closed_stdout");
    TestCase tests[] = {{named("tests::passes"), &passing_body}};
    RunOptions options;
    options.thread_count = 1;
    options.log_file = log_path.path();
    // Empties the stdio buffer while descriptor 1 is still open, so text already waiting there is
    // not lost or sent elsewhere.
    std::fflush(stdout);
    // Without this copy the real standard output could not be restored. The assertions wait until
    // that has happened, because the test framework prints its failures there.
    const int saved = ::dup(1);
    ASSERT_GE(saved, 0);
    ::close(1);
    // No output is passed in, so the report would go to standard output itself, and the closed
    // descriptor is reported as EBADF.
    auto answer = run_tests_console(options, tests);
    ::dup2(saved, 1);
    ::close(saved);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), IoError{EBADF});
    // Had the log file been opened, it would have become descriptor 1 and
    // taken the report.
    EXPECT_EQ(::access(log_path.path().c_str(), F_OK), -1);
}

TEST(ConsoleRun, OutputErrorStopsTheRunWithThatError) {
    TestCase tests[] = {{named("tests::a"), &passing_body}, {named("tests::b"), &passing_body}};
    RunOptions options;
    options.thread_count = 1;
    auto log = std::make_shared<SinkLog>();
    // The second write is the first test's label.
    auto answer = run_tests_console(options, tests, recording_output(log, false, 2));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), IoError{EPIPE});
    // The failing write leaves nothing behind, so only the opening line is recorded. Neither the
    // second test nor a summary was attempted after it.
    EXPECT_EQ(log->bytes, "\nrunning 2 tests\n");
    EXPECT_EQ(log->attempts_after_failure, 0u);
}

}  // namespace
}  // namespace ryn::runner
