// The JSON and JUnit reports as other programs receive them: real runs of a
// fixture with every verdict and of the self-test, compared byte for byte
// (thread ids, failure locations and times masked), every JSON line read back
// by a JSON parser and every JUnit document checked against the schema.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "machine_check.hpp"
#include "expected_output.hpp"
#include "process.hpp"

namespace ryn::e2e {
namespace {

using machine::JsonObject;
using machine::junit_schema_errors;
using machine::parse_json_lines;

// How check_cases reads the raw output back. Text means the bytes are compared and nothing is
// parsed, for output that is not a whole document of its format, such as runs with capture off or
// the plain listing that junit gives.
enum class Reader { Json, Junit, Text };

struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string out;  // masked
    int exit_code;
    Reader reader;
};

// Both streams and the exit status come back unmasked; callers mask what they compare.
// RYN_TEST_UNSTABLE is set for each run, next to the -Z option that with_unlock adds to the
// arguments.
Result run_program(const std::string& program, const std::vector<std::string>& args) {
    return run(ryn::e2e::Run{.program = program, .args = args, .env = {{"RYN_TEST_UNSTABLE", "1"}}});
}

// Thread ids, failure locations and measured times vary from run to run.
// JUnit times are only measured with --report-time; otherwise they are 0 and
// stay unmasked.
std::string masked(const std::string& out, const std::vector<std::string>& args) {
    // The JSON time mask is applied whatever the format, while the JUnit one waits for the option,
    // so that an expected time="0" stays checkable. The search compares whole arguments: a
    // spelling such as "--report-time=x" would not be found and the times would stay unmasked.
    std::string text = machine::mask_json_exec_time(machine::mask_panic_location(mask_thread_ids(out)));
    if (std::find(args.begin(), args.end(), "--report-time") != args.end()) text = machine::mask_junit_time(text);
    return text;
}

// Runs every case and checks the bytes, the status and that the consumer of
// the format can read what came out.
void check_cases(const std::string& program, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result result = run_program(program, c.args);
        // Only this comparison uses masked text. A mismatch does not stop the case, so the stderr,
        // status and format checks still report.
        EXPECT_EQ(masked(result.out, c.args), c.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_code, c.exit_code);
        if (c.reader == Reader::Json) {
            // The raw output is parsed, not the masked one: a bare <T> in place of a number is not
            // valid JSON.
            auto objects = parse_json_lines(result.out);
            EXPECT_TRUE(objects) << objects.error();
        } else if (c.reader == Reader::Junit) {
            // Raw output here as well, since a "<" inside an attribute value, as in time="<T>",
            // would make the XML malformed.
            EXPECT_EQ(junit_schema_errors(result.out), std::nullopt);
        }
    }
}

// Takes its own copy and puts the pair in front: {"--format", "json"} becomes {"-Z",
// "unstable-options", "--format", "json"}.
std::vector<std::string> with_unlock(std::vector<std::string> args) {
    args.insert(args.begin(), {"-Z", "unstable-options"});
    return args;
}

// This is the text as it stands inside a JSON string, so each "\\n" here is a backslash and an n
// in the output. The test's own "hello" comes first, then the panic report, with the thread id and
// location already masked.
const std::string failing_stdout =
    "hello\\n\\nthread 'machine::failing_with_output' (TID) panicked at tests/fixtures/machine_sample.cpp:<L>:<C>:"
    "\\nassertion failed: packets == 3\\nnote: run with `RYN_BACKTRACE=1` environment variable to display a "
    "backtrace\\n";
const std::string wrong_message_stdout =
    "\\nthread 'machine::should_panic_wrong_message' (TID) panicked at tests/fixtures/machine_sample.cpp:<L>:<C>:"
    "\\nother \\\"text\\\"\\n";
