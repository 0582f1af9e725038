/*
 * Pins the exact bytes of the terse format, which shows one character per result in rows of 87 and
 * closes each full row with a progress count. Most tests drive a TerseRun: start announces the
 * total, results sends a start and a finish event per character, and finish writes the sections
 * and summary. The events pass through report_event, which shares one ReportState with the report,
 * and a SinkLog collects the output. Tests often note the log's length first, so that they compare
 * only what a later step added.
 */
#include "runner/report/terse.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "report_sinks.hpp"
#include "runner/report/console.hpp"

namespace ryn::runner {
namespace {

using testing::finished;
using testing::named;
using testing::recording_output;
using testing::SinkLog;
using namespace std::chrono_literals;

std::string dots(std::size_t n) { return std::string(n, '.'); }

// A terse report over a recording sink, fed through report_event.
struct TerseRun {
    // Must stay declared before report: members are initialized in declaration order, and the
    // constructor hands this log to the report's sink.
    std::shared_ptr<SinkLog> log = std::make_shared<SinkLog>();
    TerseReport report;
    ReportState state;
    // A deque leaves existing elements in place when it grows at the end. In a vector,
    // reallocation would move short strings, and the views held by earlier descriptors would
    // dangle.
    std::deque<std::string> names;  // descriptors point into these

    explicit TerseRun(bool multi_threaded = true, bool terminal = false, bool use_color = false,
                      std::size_t name_width = 0)
        : report(recording_output(log, terminal), use_color, name_width, multi_threaded) {}

