#include "runner/report/junit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "runner/report/machine_text.hpp"
#include "tests/e2e/support/expected_output.hpp"
#include "tests/e2e/support/machine_check.hpp"
#include "tests/unit/report/report_sinks.hpp"

namespace ryn::runner {
namespace {

using namespace std::chrono_literals;
using ryn::e2e::junit_closing;
using ryn::e2e::junit_declaration;
using ryn::e2e::junit_suite_start;
using ryn::e2e::machine::junit_schema_errors;

// A report over a recording output that claims to be a terminal: the
// document must carry no color anyway.
struct Harness {
    // Must stay declared before the report: members are initialized in declaration order, and the
    // report's output is built from this log.
    std::shared_ptr<testing::SinkLog> recording = std::make_shared<testing::SinkLog>();
    JunitReport report{testing::recording_output(recording, /*terminal=*/true)};
};

using testing::unit_test;

// A finished test as the console run hands it over, with the state update
// that follows the report's on_result.
struct Result {
    // An aggregate whose last two fields have defaults, so a row can stop after the verdict when
    // it has no time or output.
    TestDescriptor test;
    TestVerdict verdict;
    std::optional<ExecTime> exec_time{};
    std::string output{};
};

// Drives one complete run and returns the first error met, or else what on_run_finish returns:
// true when no test failed. An error in the middle skips the remaining tests and the finish.
std::expected<bool, IoError> run(JunitReport& report, const std::vector<Result>& results, bool show_output = false,
                                 std::uint64_t filtered_out = 0) {
    ReportState state;
    // Display settings and the total are set before the first event; the per-verdict counters grow
    // as results arrive.
    state.show_output = show_output;
    state.filtered_out = filtered_out;
    state.total = results.size();
    if (auto started = report.on_run_start(results.size(), std::nullopt); !started) {
        return std::unexpected(started.error());
    }
    for (const Result& r : results) {
        if (auto s = report.on_test_start(r.test); !s) return std::unexpected(s.error());
        if (auto s = report.on_result(r.test, r.verdict, r.exec_time, r.output, state); !s) {
            return std::unexpected(s.error());
        }
        // Failures are asked for first through is_failure(), which covers several kinds of
        // verdict; whatever is neither a failure nor ignored counts as passed.
        if (r.verdict.is_failure()) {
            ++state.failed;
        } else if (r.verdict.kind == TestVerdict::Kind::Ignored) {
            ++state.ignored;
        } else {
            ++state.passed;
        }
    }
    // Set before the finish. The value does not show in the expected text: an empty run with 5 ms
    // here and one with 1 ms further down are compared with the same suite tag.
    state.exec_time = 5ms;
    return report.on_run_finish(state);
}

// The document is one line, ends with its only line feed, and validates.
void expect_valid_single_line(const std::string& document) {
    // Since the closing line feed is the only one permitted, line feeds inside messages and output
    // must appear as &#xA; in the document.
    EXPECT_EQ(std::count(document.begin(), document.end(), '\n'), 1) << document;
    EXPECT_TRUE(document.ends_with("\n")) << document;
    EXPECT_EQ(junit_schema_errors(document), std::nullopt) << document;
}

TEST(JunitReport, WritesAnEmptyRunAsACompleteDocument) {
    Harness h;
    auto finished = run(h.report, {});
    ASSERT_TRUE(finished);
    EXPECT_TRUE(*finished);
    // The arguments of junit_suite_start are the failed, total and ignored counts, in that order.
    EXPECT_EQ(h.recording->bytes,
              std::string(junit_declaration) + junit_suite_start(0, 0, 0) + std::string(junit_closing));
    expect_valid_single_line(h.recording->bytes);
}

TEST(JunitReport, WritesTheDeclarationAtStartAndTheRestAtFinish) {
    Harness h;
    ReportState state;
    // The second argument holds a value here, while run() passes none; the declaration is the same
    // either way.
    ASSERT_TRUE(h.report.on_run_start(1, 7));
    EXPECT_EQ(h.recording->pieces, std::vector<std::string>{std::string(junit_declaration)});

    // Starting, timing out and finishing a test write nothing: the suite tag
    // needs the final counts, so the body waits for the end of the run.
    const TestDescriptor test = unit_test("tests::framing_marks_final_packet");
    ASSERT_TRUE(h.report.on_test_start(test));
    ASSERT_TRUE(h.report.on_timeout(test));
    ASSERT_TRUE(h.report.on_result(test, TestVerdict::passed(), std::nullopt, "", state));
    // Each successful write adds one piece, so a count still at one proves that the three calls
    // above wrote nothing.
    EXPECT_EQ(h.recording->pieces.size(), 1u);

    state.total = 1;
    state.passed = 1;
    state.exec_time = 1ms;
    ASSERT_TRUE(h.report.on_run_finish(state));
    ASSERT_EQ(h.recording->pieces.size(), 2u);
    EXPECT_EQ(h.recording->pieces[1],
              junit_suite_start(0, 1, 0) +
                  "<testcase classname=\"tests\" name=\"framing_marks_final_packet\" time=\"0\"/>" +
                  std::string(junit_closing));
    expect_valid_single_line(h.recording->bytes);
}

TEST(JunitReport, ShapesEachTestcaseByVerdict) {
    TestDescriptor ignored = unit_test("tests::skipped");
    ignored.ignored = true;
    ignored.ignore_message = "not here";
    struct Row {
        const char* what;
        Result result;
        bool show_output;
        std::string testcase;  // empty: no element
    };
    const Row rows[] = {
        {"passed",
         {unit_test("tests::a"), TestVerdict::passed()},
         false,
         "<testcase classname=\"tests\" name=\"a\" time=\"0\"/>"},
        {"passed with output, not shown",
         {unit_test("tests::a"), TestVerdict::passed(), std::nullopt, "hi\n"},
         false,
         "<testcase classname=\"tests\" name=\"a\" time=\"0\"/>"},
        {"passed with output, shown",
         {unit_test("tests::a"), TestVerdict::passed(), std::nullopt, "hi\n"},
         true,
         "<testcase classname=\"tests\" name=\"a\" time=\"0\"><system-out><![CDATA[hi]]>&#xA;<![CDATA[]]>"
         "</system-out></testcase>"},
        {"passed without output, shown",
         {unit_test("tests::a"), TestVerdict::passed()},
         true,
         "<testcase classname=\"tests\" name=\"a\" time=\"0\"/>"},
        {"passed with times",
         {unit_test("tests::a"), TestVerdict::passed(), ExecTime{1500ms}},
         false,
         "<testcase classname=\"tests\" name=\"a\" time=\"1.5\"/>"},
        {"failed",
         {unit_test("tests::b"), TestVerdict::failed(), ExecTime{2ms}},
         false,
         "<testcase classname=\"tests\" name=\"b\" time=\"0.002\"><failure type=\"assert\"/></testcase>"},
        {"failed with output",
         {unit_test("tests::b"), TestVerdict::failed(), std::nullopt, "hello\n"},
         false,
         "<testcase classname=\"tests\" name=\"b\" time=\"0\"><failure type=\"assert\"/>"
         "<system-out><![CDATA[hello]]>&#xA;<![CDATA[]]></system-out></testcase>"},
        {"failed with a message holding a quote and a line feed",
         {unit_test("tests::c"), TestVerdict::failed_with("expected \"x\"\ngot <y> & z")},
         false,
         "<testcase classname=\"tests\" name=\"c\" time=\"0\"><failure message=\"expected &#x22;x&#x22;&#xA;got "
         "&#x3C;y> &#x26; z\" type=\"assert\"/></testcase>"},
        {"failed with a message and output",
         {unit_test("tests::c"), TestVerdict::failed_with("m"), std::nullopt, "a\n\nb"},
         false,
         "<testcase classname=\"tests\" name=\"c\" time=\"0\"><failure message=\"m\" type=\"assert\"/>"
         "<system-out><![CDATA[a]]>&#xA;&#xA;<![CDATA[b]]></system-out></testcase>"},
        {"time limit exceeded with output",
         {unit_test("tests::d"), TestVerdict::time_limit_exceeded(), ExecTime{1s}, "slow\n"},
         true,
         "<testcase classname=\"tests\" name=\"d\" time=\"1\"><failure type=\"timeout\"/></testcase>"},
        {"ignored", {ignored, TestVerdict::ignored()}, true, ""},
        // A test that ran and skipped itself keeps its reason and output.
        {"skipped at run time, with output",
         {unit_test("tests::s"), TestVerdict::skipped_for("no \"board\"\n<here> & now"), std::nullopt, "looked\n"},
         false,
         "<testcase classname=\"tests\" name=\"s\" time=\"0\"><skipped message=\"no &#x22;board&#x22;&#xA;&#x3C;here> "
         "&#x26; now\"/><system-out><![CDATA[looked]]>&#xA;<![CDATA[]]></system-out></testcase>"},
        {"skipped at run time without a reason",
         {unit_test("tests::s"), TestVerdict::skipped_for("")},
         true,
         "<testcase classname=\"tests\" name=\"s\" time=\"0\"><skipped/></testcase>"},
        {"no module path",
         {unit_test("standalone"), TestVerdict::passed()},
         false,
         "<testcase classname=\"ryn_driver\" name=\"standalone\" time=\"0\"/>"},
        {"nested module path",
         {unit_test("a::b::c"), TestVerdict::passed()},
         false,
         "<testcase classname=\"a::b\" name=\"c\" time=\"0\"/>"},
        {"empty module part",
         {unit_test("a::::b"), TestVerdict::passed()},
         false,
         "<testcase classname=\"a::\" name=\"b\" time=\"0\"/>"},
        {"names needing escapes",
         {unit_test("m<&\">::n\"&<"), TestVerdict::passed()},
         false,
         "<testcase classname=\"m&#x3C;&#x26;&#x22;>\" name=\"n&#x22;&#x26;&#x3C;\" time=\"0\"/>"},
        {"output with CDATA end and processing instruction",
         {unit_test("tests::e"), TestVerdict::failed(), std::nullopt, "]]><?x"},
         false,
         "<testcase classname=\"tests\" name=\"e\" time=\"0\"><failure type=\"assert\"/>"
         "<system-out><![CDATA[]]]]><![CDATA[><]]><![CDATA[?x]]></system-out></testcase>"},
        // An escape sequence from colored test output would otherwise make the
        // whole document unreadable.
        {"output with terminal escapes and bad bytes",
         {unit_test("tests::f"), TestVerdict::failed(), std::nullopt, "\x1b[31mred\x1b[0m \xFF"},
         false,
         "<testcase classname=\"tests\" name=\"f\" time=\"0\"><failure type=\"assert\"/>"
         "<system-out><![CDATA[\xEF\xBF\xBD[31mred\xEF\xBF\xBD[0m \xEF\xBF\xBD]]></system-out></testcase>"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Harness h;
        auto finished = run(h.report, {row.result}, row.show_output);
        ASSERT_TRUE(finished);
        const bool failed = row.result.verdict.is_failure();
        const bool skipped = row.result.verdict.kind == TestVerdict::Kind::Ignored;
        EXPECT_EQ(*finished, !failed);
        EXPECT_EQ(h.recording->bytes, std::string(junit_declaration) + junit_suite_start(failed, 1, skipped) +
                                          row.testcase + std::string(junit_closing));
        expect_valid_single_line(h.recording->bytes);
    }
}

TEST(JunitReport, WritesAMixedRunInArrivalOrder) {
    TestDescriptor ignored = unit_test("tests::later");
    ignored.ignored = true;
    Harness h;
    // Two tests are given as filtered out, yet the suite counts below come to 1 failed, 3 in total
    // and 1 ignored, so the filtered ones are not part of them. The ignored test is counted but
    // gets no element, and "quiet" is dropped because a passed test's output is not shown here.
    auto finished = run(h.report,
                        {
                            {unit_test("tests::second"), TestVerdict::failed(), std::nullopt, "boom\n"},
                            {ignored, TestVerdict::ignored()},
                            {unit_test("tests::first"), TestVerdict::passed(), std::nullopt, "quiet"},
                        },
                        false, 2);
    ASSERT_TRUE(finished);
    EXPECT_FALSE(*finished);
    EXPECT_EQ(h.recording->bytes,
              std::string(junit_declaration) + junit_suite_start(1, 3, 1) +
                  "<testcase classname=\"tests\" name=\"second\" time=\"0\"><failure type=\"assert\"/>"
                  "<system-out><![CDATA[boom]]>&#xA;<![CDATA[]]></system-out></testcase>"
                  "<testcase classname=\"tests\" name=\"first\" time=\"0\"/>" +
                  std::string(junit_closing));
    expect_valid_single_line(h.recording->bytes);
}

TEST(JunitReport, KeepsEntriesUntilTheRunFinishes) {
    Harness h;
    ReportState state;
    ASSERT_TRUE(h.report.on_run_start(2, std::nullopt));
    TestDescriptor ignored = unit_test("tests::ignored");
    ignored.ignored = true;
    // No on_test_start comes before this: on_result alone is enough to create an entry.
    ASSERT_TRUE(h.report.on_result(unit_test("tests::a"), TestVerdict::failed_with("why"), ExecTime{3ms}, "out",
                                   state));
    ASSERT_TRUE(h.report.on_result(ignored, TestVerdict::ignored(), std::nullopt, "", state));

    ASSERT_EQ(h.report.entries().size(), 2u);
    // Refers into the report's own storage, which on_run_finish empties below, so it must not be
    // used after that call.
    const JunitEntry& first = h.report.entries()[0];
    EXPECT_EQ(first.descriptor.name, "tests::a");
    EXPECT_EQ(first.verdict.kind, TestVerdict::Kind::FailedWithMessage);
    EXPECT_EQ(first.verdict.message, "why");
    EXPECT_EQ(first.duration, 3ms);
    EXPECT_EQ(first.captured_output, "out");
    // Ignored tests are kept as entries too; they are left out only when the document is written.
    EXPECT_EQ(h.report.entries()[1].verdict.kind, TestVerdict::Kind::Ignored);
    // No time was passed for this test, and the entry stores zero, which is where time="0" in the
    // documents comes from.
    EXPECT_EQ(h.report.entries()[1].duration, 0ns);

    state.total = 2;
    state.failed = 1;
    state.ignored = 1;
    state.exec_time = 4ms;
    ASSERT_TRUE(h.report.on_run_finish(state));
    // Kept entries would otherwise reappear in the next run's document.
    EXPECT_TRUE(h.report.entries().empty());

    // A second run over the same report starts from nothing.
    ReportState next;
    next.exec_time = 1ms;
    ASSERT_TRUE(h.report.on_run_start(0, std::nullopt));
    ASSERT_TRUE(h.report.on_run_finish(next));
    // The log still holds the first run's pieces, so the last piece is taken to look at the second
    // run's body alone. Zero counts and no testcase show that nothing was carried over.
    EXPECT_EQ(h.recording->pieces.back(), junit_suite_start(0, 0, 0) + std::string(junit_closing));
}

TEST(JunitReport, AHugeDocumentGoesOutInPartsOfTheSameBytes) {
    // Two failed tests of 3 MiB each: the body leaves in more than one write;
    // together they are the document the small forms make, and it validates.
    std::string text;
    for (int i = 0; i < 3 * 16384; ++i) text += "]]> <?x " + std::string(54, 'y') + "\n";
    Harness h;
    auto finished = run(h.report, {{unit_test("tests::a"), TestVerdict::failed(), std::nullopt, text},
                                   {unit_test("tests::b"), TestVerdict::failed_with("why"), std::nullopt, text}});
    ASSERT_TRUE(finished);
    EXPECT_FALSE(*finished);
    EXPECT_GT(h.recording->pieces.size(), 2u);
    const std::string cdata = to_cdata(text);
    const std::string expected =
        std::string(junit_declaration) + junit_suite_start(2, 2, 0) +
        "<testcase classname=\"tests\" name=\"a\" time=\"0\"><failure type=\"assert\"/><system-out>" + cdata +
        "</system-out></testcase>" +
        "<testcase classname=\"tests\" name=\"b\" time=\"0\"><failure message=\"why\" type=\"assert\"/>"
        "<system-out>" +
        cdata + "</system-out></testcase>" + std::string(junit_closing);
    EXPECT_TRUE(h.recording->bytes == expected) << "the parts do not make the document";
    EXPECT_EQ(junit_schema_errors(h.recording->bytes), std::nullopt);
}

TEST(JunitReport, TakesNoPartInListings) {
    Harness h;
    // The listing calls come without on_run_start. They must succeed and write nothing, not even
    // the declaration.
    EXPECT_TRUE(h.report.on_discovery_start());
    EXPECT_TRUE(h.report.on_test_discovered(unit_test("tests::a"), "test"));
    EXPECT_TRUE(h.report.on_discovery_finish(ListingCounts{.tests = 1}));
    EXPECT_TRUE(h.report.on_merged_doc_times(1.0, 2.0));
    EXPECT_TRUE(h.recording->pieces.empty());
}

TEST(JunitReport, ReturnsTheWriteErrorAndLeavesTheDocumentIncomplete) {
    struct Row {
        const char* what;
        std::size_t failing_write;  // 1-based
        // Writes before the failing one stay in the log: none when the declaration fails, and the
        // declaration alone when the body fails.
        std::size_t writes_kept;
    };
    const Row rows[] = {{"declaration", 1, 0}, {"document body", 2, 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Harness h;
        // Set after the report has been built, so the output has to look at the shared log when it
        // writes and not when it is created.
        h.recording->fail_at = row.failing_write;
        // When the declaration fails, run() returns before any result is reported, so no output is
        // ever kept. That is why the check on released entries below is limited to the second row.
        auto finished = run(h.report, {{unit_test("tests::a"), TestVerdict::passed(), std::nullopt, "x"}});
        ASSERT_FALSE(finished);
        EXPECT_EQ(finished.error(), IoError{EPIPE});
        EXPECT_EQ(h.recording->pieces.size(), row.writes_kept);
        // A failed finish still lets go of the kept output.
        if (row.failing_write == 2) {
            EXPECT_TRUE(h.report.entries().empty());
        }
    }
}

}  // namespace
}  // namespace ryn::runner