// The quotes around text are escaped twice. The runner quotes the panic message and escapes the
// quotes inside it, giving \"text\"; JSON then escapes both the backslash and the quote, giving
// \\\"text\\\" in the output. The C++ literal doubles the backslashes once more.
const std::string wrong_message =
    "panic did not contain expected string\\n      panic message: \\\"other \\\\\\\"text\\\\\\\"\\\"\\n expected "
    "substring: \\\"expected text\\\"";

// In a started line the event comes before the name; in a result line the name comes second. The
// lookup in JsonTextValuesReadBackAsTheTestsProducedThem tells the two apart by that order. The
// name is inserted without escaping.
std::string json_started(std::string_view name) {
    return "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"" + std::string(name) + "\" }\n";
}

TEST(MachineReportEndToEnd, JsonRunsOfEveryVerdict) {
    const std::vector<Case> cases = {
        {"all tests on one thread", with_unlock({"--format", "json", "--test-threads", "1"}),
         "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 7 }\n" +
             json_started("machine::failing_with_output") +
             "{ \"type\": \"test\", \"name\": \"machine::failing_with_output\", \"event\": \"failed\", \"stdout\": \"" +
             failing_stdout + "\" }\n" + json_started("machine::ignored_silently") +
             "{ \"type\": \"test\", \"name\": \"machine::ignored_silently\", \"event\": \"ignored\" }\n" +
             json_started("machine::ignored_with_reason") +
             "{ \"type\": \"test\", \"name\": \"machine::ignored_with_reason\", \"event\": \"ignored\", "
             "\"message\": \"needs \\\"lab\\\" hardware\" }\n" +
             json_started("machine::passing_quietly") +
             "{ \"type\": \"test\", \"name\": \"machine::passing_quietly\", \"event\": \"ok\" }\n" +
             json_started("machine::passing_with_output") +
             "{ \"type\": \"test\", \"name\": \"machine::passing_with_output\", \"event\": \"ok\" }\n" +
             json_started("machine::should_panic_wrong_message") +
             "{ \"type\": \"test\", \"name\": \"machine::should_panic_wrong_message\", \"event\": \"failed\", "
             "\"stdout\": \"" +
             wrong_message_stdout + "\", \"message\": \"" + wrong_message + "\" }\n" + json_started("standalone") +
             "{ \"type\": \"test\", \"name\": \"standalone\", \"event\": \"ok\" }\n"
             "{ \"type\": \"suite\", \"event\": \"failed\", \"passed\": 3, \"failed\": 2, \"ignored\": 2, "
             "\"measured\": 0, \"filtered_out\": 0, \"exec_time\": <T> }\n",
         101, Reader::Json},
        {"passing tests with their output and times",
         with_unlock({"--format", "json", "--test-threads", "1", "--show-output", "--report-time", "passing"}),
         "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 2 }\n" +
             json_started("machine::passing_quietly") +
             "{ \"type\": \"test\", \"name\": \"machine::passing_quietly\", \"event\": \"ok\", \"exec_time\": <T> }\n" +
             json_started("machine::passing_with_output") +
             "{ \"type\": \"test\", \"name\": \"machine::passing_with_output\", \"event\": \"ok\", "
             "\"exec_time\": <T>, \"stdout\": \"caf\xC3\xA9\\t\\u001b[1mbold\\u001b[0m\\u007f\\n\" }\n"
             "{ \"type\": \"suite\", \"event\": \"ok\", \"passed\": 2, \"failed\": 0, \"ignored\": 0, "
             "\"measured\": 0, \"filtered_out\": 5, \"exec_time\": <T> }\n",
         0, Reader::Json},
        {"shuffled run", with_unlock({"--format", "json", "--shuffle-seed", "7", "standalone"}),
         "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 1, \"shuffle_seed\": 7 }\n" +
             json_started("standalone") +
             "{ \"type\": \"test\", \"name\": \"standalone\", \"event\": \"ok\" }\n"
             "{ \"type\": \"suite\", \"event\": \"ok\", \"passed\": 1, \"failed\": 0, \"ignored\": 0, "
             "\"measured\": 0, \"filtered_out\": 6, \"exec_time\": <T> }\n",
         0, Reader::Json},
        {"no selected test", with_unlock({"--format", "json", "nothing"}),
         "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 0 }\n"
         "{ \"type\": \"suite\", \"event\": \"ok\", \"passed\": 0, \"failed\": 0, \"ignored\": 0, "
         "\"measured\": 0, \"filtered_out\": 7, \"exec_time\": <T> }\n",
         0, Reader::Json},
        // Without capture the test's own text reaches standard output between
        // two lines, never inside one.
        {"capture off", with_unlock({"--format", "json", "--no-capture", "standalone"}),
         "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 1 }\n" + json_started("standalone") +
             "no module path\n"
             "{ \"type\": \"test\", \"name\": \"standalone\", \"event\": \"ok\" }\n"
             "{ \"type\": \"suite\", \"event\": \"ok\", \"passed\": 1, \"failed\": 0, \"ignored\": 0, "
             "\"measured\": 0, \"filtered_out\": 6, \"exec_time\": <T> }\n",
         0, Reader::Text},
    };
    check_cases(fixture("machine_sample"), cases);
}