    // A failed ASSERT returns only from this function, so the test is marked failed but its
    // remaining steps still run.
    void send(RunEvent event) { ASSERT_TRUE(report_event(std::move(event), state, report)); }
    void start(std::uint64_t total) {
        send(FilteredOut{0});
        send(RunStart{total, std::nullopt});
    }
    // One result per character: '.' pass, 'i' ignored, 'F' failed,
    // 'M' failed with a message, 'T' time limit exceeded.
    void results(std::string_view verdicts) {
        // Names are numbered by how many exist already, so numbering continues across calls: after
        // results(".") the next test is tests::t1.
        for (char c : verdicts) {
            names.push_back("tests::t" + std::to_string(names.size()));
            TestDescriptor test = named(names.back());
            // Any character not tested for here counts as a time limit, not just 'T'.
            TestVerdict verdict = c == '.'   ? TestVerdict::passed()
                                  : c == 'i' ? TestVerdict::ignored()
                                  : c == 'F' ? TestVerdict::failed()
                                  : c == 'M' ? TestVerdict::failed_with("reason")
                                             : TestVerdict::time_limit_exceeded();
            send(TestStarted{test});
            send(TestFinished{finished(test, verdict)});
        }
    }
    std::expected<bool, IoError> finish() {
        // A fixed 10ms gives every summary the same "finished in 0.01s" ending.
        state.exec_time = 10ms;
        return report.on_run_finish(state);
    }
};

// The leading line feed ends the unfinished row of dots; no blank line separates the two.
const std::string pass_summary_200 =
    "\ntest result: ok. 200 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.01s\n\n";

// Two full rows take 2 * 87 = 174 results, which leaves 26 for a last row that gets no count.
TEST(TerseReport, TwoHundredPassesFillRowsOf87WithProgressCounts) {
    TerseRun run;
    run.start(200);
    run.results(dots(200));
    auto answer = run.finish();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(*answer);
    EXPECT_EQ(run.log->bytes,
              "\nrunning 200 tests\n" + dots(87) + " 87/200\n" + dots(87) + " 174/200\n" + dots(26) + pass_summary_200);
}

// A failure first closes an open row with its count, then writes its own line. In ".FF" the first
// F closes the row with " 1/3", while the second finds no open row and adds no count. After 87
// passes the row is already closed, so nothing is written twice.
TEST(TerseReport, FailureLinesStandOnTheirOwnLines) {
    struct Row {
        const char* label;
        std::string verdicts;
        std::string expected;  // between the run-start line and the summary
    };
    const Row rows[] = {
        {"failure after two passes", "..F.", ".. 2/4\ntests::t2 --- FAILED\n."},
        {"failure first", "F..", "tests::t0 --- FAILED\n.."},
        {"two failures in a row", ".FF", ". 1/3\ntests::t1 --- FAILED\ntests::t2 --- FAILED\n"},
        {"every failing verdict", "FMT", "tests::t0 --- FAILED\ntests::t1 --- FAILED\ntests::t2 --- FAILED\n"},
        {"ignored characters", "i.i", "i.i"},
        {"failure right after a full row", dots(87) + "F.", dots(87) + " 87/89\ntests::t87 --- FAILED\n."},
        {"failure counts toward progress", "F" + dots(87) + ".", "tests::t0 --- FAILED\n" + dots(87) + " 88/89\n."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        TerseRun run;
        run.start(row.verdicts.size());
        std::size_t after_start = run.log->bytes.size();
        run.results(row.verdicts);
        EXPECT_EQ(run.log->bytes.substr(after_start), row.expected);
    }
}

TEST(TerseReport, CharactersAndFailureWordAreColored) {
    TerseRun run(true, true, true);
    run.start(3);
    std::size_t after_start = run.log->bytes.size();
    run.results(".iF");
    // Each character carries its own color and reset, while the progress count and the test name
    // stay plain.
    EXPECT_EQ(run.log->bytes.substr(after_start), "<green>.</><yellow>i</> 2/3\ntests::t2 --- <red>FAILED</>\n");
}

// The warning lands in the middle of a row after 86 characters and adds nothing to the count, so
// the next pass is the 87th and still closes the row with " 87/88".
TEST(TerseReport, TimeoutWarningLeavesTheRowCountsAlone) {
    TerseRun run;
    run.start(88);
    run.results(dots(86));
    run.send(LongRunning{named("tests::slow")});
    run.results("..");
    EXPECT_EQ(run.log->bytes, "\nrunning 88 tests\n" + dots(86) +
                                  "test tests::slow has been running for over 60 seconds\n" + ". 87/88\n.");
}

TEST(TerseReport, FinishWritesSectionsAndSummary) {
    struct Row {
        const char* label;
        bool show_output;
        std::string verdicts;
        std::string expected;  // after the result characters
        bool succeeded;
    };
    // With show_output the successes headings appear even when no test passed. An exceeded time
    // limit counts as failed and makes the answer false, yet its name is missing from the failures
    // list.
    const Row rows[] = {
        {"all passed", false, "..",
         "\ntest result: ok. 2 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.01s\n\n", true},
        {"show output without passes", true, "i",
         "\nsuccesses:\n\nsuccesses:\n"
         "\ntest result: ok. 0 passed; 0 failed; 1 ignored; 0 measured; 0 filtered out; finished in 0.01s\n\n",
         true},
        {"a failure", false, ".F",
         "\nfailures:\n\nfailures:\n    tests::t1\n"
         "\ntest result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.01s\n\n",
         false},
        {"only time limits", false, "T.",
         "\nfailures:\n\nfailures:\n"
         "\ntest result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.01s\n\n",
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        TerseRun run;
        // Part of the shared state rather than a constructor argument, so it is set here before
        // the first event.
        run.state.show_output = row.show_output;
        run.start(row.verdicts.size());
        run.results(row.verdicts);
        std::size_t before_finish = run.log->bytes.size();
        auto answer = run.finish();
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, row.succeeded);
        EXPECT_EQ(run.log->bytes.substr(before_finish), row.expected);
    }
}

TEST(TerseReport, FailureSectionShowsCapturedOutputAndNote) {
    TerseRun run;
    run.start(1);
    TestDescriptor test = named("tests::f");
    // The finish event is sent without a start event, which is enough for the failure line and the
    // section with the captured output.
    run.send(TestFinished{finished(test, TestVerdict::failed_with("expected more"), "printed\n")});
    ASSERT_TRUE(run.finish());
    EXPECT_EQ(run.log->bytes,
              "\nrunning 1 test\ntests::f --- FAILED\n"
              "\nfailures:\n\n---- tests::f stdout ----\nprinted\nnote: expected more\n\nfailures:\n    tests::f\n"
              "\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.01s\n\n");
}

TEST(TerseReport, SingleIgnoredTestWithReasonGetsItsOwnLine) {
    struct Row {
        const char* label;
        std::uint64_t total;
        bool reason;
        std::size_t ignored_results;
        bool line_expected;
    };
    const Row rows[] = {
        {"one test, ignored with reason", 1, true, 1, true},
        {"one test, ignored without reason", 1, false, 1, false},
        {"two tests, one ignored with reason", 2, true, 1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        TerseRun run;
        run.start(row.total);
        TestDescriptor ignored = named("tests::later");
        if (row.reason) ignored.ignore_message = "needs a board";
        run.send(TestFinished{finished(ignored, TestVerdict::ignored())});
        // Completes the announced total of two, so this row differs from the first by the size of
        // the run and not by an unfinished one.
        if (row.total == 2) run.results(".");
        ASSERT_TRUE(run.finish());
        const std::string line = "test: tests::later, ignore_message: needs a board\n\n";
        EXPECT_EQ(run.log->bytes.ends_with("finished in 0.01s\n\n" + line), row.line_expected) << run.log->bytes;
        // Without the extra line, the summary must be the last thing written.
        if (!row.line_expected) {
            EXPECT_TRUE(run.log->bytes.ends_with("finished in 0.01s\n\n"));
        }
    }
}

TEST(TerseReport, TimesAreNeverShown) {
    TerseRun run;
    run.start(1);
    // The five seconds are supplied on purpose: the pass must still come out as a bare dot.
    run.send(TestFinished{finished(named("tests::a"), TestVerdict::passed(), "", ExecTime{5s})});
    EXPECT_EQ(run.log->bytes, "\nrunning 1 test\n.");
}

TEST(TerseReport, BenchmarksWriteTheirLineAndDoNotCount) {
    struct Row {
        const char* label;
        bool multi_threaded;
        std::string expected;
    };
    const Row rows[] = {
        // With one thread the padded label is written when the benchmark starts.
        {"one thread", false, ".test bench_ab  ... bench: 5 ns/iter (+/- 1)\n."},
        {"several threads", true, ".test bench_ab  ... bench: 5 ns/iter (+/- 1)\n."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // The width of 9 pads the 8 characters of "bench_ab" by one space; the separator brings
        // its own, hence two spaces before the dots.
        TerseRun run(row.multi_threaded, false, false, 9);
        run.start(3);
        std::size_t after_start = run.log->bytes.size();
        run.results(".");
        TestDescriptor bench = named("bench_ab");
        bench.pad_name = true;
        run.send(TestStarted{bench});
        // The two samples show up as "5 ns/iter (+/- 1)". Both rows expect the same bytes,
        // whichever event writes the label.
        run.send(TestFinished{finished(bench, TestVerdict{TestVerdict::Kind::Benchmarked, {}, BenchSamples{5, 1}})});
        run.results(".");
        EXPECT_EQ(run.log->bytes.substr(after_start), row.expected);
        // Two characters shown, so a failure now closes the row at 2 of 3.
        run.results("F");
        EXPECT_TRUE(run.log->bytes.ends_with(". 2/3\ntests::t2 --- FAILED\n")) << run.log->bytes;
    }
}

TEST(TerseReport, UnmarkedTestsWriteNoLabelEvenWithOneThread) {
    TerseRun run(false);
    run.send(TestStarted{named("tests::a")});
    // Counting attempts rather than bytes also rules out an empty write.
    EXPECT_EQ(run.log->attempts, 0u);
}

TEST(TerseReport, ListingIsTheNamesAlone) {
    auto log = std::make_shared<SinkLog>();
    TerseReport report(recording_output(log), false, 0, true);
    ASSERT_TRUE(report.on_discovery_start());
    ASSERT_TRUE(report.on_test_discovered(named("tests::a"), "test"));
    ASSERT_TRUE(report.on_test_discovered(named("bench::b"), "benchmark"));
    // The counts passed here leave no trace in the output, so the listing holds one line per name
    // and no total.
    ASSERT_TRUE(report.on_discovery_finish({1, 1, 0}));
    EXPECT_EQ(log->bytes, "tests::a: test\nbench::b: benchmark\n");
}

TEST(TerseReport, RunStartMatchesThePrettyLine) {
    // Runs once without a seed and once with seed 7; only the second may mention shuffling.
    for (std::optional<std::uint64_t> seed : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{7}}) {
        auto log = std::make_shared<SinkLog>();
        TerseReport report(recording_output(log), false, 0, true);
        ASSERT_TRUE(report.on_run_start(1, seed));
        EXPECT_EQ(log->bytes, seed ? "\nrunning 1 test (shuffle seed: 7)\n" : "\nrunning 1 test\n");
    }
}

}  // namespace
}  // namespace ryn::runner
