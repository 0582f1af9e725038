#include "runner/report/json.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "runner/report/machine_text.hpp"
#include "runner/report/text.hpp"
#include "tests/e2e/support/machine_check.hpp"
#include "tests/unit/report/report_sinks.hpp"

namespace ryn::runner {
namespace {

using namespace std::chrono_literals;
using ryn::e2e::machine::boolean;
using ryn::e2e::machine::integer;
using ryn::e2e::machine::JsonMember;
using ryn::e2e::machine::JsonObject;
using ryn::e2e::machine::parse_json_lines;
using ryn::e2e::machine::str;

// A report over a recording output. The output claims to be a terminal, to
// show that the lines never carry color anyway.
struct Harness {
    // Has to stay declared above report: members are initialized in declaration order, and
    // report's initializer reads this pointer. The test keeps its own share so that it can read
    // the log after the report has written to it.
    std::shared_ptr<testing::SinkLog> recording = std::make_shared<testing::SinkLog>();
    JsonReport report{testing::recording_output(recording, /*terminal=*/true)};
};

using testing::unit_test;

// Parses every line with a real JSON parser; the test fails when one does not parse.
std::vector<JsonObject> parsed(const std::string& bytes) {
    // A parse failure is recorded with EXPECT, not ASSERT, because this function returns a value.
    // The caller then gets an empty vector, which is why callers check the size with ASSERT_EQ
    // before they index into the result.
    auto objects = parse_json_lines(bytes);
    EXPECT_TRUE(objects) << objects.error();
    return objects.value_or(std::vector<JsonObject>{});
}

// The three names are shared by the run and listing tests. The expected lines spell them out again
// in full, so a changed name has to be changed there too.
constexpr std::string_view decodes = "tests::decodes_every_ryn21_exception_type";
constexpr std::string_view detects = "tests::detects_reused_host_transfer_storage";
constexpr std::string_view framing = "tests::framing_marks_final_packet";

// Plays a whole passing run: one suite line, a started and a result line for each of three tests,
// and a closing suite line, which makes 1 + 3 * 2 + 1 = 8 writes.
TEST(JsonReport, WritesTheThreeTestRunOneLinePerWrite) {
    Harness h;
    ReportState state;
    ASSERT_TRUE(h.report.on_run_start(3, std::nullopt));
    for (std::string_view name : {decodes, detects, framing}) {
        ASSERT_TRUE(h.report.on_test_start(unit_test(name)));
        ASSERT_TRUE(h.report.on_result(unit_test(name), TestVerdict::passed(), std::nullopt, "", state));
        // The test does the counting here. The closing line shows "passed": 3, which is these
        // three increments and nothing added by on_result.
        ++state.passed;
    }
    state.total = 3;
    // Times are printed in seconds, so 2ms becomes 0.002 in the closing line.
    state.exec_time = 2ms;
    auto finished = h.report.on_run_finish(state);
    ASSERT_TRUE(finished);
    // The outer check says that writing worked; the inner bool says whether the run passed. Here
    // no test failed, so it is true.
    EXPECT_TRUE(*finished);

    // Key order is part of the format and differs by line: started lines put "event" before
    // "name", result lines put "name" before "event". The last element is two adjacent literals
    // joined by the compiler, so a comma between them would turn it into two expected writes.
    const std::vector<std::string> expected = {
        "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 3 }\n",
        "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"tests::decodes_every_ryn21_exception_type\" }\n",
        "{ \"type\": \"test\", \"name\": \"tests::decodes_every_ryn21_exception_type\", \"event\": \"ok\" }\n",
        "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"tests::detects_reused_host_transfer_storage\" }\n",
        "{ \"type\": \"test\", \"name\": \"tests::detects_reused_host_transfer_storage\", \"event\": \"ok\" }\n",
        "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"tests::framing_marks_final_packet\" }\n",
        "{ \"type\": \"test\", \"name\": \"tests::framing_marks_final_packet\", \"event\": \"ok\" }\n",
        "{ \"type\": \"suite\", \"event\": \"ok\", \"passed\": 3, \"failed\": 0, \"ignored\": 0, \"measured\": 0, "
        "\"filtered_out\": 0, \"exec_time\": 0.002 }\n",
    };
    // Each line arrives whole, in one write, so nothing printed by a test
    // without capture can split it.
    EXPECT_EQ(h.recording->pieces, expected);

    const auto objects = parsed(h.recording->bytes);
    // Stops the test before objects[1] and objects[7] are read from a shorter vector.
    ASSERT_EQ(objects.size(), 8u);
    EXPECT_EQ(objects[1],
              (JsonObject{str("type", "test"), str("event", "started"), str("name", std::string(decodes))}));
    // The parser helper keeps a number as its kind and its source text, so this compares the
    // spelling "0.002" and no floating point rounding is involved.
    EXPECT_EQ(objects[7].back(), (JsonMember{"exec_time", "float", "0.002"}));
}

TEST(JsonReport, WritesTheListingLines) {
    Harness h;
    struct Listed {
        std::string_view name;
        std::uint32_t line, end_column;
    };
    // Name, line and end column of each test. The lines run downward (1951, 1933, 1915), so the
    // expected output also shows that the report keeps the order of the calls and does not sort by
    // position.
    const Listed listed[] = {{decodes, 1951, 42}, {detects, 1933, 44}, {framing, 1915, 34}};
    ASSERT_TRUE(h.report.on_discovery_start());
    for (const Listed& l : listed) {
        TestDescriptor d = unit_test(l.name);
        // One value serves as both start and end line, as for a declaration that fits on a single
        // line.
        d.start_line = d.end_line = l.line;
        d.start_column = 8;
        d.end_column = l.end_column;
        ASSERT_TRUE(h.report.on_test_discovered(d, "test"));
    }
    ASSERT_TRUE(h.report.on_discovery_finish(ListingCounts{.tests = 3, .benchmarks = 0, .ignored = 0}));

    const std::vector<std::string> expected = {
        "{ \"type\": \"suite\", \"event\": \"discovery\" }\n",
        "{ \"type\": \"test\", \"event\": \"discovered\", \"name\": \"tests::decodes_every_ryn21_exception_type\", "
        "\"ignore\": false, \"ignore_message\": \"\", \"source_path\": \"crates/ryn-driver/src/lib.cpp\", "
        "\"start_line\": 1951, \"start_col\": 8, \"end_line\": 1951, \"end_col\": 42 }\n",
        "{ \"type\": \"test\", \"event\": \"discovered\", \"name\": \"tests::detects_reused_host_transfer_storage\", "
        "\"ignore\": false, \"ignore_message\": \"\", \"source_path\": \"crates/ryn-driver/src/lib.cpp\", "
        "\"start_line\": 1933, \"start_col\": 8, \"end_line\": 1933, \"end_col\": 44 }\n",
        "{ \"type\": \"test\", \"event\": \"discovered\", \"name\": \"tests::framing_marks_final_packet\", "
        "\"ignore\": false, \"ignore_message\": \"\", \"source_path\": \"crates/ryn-driver/src/lib.cpp\", "
        "\"start_line\": 1915, \"start_col\": 8, \"end_line\": 1915, \"end_col\": 34 }\n",
        "{ \"type\": \"suite\", \"event\": \"completed\", \"tests\": 3, \"benchmarks\": 0, \"total\": 3, \"ignored\": 0 }\n",
    };
    EXPECT_EQ(h.recording->pieces, expected);
    const auto objects = parsed(h.recording->bytes);
    ASSERT_EQ(objects.size(), 5u);
    // Index 3 is the third test, because index 0 holds the suite's discovery line.
    EXPECT_EQ(objects[3],
              (JsonObject{str("type", "test"), str("event", "discovered"), str("name", std::string(framing)),
                          boolean("ignore", false), str("ignore_message", ""),
                          str("source_path", "crates/ryn-driver/src/lib.cpp"), integer("start_line", "1915"),
                          integer("start_col", "8"), integer("end_line", "1915"), integer("end_col", "34")}));
}

// Covers what the plain listing leaves out: an ignored test, a benchmark, and text that needs
// escaping. on_discovery_start is not called, so the output is three lines with no opening suite
// line.
TEST(JsonReport, ListsIgnoredTestsBenchmarksAndEscapedMessages) {
    Harness h;
    TestDescriptor ignored = unit_test("tests::slow");
    ignored.ignored = true;
    // Holds the quote, the line feed and the backslash, each of which must come out as a
    // two-character escape. The non-ASCII letters in the path below must pass through unescaped.
    ignored.ignore_message = "needs \"real\" hardware\n(see lab\\notes)";
    ignored.source_path = "tests/ünïcode/path.cpp";
    ASSERT_TRUE(h.report.on_test_discovered(ignored, "test"));
    ASSERT_TRUE(h.report.on_test_discovered(unit_test("benches::frame"), "benchmark"));
    // The printed total is tests plus benchmarks, 1 + 1 = 2. The ignored test is already among the
    // tests and is not added again.
    ASSERT_TRUE(h.report.on_discovery_finish(ListingCounts{.tests = 1, .benchmarks = 1, .ignored = 1}));

    EXPECT_EQ(h.recording->bytes,
              "{ \"type\": \"test\", \"event\": \"discovered\", \"name\": \"tests::slow\", \"ignore\": true, "
              "\"ignore_message\": \"needs \\\"real\\\" hardware\\n(see lab\\\\notes)\", "
              "\"source_path\": \"tests/ünïcode/path.cpp\", \"start_line\": 0, \"start_col\": 0, "
              "\"end_line\": 0, \"end_col\": 0 }\n"
              "{ \"type\": \"benchmark\", \"event\": \"discovered\", \"name\": \"benches::frame\", \"ignore\": false, "
              "\"ignore_message\": \"\", \"source_path\": \"crates/ryn-driver/src/lib.cpp\", \"start_line\": 0, "
              "\"start_col\": 0, \"end_line\": 0, \"end_col\": 0 }\n"
              "{ \"type\": \"suite\", \"event\": \"completed\", \"tests\": 1, \"benchmarks\": 1, \"total\": 2, "
              "\"ignored\": 1 }\n");
    const auto objects = parsed(h.recording->bytes);
    ASSERT_EQ(objects.size(), 3u);
    // Members keep their written order: type, event, name, ignore, then ignore_message at index 4
    // and source_path at 5. Reading them back must undo the escaping and give the original text.
    EXPECT_EQ(objects[0][4], str("ignore_message", "needs \"real\" hardware\n(see lab\\notes)"));
    EXPECT_EQ(objects[0][5], str("source_path", "tests/ünïcode/path.cpp"));
}

TEST(JsonReport, WritesAnEmptyRun) {
    Harness h;
    ReportState state;
    // A zero duration is written as the integer 0, with no decimal point. A run without tests
    // still counts as passed.
    state.exec_time = 0ns;
    ASSERT_TRUE(h.report.on_run_start(0, std::nullopt));
    auto finished = h.report.on_run_finish(state);
    ASSERT_TRUE(finished);
    EXPECT_TRUE(*finished);
    EXPECT_EQ(h.recording->bytes,
              "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 0 }\n"
              "{ \"type\": \"suite\", \"event\": \"ok\", \"passed\": 0, \"failed\": 0, \"ignored\": 0, "
              "\"measured\": 0, \"filtered_out\": 0, \"exec_time\": 0 }\n");
    EXPECT_EQ(parsed(h.recording->bytes).size(), 2u);
}

// The seed is optional, and only an absent one drops the key. Seed 0 is a real seed and must still
// be printed. The largest 64-bit value guards against a detour through double, which cannot hold
// 18446744073709551615 exactly.
TEST(JsonReport, PutsTheShuffleSeedAfterTheTestCount) {
    struct Row {
        std::uint64_t seed;
        std::string line;
    };
    const Row rows[] = {
        {0, "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 3, \"shuffle_seed\": 0 }\n"},
        {42, "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 3, \"shuffle_seed\": 42 }\n"},
        {UINT64_MAX,
         "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 3, "
         "\"shuffle_seed\": 18446744073709551615 }\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.seed);
        Harness h;
        ASSERT_TRUE(h.report.on_run_start(3, row.seed));
        EXPECT_EQ(h.recording->bytes, row.line);
        const auto objects = parsed(h.recording->bytes);
        ASSERT_EQ(objects.size(), 1u);
        EXPECT_EQ(objects[0].back(), integer("shuffle_seed", std::to_string(row.seed)));
    }
}

TEST(JsonReport, WritesTheTimeoutLine) {
    Harness h;
    ASSERT_TRUE(h.report.on_timeout(unit_test(framing)));
    EXPECT_EQ(h.recording->bytes,
              "{ \"type\": \"test\", \"event\": \"timeout\", \"name\": \"tests::framing_marks_final_packet\" }\n");
    EXPECT_EQ(parsed(h.recording->bytes).size(), 1u);
}

TEST(JsonReport, ShapesResultLinesByVerdict) {
    TestDescriptor plain = unit_test("tests::t");
    // The three ignored variants differ only in the reason: one with text, one never set, one set
    // to an empty string. An unset reason leaves "message" out of the result line, while an empty
    // one is written as "message": "".
    TestDescriptor ignored_with_reason = plain;
    ignored_with_reason.ignored = true;
    ignored_with_reason.ignore_message = "not on \"CI\"";
    TestDescriptor ignored_silently = plain;
    ignored_silently.ignored = true;
    TestDescriptor ignored_with_empty_reason = plain;
    ignored_with_empty_reason.ignored = true;
    ignored_with_empty_reason.ignore_message = "";

    // One on_result call with the line it must produce. A null exec_time means the line has no
    // "exec_time" key. show_output matters for passed tests; the failed rows keep it false and
    // still expect their output under "stdout".
    struct Row {
        const char* what;
        TestDescriptor test;
        TestVerdict verdict;
        std::optional<ExecTime> exec_time;
        std::string output;
        bool show_output;
        std::string line;
        JsonObject members;  // as a JSON parser reads them back
    };
    const std::string prefix = "{ \"type\": \"test\", \"name\": \"tests::t\", ";
    const JsonMember type = str("type", "test"), name = str("name", "tests::t");
    const Row rows[] = {
        {"passed, output not shown",
         plain,
         TestVerdict::passed(),
         std::nullopt,
         "chatter\n",
         false,
         prefix + "\"event\": \"ok\" }\n",
         {type, name, str("event", "ok")}},
        {"passed, output shown",
         plain,
         TestVerdict::passed(),
         std::nullopt,
         "chatter\n",
         true,
         prefix + "\"event\": \"ok\", \"stdout\": \"chatter\\n\" }\n",
         {type, name, str("event", "ok"), str("stdout", "chatter\n")}},
        {"passed, nothing to show",
         plain,
         TestVerdict::passed(),
         std::nullopt,
         "",
         true,
         prefix + "\"event\": \"ok\" }\n",
         {type, name, str("event", "ok")}},
        {"passed with times",
         plain,
         TestVerdict::passed(),
         ExecTime{1s},
         "",
         false,
         prefix + "\"event\": \"ok\", \"exec_time\": 1 }\n",
         {type, name, str("event", "ok"), integer("exec_time", "1")}},
        {"failed with output",
         plain,
         TestVerdict::failed(),
         ExecTime{1500ms},
         "hello\n",
         false,
         prefix + "\"event\": \"failed\", \"exec_time\": 1.5, \"stdout\": \"hello\\n\" }\n",
         {type, name, str("event", "failed"), {"exec_time", "float", "1.5"}, str("stdout", "hello\n")}},
        {"failed silently",
         plain,
         TestVerdict::failed(),
         std::nullopt,
         "",
         false,
         prefix + "\"event\": \"failed\" }\n",
         {type, name, str("event", "failed")}},
        {"failed with a message holding a quote and a line feed",
         plain,
         TestVerdict::failed_with("expected \"x\"\ngot y"),
         std::nullopt,
         "",
         false,
         prefix + "\"event\": \"failed\", \"message\": \"expected \\\"x\\\"\\ngot y\" }\n",
         {type, name, str("event", "failed"), str("message", "expected \"x\"\ngot y")}},
        {"failed with a message and output",
         plain,
         TestVerdict::failed_with("m"),
         std::nullopt,
         "out",
         false,
         prefix + "\"event\": \"failed\", \"stdout\": \"out\", \"message\": \"m\" }\n",
         {type, name, str("event", "failed"), str("stdout", "out"), str("message", "m")}},
        {"time limit exceeded with output",
         plain,
         TestVerdict::time_limit_exceeded(),
         ExecTime{2ms},
         "slow\n",
         false,
         prefix + "\"event\": \"failed\", \"exec_time\": 0.002, \"stdout\": \"slow\\n\", "
                  "\"reason\": \"time limit exceeded\" }\n",
         {type,
          name,
          str("event", "failed"),
          {"exec_time", "float", "0.002"},
          str("stdout", "slow\n"),
          str("reason", "time limit exceeded")}},
        {"ignored with a message",
         ignored_with_reason,
         TestVerdict::ignored(),
         std::nullopt,
         "",
         false,
         prefix + "\"event\": \"ignored\", \"message\": \"not on \\\"CI\\\"\" }\n",
         {type, name, str("event", "ignored"), str("message", "not on \"CI\"")}},
        {"ignored without a message",
         ignored_silently,
         TestVerdict::ignored(),
         std::nullopt,
         "",
         false,
         prefix + "\"event\": \"ignored\" }\n",
         {type, name, str("event", "ignored")}},
        {"ignored with an empty message",
         ignored_with_empty_reason,
         TestVerdict::ignored(),
         std::nullopt,
         "",
         false,
         prefix + "\"event\": \"ignored\", \"message\": \"\" }\n",
         {type, name, str("event", "ignored"), str("message", "")}},
        {"escapes in output",
         plain,
         TestVerdict::failed(),
         std::nullopt,
         "\x1b[31mred\x7f\tcaf\xC3\xA9/",
         false,
         prefix + "\"event\": \"failed\", \"stdout\": \"\\u001b[31mred\\u007f\\tcaf\xC3\xA9/\" }\n",
         {type, name, str("event", "failed"), str("stdout", "\x1b[31mred\x7f\tcaf\xC3\xA9/")}},
        // One bad byte must not make the line unreadable.
        {"invalid UTF-8 in output",
         plain,
         TestVerdict::failed(),
         std::nullopt,
         "a\xFF"
         "b\xE2\x82",
         false,
         prefix + "\"event\": \"failed\", \"stdout\": \"a\xEF\xBF\xBD"
                  "b\xEF\xBF\xBD\" }\n",
         {type, name, str("event", "failed"),
          str("stdout",
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD")}},
    };
    std::string all_lines;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh harness for each row keeps the log to that row's writes, so the size check
        // proves that a result is written as one piece.
        Harness h;
        ReportState state;
        state.show_output = row.show_output;
        ASSERT_TRUE(h.report.on_result(row.test, row.verdict, row.exec_time, row.output, state));
        ASSERT_EQ(h.recording->pieces.size(), 1u);
        EXPECT_EQ(h.recording->pieces[0], row.line);
        all_lines += h.recording->bytes;
    }
    // One parser run for all rows; the objects come back in row order.
    const auto objects = parsed(all_lines);
    // Equal sizes make the index pairing below valid, and also show that no row produced an extra
    // or a missing line.
    ASSERT_EQ(objects.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].what);
        EXPECT_EQ(objects[i], rows[i].members);
    }
}

TEST(JsonReport, FinishesAFailedRunWithItsCounts) {
    Harness h;
    ReportState state;
    // The total is 2 + 3 + 1 + 1 = 7; the 4 filtered out tests are not part of it. The closing
    // line prints the separate counts but not the total.
    state.total = 7;
    state.passed = 2;
    state.failed = 3;
    state.ignored = 1;
    state.measured = 1;
    state.filtered_out = 4;
    state.exec_time = 1500ms;
    auto finished = h.report.on_run_finish(state);
    ASSERT_TRUE(finished);
    // The write itself succeeded, so the result holds a value; that value is false because three
    // tests failed. Callers need to tell this apart from a write error.
    EXPECT_FALSE(*finished);
    EXPECT_EQ(h.recording->bytes,
              "{ \"type\": \"suite\", \"event\": \"failed\", \"passed\": 2, \"failed\": 3, \"ignored\": 1, "
              "\"measured\": 1, \"filtered_out\": 4, \"exec_time\": 1.5 }\n");
    EXPECT_EQ(parsed(h.recording->bytes).size(), 1u);
}

TEST(JsonReport, ReturnsTheWriteErrorAndWritesNothingMore) {
    // Each operation makes one write; a failing one is reported as it came.
    Harness h;
    // Counts writes from 1: the suite line goes through and the started line is the one that
    // fails.
    h.recording->fail_at = 2;
    ReportState state;
    state.exec_time = 1ms;
    ASSERT_TRUE(h.report.on_run_start(1, std::nullopt));
    auto started = h.report.on_test_start(unit_test(framing));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), IoError{EPIPE});
    // Only the suite line is in the log, so the failed write left no piece behind and was not
    // tried again.
    EXPECT_EQ(h.recording->pieces.size(), 1u);