// The end column is the start column 4 plus the length of the full name, module path included:
// "standalone" has 10 characters and ends at 14, "machine::passing_quietly" has 24 and ends at 28.
// The message goes in as it is, so callers pass it already escaped for JSON.
std::string discovered(std::string_view name, std::uint32_t line, bool ignore, std::string_view message) {
    const std::string l = std::to_string(line);
    return "{ \"type\": \"test\", \"event\": \"discovered\", \"name\": \"" + std::string(name) +
           "\", \"ignore\": " + (ignore ? "true" : "false") + ", \"ignore_message\": \"" + std::string(message) +
           "\", \"source_path\": \"tests/fixtures/machine_sample.cpp\", \"start_line\": " + l +
           ", \"start_col\": 4, \"end_line\": " + l + ", \"end_col\": " + std::to_string(4 + name.size()) + " }\n";
}

TEST(MachineReportEndToEnd, Listings) {
    const std::string discovery = "{ \"type\": \"suite\", \"event\": \"discovery\" }\n";
    const std::vector<Case> cases = {
        {"json listing", with_unlock({"--list", "--format", "json"}),
         discovery + discovered("machine::failing_with_output", 10, false, "") +
             discovered("machine::ignored_silently", 20, true, "") +
             discovered("machine::ignored_with_reason", 30, true, "needs \\\"lab\\\" hardware") +
             discovered("machine::passing_quietly", 40, false, "") +
             discovered("machine::passing_with_output", 50, false, "") +
             discovered("machine::should_panic_wrong_message", 60, false, "") +
             discovered("standalone", 70, false, "") +
             "{ \"type\": \"suite\", \"event\": \"completed\", \"tests\": 7, \"benchmarks\": 0, \"total\": 7, "
             "\"ignored\": 2 }\n",
         0, Reader::Json},
        // Selection clears the flag of the ignored tests it is asked to run.
        {"json listing of ignored tests to run", with_unlock({"--list", "--format", "json", "--ignored"}),
         discovery + discovered("machine::ignored_silently", 20, false, "") +
             discovered("machine::ignored_with_reason", 30, false, "needs \\\"lab\\\" hardware") +
             "{ \"type\": \"suite\", \"event\": \"completed\", \"tests\": 2, \"benchmarks\": 0, \"total\": 2, "
             "\"ignored\": 0 }\n",
         0, Reader::Json},
        {"empty json listing", with_unlock({"--list", "--format", "json", "nothing"}),
         discovery + "{ \"type\": \"suite\", \"event\": \"completed\", \"tests\": 0, \"benchmarks\": 0, "
                     "\"total\": 0, \"ignored\": 0 }\n",
         0, Reader::Json},
        {"junit listing is the pretty one", with_unlock({"--list", "--format", "junit"}),
         "machine::failing_with_output: test\nmachine::ignored_silently: test\nmachine::ignored_with_reason: test\n"
         "machine::passing_quietly: test\nmachine::passing_with_output: test\n"
         "machine::should_panic_wrong_message: test\nstandalone: test\n\n7 tests, 0 benchmarks\n",
         0, Reader::Text},
    };
    check_cases(fixture("machine_sample"), cases);
}

// Line breaks stand outside the CDATA sections as &#xA;, so each line of output gets a section of
// its own. Two breaks in a row have no empty section between them, but a final break is followed
// by an empty one, which is why the text ends in <![CDATA[]]>. The run with all tests and the
// fail-fast run share this element.
const std::string failing_testcase =
    "<testcase classname=\"machine\" name=\"failing_with_output\" time=\"0\"><failure type=\"assert\"/>"
    "<system-out><![CDATA[hello]]>&#xA;&#xA;<![CDATA[thread 'machine::failing_with_output' (TID) panicked at "
    "tests/fixtures/machine_sample.cpp:<L>:<C>:]]>&#xA;<![CDATA[assertion failed: packets == 3]]>&#xA;"
    "<![CDATA[note: run with `RYN_BACKTRACE=1` environment variable to display a backtrace]]>&#xA;<![CDATA[]]>"
    "</system-out></testcase>";

TEST(MachineReportEndToEnd, JunitDocuments) {
    // The numbers given to junit_suite_start are failures, tests and ignored tests. Ignored tests
    // get no testcase element, so the full run has five elements for its seven tests. Fail-fast
    // stops after the first test, which fails: the suite still says 7 tests, but 1 failure, 0
    // ignored and a single element. A test without a module path takes "ryn_driver" as its
    // classname. In the output ESC becomes U+FFFD, the bytes EF BF BD, while DEL is kept.
    const std::vector<Case> cases = {
        {"all tests on one thread", with_unlock({"--format", "junit", "--test-threads", "1"}),
         std::string(junit_declaration) + junit_suite_start(2, 7, 2) + failing_testcase +
             "<testcase classname=\"machine\" name=\"passing_quietly\" time=\"0\"/>"
             "<testcase classname=\"machine\" name=\"passing_with_output\" time=\"0\"/>"
             "<testcase classname=\"machine\" name=\"should_panic_wrong_message\" time=\"0\">"
             "<failure message=\"panic did not contain expected string&#xA;      panic message: "
             "&#x22;other \\&#x22;text\\&#x22;&#x22;&#xA; expected substring: &#x22;expected text&#x22;\" "
             "type=\"assert\"/><system-out><![CDATA[]]>&#xA;<![CDATA[thread 'machine::should_panic_wrong_message' "
             "(TID) panicked at tests/fixtures/machine_sample.cpp:<L>:<C>:]]>&#xA;<![CDATA[other \"text\"]]>&#xA;"
             "<![CDATA[]]></system-out></testcase>"
             "<testcase classname=\"ryn_driver\" name=\"standalone\" time=\"0\"/>" +
             std::string(junit_closing),
         101, Reader::Junit},
        // ESC cannot appear in an XML document at all; it is replaced.
        {"passing tests with their output and times",
         with_unlock({"--format", "junit", "--test-threads", "1", "--show-output", "--report-time", "passing"}),
         std::string(junit_declaration) + junit_suite_start(0, 2, 0) +
             "<testcase classname=\"machine\" name=\"passing_quietly\" time=\"<T>\"/>"
             "<testcase classname=\"machine\" name=\"passing_with_output\" time=\"<T>\"><system-out>"
             "<![CDATA[caf\xC3\xA9\t\xEF\xBF\xBD[1mbold\xEF\xBF\xBD[0m\x7f]]>&#xA;<![CDATA[]]></system-out>"
             "</testcase>" +
             std::string(junit_closing),
         0, Reader::Junit},
        {"fail-fast still completes the document",
         with_unlock({"--format", "junit", "--test-threads", "1", "--fail-fast"}),
         std::string(junit_declaration) + junit_suite_start(1, 7, 0) + failing_testcase + std::string(junit_closing),
         101, Reader::Junit},
        {"no selected test", with_unlock({"--format", "junit", "nothing"}),
         std::string(junit_declaration) + junit_suite_start(0, 0, 0) + std::string(junit_closing), 0, Reader::Junit},
        // Without capture the test's own text lands between the declaration
        // and the rest of the document, which is then no longer valid XML.
        {"capture off", with_unlock({"--format", "junit", "--no-capture", "standalone"}),
         std::string(junit_declaration) + "no module path\n" + junit_suite_start(0, 1, 0) +
             "<testcase classname=\"ryn_driver\" name=\"standalone\" time=\"0\"/>" + std::string(junit_closing),
         0, Reader::Text},
    };
    check_cases(fixture("machine_sample"), cases);
}