    // Fails the very first write, to show that on_run_finish returns the error itself and not a
    // false that would look like a failed run.
    Harness at_finish;
    at_finish.recording->fail_at = 1;
    auto finished = at_finish.report.on_run_finish(state);
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error(), IoError{EPIPE});
    EXPECT_TRUE(at_finish.recording->pieces.empty());
}

TEST(JsonReport, AHugeOutputGoesOutInPartsOfTheSameLine) {
    // 6 MiB of output, one result: the line leaves in more than one write,
    // and the bytes are those of the one line (parsed back whole).
    std::string text;
    for (int i = 0; i < 6 * 16384; ++i)
        text += "line \"" + std::to_string(i % 10) + "\"\t\xFF" + std::string(52, 'x') + "\n";
    CapturedOutput output;
    for (std::size_t at = 0; at < text.size(); at += 4096) output.append(std::string_view(text).substr(at, 4096));
    Harness h;
    ReportState state;
    ASSERT_TRUE(h.report.on_result(unit_test(framing), TestVerdict::failed(), std::nullopt, output, state));
    EXPECT_GT(h.recording->pieces.size(), 1u);
    const std::string expected = "{ \"type\": \"test\", \"name\": \"" + std::string(framing) +
                                 "\", \"event\": \"failed\", \"stdout\": \"" +
                                 escape_json_text(text::lossy_utf8(text)) + "\" }\n";
    EXPECT_TRUE(h.recording->bytes == expected) << "the parts do not make the line";
    const std::vector<JsonObject> lines = parsed(h.recording->bytes);
    ASSERT_EQ(lines.size(), 1u);

    // A write that fails on the way is the result, and nothing follows it.
    Harness failing;
    failing.recording->fail_at = 1;
    auto result = failing.report.on_result(unit_test(framing), TestVerdict::failed(), std::nullopt, output, state);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), IoError{EPIPE});
    EXPECT_EQ(failing.recording->attempts, 1u);
}

}  // namespace
}  // namespace ryn::runner