// The byte comparisons fix the escaped form; this test decodes it and checks that a consumer gets
// the original text back, with its quotes, line breaks and control characters.
TEST(MachineReportEndToEnd, JsonTextValuesReadBackAsTheTestsProducedThem) {
    const Result result = run_program(fixture("machine_sample"),
                                      with_unlock({"--format", "json", "--test-threads", "1"}));
    auto objects = parse_json_lines(result.out);
    // The lookup below dereferences the result, so a parse failure has to end the test here.
    ASSERT_TRUE(objects) << objects.error();
    // Finds a member of a test's result line by name and key. A missing test or key gives
    // "<absent>", which shows up as a failed comparison instead of ending the test.
    auto member = [&](std::string_view name, std::string_view key) -> std::string {
        for (const JsonObject& object : *objects) {
            // Only result lines have the name as their second member; in started and suite lines
            // that place holds the event. Without this a test's started line would match first and
            // could lack the key. The size check keeps the index in range.
            bool is_result = object.size() > 2 && object[1].key == "name" && object[1].value == name;
            if (!is_result) continue;
            for (const auto& m : object) {
                if (m.key == key) return m.value;
            }
        }
        return "<absent>";
    };
    // Decoding removes the JSON layer only. The backslashes left before the inner quotes belong to
    // the runner's quoting of the panic message.
    EXPECT_EQ(member("machine::should_panic_wrong_message", "message"),
              "panic did not contain expected string\n      panic message: \"other \\\"text\\\"\"\n"
              " expected substring: \"expected text\"");
    EXPECT_EQ(member("machine::ignored_with_reason", "message"), "needs \"lab\" hardware");
    // The values come from unmasked output, so the thread id and location are masked after
    // decoding.
    EXPECT_EQ(mask_thread_ids(machine::mask_panic_location(member("machine::failing_with_output", "stdout"))),
              "hello\n\nthread 'machine::failing_with_output' (TID) panicked at "
              "tests/fixtures/machine_sample.cpp:<L>:<C>:\nassertion failed: packets == 3\n"
              "note: run with `RYN_BACKTRACE=1` environment variable to display a backtrace\n");

    // Without --report-time the result line carries no time, and the captured output is its last
    // member.
    const Result shown = run_program(fixture("machine_sample"),
                                     with_unlock({"--format", "json", "--show-output", "passing_with_output"}));
    auto shown_objects = parse_json_lines(shown.out);
    ASSERT_TRUE(shown_objects) << shown_objects.error();
    // One selected test gives four lines: suite started, test started, test result, suite result.
    // Asserting the count first makes index 2 below both valid and the result line.
    ASSERT_EQ(shown_objects->size(), 4u);
    EXPECT_EQ((*shown_objects)[2].back(), machine::str("stdout", "caf\xC3\xA9\t\x1b[1mbold\x1b[0m\x7f\n"));
}

TEST(MachineReportEndToEnd, SelfTestReports) {
    const std::string path = "crates/ryn-driver/src/lib.cpp";
    // The end columns are passed in because the self-test counts them from the bare function name,
    // unlike the fixture, which uses the full one. For tests::framing_marks_final_packet that is 8
    // + 26 = 34, leaving out "tests::".
    auto listed = [&](std::string_view name, int line, int end_column) {
        return "{ \"type\": \"test\", \"event\": \"discovered\", \"name\": \"" + std::string(name) +
               "\", \"ignore\": false, \"ignore_message\": \"\", \"source_path\": \"" + path +
               "\", \"start_line\": " + std::to_string(line) +
               ", \"start_col\": 8, \"end_line\": " + std::to_string(line) +
               ", \"end_col\": " + std::to_string(end_column) + " }\n";
    };
    // Tests appear in name order, not source order: the listed lines run 1951, 1933, 1915. As all
    // three pass, the status is 0 and the JUnit elements are empty.
    const std::vector<Case> cases = {
        {"three tests on one thread", with_unlock({"--format", "json", "--test-threads", "1"}),
         "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 3 }\n"
         "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"tests::decodes_every_ryn21_exception_type\" }\n"
         "{ \"type\": \"test\", \"name\": \"tests::decodes_every_ryn21_exception_type\", \"event\": \"ok\" }\n"
         "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"tests::detects_reused_host_transfer_storage\" }\n"
         "{ \"type\": \"test\", \"name\": \"tests::detects_reused_host_transfer_storage\", \"event\": \"ok\" }\n"
         "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"tests::framing_marks_final_packet\" }\n"
         "{ \"type\": \"test\", \"name\": \"tests::framing_marks_final_packet\", \"event\": \"ok\" }\n"
         "{ \"type\": \"suite\", \"event\": \"ok\", \"passed\": 3, \"failed\": 0, \"ignored\": 0, \"measured\": 0, "
         "\"filtered_out\": 0, \"exec_time\": <T> }\n",
         0, Reader::Json},
        {"json listing", with_unlock({"--list", "--format", "json"}),
         "{ \"type\": \"suite\", \"event\": \"discovery\" }\n" +
             listed("tests::decodes_every_ryn21_exception_type", 1951, 42) +
             listed("tests::detects_reused_host_transfer_storage", 1933, 44) +
             listed("tests::framing_marks_final_packet", 1915, 34) +
             "{ \"type\": \"suite\", \"event\": \"completed\", \"tests\": 3, \"benchmarks\": 0, \"total\": 3, "
             "\"ignored\": 0 }\n",
         0, Reader::Json},
        {"junit document", with_unlock({"--format", "junit", "--test-threads", "1"}),
         std::string(junit_declaration) + junit_suite_start(0, 3, 0) +
             "<testcase classname=\"tests\" name=\"decodes_every_ryn21_exception_type\" time=\"0\"/>"
             "<testcase classname=\"tests\" name=\"detects_reused_host_transfer_storage\" time=\"0\"/>"
             "<testcase classname=\"tests\" name=\"framing_marks_final_packet\" time=\"0\"/>" +
             std::string(junit_closing),
         0, Reader::Junit},
    };
    check_cases(selftest(), cases);
}

// On Linux a write to /dev/full fails with error 28, no space left. Both formats must turn that
// into one error line on stderr instead of ending as if the report had been delivered.
TEST(MachineReportEndToEnd, AFullOutputEndsTheRunWithTheIoError) {
    for (const char* format : {"json", "junit"}) {
        SCOPED_TRACE(format);
        // Calls run directly because run_program has no way to redirect standard output, so the
        // environment variable is set again here.
        const Result result = run(ryn::e2e::Run{.program = fixture("machine_sample"),
                                                .args = with_unlock({"--format", format, "standalone"}),
                                                .env = {{"RYN_TEST_UNSTABLE", "1"}},
                                                .stdout_path = "/dev/full"});
        // The wording speaks of listing tests although this is a run; the text is compared exactly
        // as printed.
        EXPECT_EQ(result.err,
                  "error: io error when listing tests: os error 28 (StorageFull): No space left on device\n");
        // A run with failed tests also ends with 101, so the message on stderr is what tells the
        // two apart.
        EXPECT_EQ(result.exit_code, 101);
    }
}

}  // namespace
}  // namespace ryn::e2e
