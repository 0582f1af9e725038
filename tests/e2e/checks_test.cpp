// The check forms of ryn/test.hpp end to end: the checks_suite fixture runs
// check by check, its standard output, standard error and exit status
// compared byte for byte (thread ids and durations masked). Report locations
// are looked up in the fixture by their "// @NAME" markers.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "expected_output.hpp"
#include "machine_check.hpp"
#include "process.hpp"
#include "scratch_files.hpp"

namespace ryn::e2e {
namespace {

// Each test starts the checks_suite fixture as a process of its own, mostly through run_suite,
// passes the printed text through mask and compares it with a text built from report, note,
// one_failed and one_passed. marked reads the fixture's source while the tests run, so most
// locations follow when its lines move. The counts do not follow: the expected texts fix the suite
// at 29 checks, one run and 28 filtered out, so adding a check there means changing the numbers
// here. One test goes through CMake and CTest instead, in a temporary directory.
const std::string suite_file = "tests/fixtures/checks_suite.cpp";
// Kept apart from report because the fixture prints it once per run, after the first failure
// report only. An expected text with several reports therefore adds it after the first one and not
// after the others.
const std::string note = "note: run with `RYN_BACKTRACE=1` environment variable to display a backtrace\n";

// Arguments go to the fixture unchanged. RYN_TEST_UNSTABLE is appended after the caller's own
// variables on every run, including those that pass no unstable option, so all tests see the same
// environment.
Result run_suite(std::vector<std::string> args,
                 std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    e2e::Run invocation{fixture("checks_suite")};
    invocation.args = std::move(args);
    invocation.env = std::move(env);
    invocation.env.emplace_back("RYN_TEST_UNSTABLE", "1");
    invocation.timeout_seconds = 60;
    return run(invocation);
}

// Replaces the parts that differ from run to run: thread ids become (TID), and durations become
// <T> in the pretty, terse, JSON and JUnit forms. The four steps run on any output, so one call
// serves every format. Expected texts must be written with these placeholders.
std::string mask(std::string_view text) {
    return machine::mask_junit_time(machine::mask_json_exec_time(mask_thread_ids(mask_durations(text))));
}

// "FILE:LINE:COLUMN" of the check macro on the line marked "// @MARKER".
std::string marked(const std::string& marker) {
    // suite_file serves twice: joined to the source root it opens the fixture, and alone it is the
    // path that the reports print. If the file cannot be opened, the loop reads nothing and the
    // call ends in the missing marker failure below.
    std::ifstream in(std::string(RYN_SOURCE_DIR) + "/" + suite_file);
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
        ++number;
        const std::size_t at = text.find("// @" + marker);
        // Only spaces may follow the marker, so a name that begins another one is not mistaken for
        // it: looking for "le" passes over a line ending in "// @left". The 4 is the length of "//
        // @".
        if (at == std::string::npos || text.find_first_not_of(' ', at + 4 + marker.size()) != std::string::npos)
            continue;
        // The column is that of the first "RYN_" on the line, counted from 1: a macro after four
        // spaces is found at index 4 and reported as column 5. A marked line without a macro is
        // passed over and the search goes on.
        const std::size_t macro = text.find("RYN_");
        if (macro != std::string::npos)
            return suite_file + ":" + std::to_string(number) + ":" + std::to_string(macro + 1);
    }
    // ADD_FAILURE records the failure but does not return, so the caller goes on with an empty
    // location. Its comparison then fails too, and this message tells why.
    ADD_FAILURE() << "no marker @" << marker;
    return {};
}

// The thread name is a parameter of its own because it is not always the test's name: a failure on
// a thread that the test started is reported under "<unnamed>".
std::string report(const std::string& thread, const std::string& marker, const std::string& message) {
    return "\nthread '" + thread + "' (TID) panicked at " + marked(marker) + ":\n" + message + "\n";
}

// The pretty report of a run of exactly one failing check.
std::string one_failed(const std::string& name, const std::string& captured, std::size_t filtered = 36) {
    return "\nrunning 1 test\ntest " + name + " ... FAILED\n\nfailures:\n\n---- " + name + " stdout ----\n" + captured +
           "\n\nfailures:\n    " + name + "\n\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; " +
           std::to_string(filtered) + " filtered out; finished in <T>s\n\n";
}

std::string one_passed(const std::string& name, std::size_t filtered = 36) {
    return "\nrunning 1 test\ntest " + name +
           " ... ok\n\ntest result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; " + std::to_string(filtered) +
           " filtered out; finished in <T>s\n\n";
}

TEST(ChecksEndToEnd, ASwallowedFailureFailsTheTestInEveryFormat) {
    const std::string name = "swallowed::assertion_caught";
    const std::string captured = report(name, "caught", "assertion `left == right` failed\n  left: 6\n right: 7") +
                                 note + "body went on\n";
    const std::string json_captured =
        "\\nthread 'swallowed::assertion_caught' (TID) panicked at " + marked("caught") +
        ":\\nassertion `left == right` failed\\n  left: 6\\n right: 7\\n" +
        "note: run with `RYN_BACKTRACE=1` environment variable to display a backtrace\\nbody went on\\n";
    const std::string summary_tail = "0 passed; 1 failed; 0 ignored; 0 measured; 36 filtered out; finished in <T>s\n\n";
    const std::map<std::string, std::string> expected = {
        {"pretty", one_failed(name, captured)},
        {"terse", "\nrunning 1 test\n" + name + " --- FAILED\n\nfailures:\n\n---- " + name + " stdout ----\n" +
                      captured + "\n\nfailures:\n    " + name + "\n\ntest result: FAILED. " + summary_tail},
        {"json",
         "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 1 }\n"
         "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"" +
             name +
             "\" }\n"
             "{ \"type\": \"test\", \"name\": \"" +
             name + "\", \"event\": \"failed\", \"stdout\": \"" + json_captured +
             "\" }\n"
             "{ \"type\": \"suite\", \"event\": \"failed\", \"passed\": 0, \"failed\": 1, \"ignored\": 0, \"measured\": 0, "
             "\"filtered_out\": 36, \"exec_time\": <T> }\n"},
        {"junit",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><testsuites><testsuite name=\"test\" package=\"test\" id=\"0\" "
         "errors=\"0\" failures=\"1\" tests=\"1\" skipped=\"0\" ><testcase classname=\"swallowed\" "
         "name=\"assertion_caught\" time=\"<T>\"><failure type=\"assert\"/><system-out><![CDATA[]]>&#xA;<![CDATA["
         "thread 'swallowed::assertion_caught' (TID) panicked at " +
             marked("caught") +
             ":]]>&#xA;<![CDATA["
             "assertion `left == right` failed]]>&#xA;<![CDATA[  left: 6]]>&#xA;<![CDATA[ right: 7]]>&#xA;<![CDATA["
             "note: run with `RYN_BACKTRACE=1` environment variable to display a backtrace]]>&#xA;<![CDATA[body went on]]>"
             "&#xA;<![CDATA[]]></system-out></testcase><system-out/><system-err/></testsuite></testsuites>\n"},
    };
    for (const auto& [format, out] : expected) {
        SCOPED_TRACE(format);
        const Result result = run_suite({"--exact", name, "--format", format, "-Z", "unstable-options"});
        EXPECT_EQ(mask(result.out), out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_code, 101);
    }
}

TEST(ChecksEndToEnd, FailuresOnAStartedThreadAndExpectedOnesCount) {
    const Result thread = run_suite({"--exact", "swallowed::on_a_started_thread"});
    EXPECT_EQ(mask(thread.out),
              one_failed("swallowed::on_a_started_thread",
                         report("<unnamed>", "thread", "assertion failed: Factorial(1) == 2") + note));
    EXPECT_EQ(thread.exit_code, 101);
    // The same holds with capture off: the verdict does not depend on it.
    const Result uncaptured = run_suite({"--exact", "swallowed::on_a_started_thread", "--no-capture"});
    EXPECT_NE(uncaptured.out.find("test swallowed::on_a_started_thread ... FAILED\n"), std::string::npos)
        << uncaptured.out;
    // Without capture the report leaves on standard error, where the first run had it inside the
    // failures section of standard output. That is why standard output is only searched for the
    // verdict line here.
    EXPECT_EQ(mask(uncaptured.err), report("<unnamed>", "thread", "assertion failed: Factorial(1) == 2") + note);
    EXPECT_EQ(uncaptured.exit_code, 101);

    // The other side of the rule: a test marked as should panic counts the caught failure as the
    // one it expects, so it ends ok with status 0.
    const Result expected = run_suite({"--exact", "swallowed::caught_and_expected"});
    EXPECT_NE(expected.out.find("test swallowed::caught_and_expected - should panic ... ok\n"), std::string::npos)
        << expected.out;
    EXPECT_EQ(expected.exit_code, 0);
}

TEST(ChecksEndToEnd, NonFatalChecksShowEveryWrongValueAndGoOn) {
    const std::string name = "nonfatal::three_wrong";
    const Result result = run_suite({"--exact", name});
    // The first three reports share one marker because the same line fails on each turn of a loop;
    // only the values and the "at" index tell them apart. The closing "checked all" proves that
    // the body reached its end after four failures, and the status is still 101.
    EXPECT_EQ(mask(result.out),
              one_failed(
                  name,
                  report(name, "three", "check `got[i] == want[i]` failed\n  left: 1\n right: 4\n  info: at 0") + note +
                      report(name, "three", "check `got[i] == want[i]` failed\n  left: 2\n right: 5\n  info: at 1") +
                      report(name, "three", "check `got[i] == want[i]` failed\n  left: 3\n right: 6\n  info: at 2") +
                      report(name, "size", "check failed: got.size() == 4: size 3") + "checked all\n"));
    EXPECT_EQ(result.exit_code, 101);
}

TEST(ChecksEndToEnd, ComparisonsNameBothExpressionsAndValues) {
    // Reports that begin with "check" come from forms that let the body go on, those with
    // "assertion" from forms that end it. The assertion therefore has to come last in the expected
    // text, here and in the exceptions test below.
    const Result orders = run_suite({"--exact", "nonfatal::orders"});
    EXPECT_EQ(mask(orders.out), one_failed("nonfatal::orders",
                                           report("nonfatal::orders", "gt",
                                                  "check `small > large` failed: sizes 1 and 2\n  left: 1\n right: 2") +
                                               note +
                                               report("nonfatal::orders", "le",
                                                      "assertion `large <= small` failed\n  left: 2\n right: 1")));

    // The distances can be worked out. Between 1.0 and 1.5 lies 0.5, above the allowed 0.25.
    // Doubles just above 1.0 are 2^-52 apart, about 2.22e-16, so adding 1e-12 moves about 4503.6
    // steps, which lands on the 4504th neighbour, far beyond the 4 allowed.
    const Result numbers = run_suite({"--exact", "numbers::near_and_ulps"});
    EXPECT_EQ(
        mask(numbers.out),
        one_failed(
            "numbers::near_and_ulps",
            report("numbers::near_and_ulps", "near",
                   "check `1.0` within `0.25` of `1.5` failed\n  left: 1\n right: 1.5\n  diff: 0.5, more than 0.25") +
                note +
                report("numbers::near_and_ulps", "ulps",
                       "check `1.0` equals `1.0 + 1e-12` within 4 ULPs failed\n  left: 1\n right: 1.000000000001\n"
                       " apart: 4504 ULPs")));

    const std::string thrower = "exceptions::throws_otherwise";
    // Four ways to miss an expectation, in the order of the body: nothing thrown, another type
    // thrown, the right type with a message lacking the wanted text, and something thrown where
    // nothing may be. Only the last is an assertion.
    const Result thrown = run_suite({"--exact", thrower});
    EXPECT_EQ(mask(thrown.out),
              one_failed(thrower,
                         report(thrower, "nothing",
                                "check `parse(\"1\")` throws `std::invalid_argument` failed\n thrown: nothing") +
                             note +
                             report(thrower, "other",
                                    "check `parse(\"\")` throws `std::out_of_range` failed\n"
                                    " thrown: std::invalid_argument with message \"empty text\"") +
                             report(thrower, "text",
                                    "check `parse(\"\")` throws `std::invalid_argument` failed: row 2\n"
                                    " thrown: std::invalid_argument with message \"empty text\"\n"
                                    " wanted: a message containing \"blank\"") +
                             report(thrower, "nothrow",
                                    "assertion `parse(\"\")` throws nothing failed\n"
                                    " thrown: std::invalid_argument with message \"empty text\"")));
    for (const std::string passing : {"exceptions::throws_as_expected", "hiding::Factorial"}) {
        EXPECT_EQ(mask(run_suite({"--exact", passing}).out), one_passed(passing));
    }
}

TEST(ChecksEndToEnd, AShortTraceOfAFailedCheckStartsInTheBody) {
    // Every report of these checks (comparisons, truth, THROWS, NO_THROW)
    // has a short trace whose first frame is the check's body: the check
    // forms' own frames are left out, as the assertions' are. (A check that
    // is the body's last statement may leave it by a tail call in an
    // optimized build, and its trace without the body's frame.)
    struct Row {
        std::string name;
        std::string body;
        std::size_t traces;
    };
    const Row rows[] = {
        {"nonfatal::three_wrong", "nonfatal::ryn_test_three_wrong::run()", 4},
        {"nonfatal::orders", "nonfatal::ryn_test_orders::run()", 2},
        {"exceptions::throws_otherwise", "exceptions::ryn_test_throws_otherwise::run()", 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Result result = run_suite({"--exact", row.name}, {{"RYN_BACKTRACE", "1"}});
        EXPECT_EQ(result.exit_code, 101);
        std::size_t traces = 0;
        const std::string head = "stack backtrace:\n";
        for (std::size_t at = result.out.find(head); at != std::string::npos; at = result.out.find(head, at + 1)) {
            ++traces;
            const std::size_t line = at + head.size();
            const std::string first = result.out.substr(line, result.out.find('\n', line) - line);
            EXPECT_TRUE(std::regex_match(
                first, std::regex(" +[0-9]+: " + std::regex_replace(row.body, std::regex(R"([()])"), R"(\$&)"))))
                << first;
        }
        EXPECT_EQ(traces, row.traces) << result.out;
        EXPECT_EQ(result.out.find("ryn::runner::"), std::string::npos) << result.out;
    }
}

TEST(ChecksEndToEnd, CStringsCompareByText) {
    const Result same = run_suite({"--exact", "text::same_text_elsewhere"});
    EXPECT_EQ(mask(same.out), one_passed("text::same_text_elsewhere"));
    EXPECT_EQ(same.exit_code, 0);

    // A null pointer is compared and printed as nullptr, without quotes, so it cannot be confused
    // with a string of that text. The second report names the operands only left and right, while
    // the first shows the expressions as written.
    const Result different = run_suite({"--exact", "text::different_text"});
    EXPECT_EQ(mask(different.out),
              one_failed("text::different_text",
                         report("text::different_text", "null",
                                "check `null_text == \"Hello\"` failed\n  left: nullptr\n right: \"Hello\"") +
                             note +
                             report("text::different_text", "hello",
                                    "assertion `left == right` failed\n  left: \"Hello\"\n right: \"Hello world\"")));
}

TEST(ChecksEndToEnd, AFixtureIsTornDownAfterAFailingBody) {
    const std::string name = "fixtures::Counter::fails_then_tears_down";
    const Result failing = run_suite({"--exact", name});
    // The order of the captured lines is the point: the teardown line comes after the report and
    // shows 41, the value at the moment of failure, so teardown ran on the same fixture object
    // after the body was cut short.
    EXPECT_EQ(mask(failing.out),
              one_failed(name, "set up\n" +
                                   report(name, "fixture", "assertion `left == right` failed\n  left: 41\n right: 42") +
                                   note + "torn down with 41\n"));
    // --show-output is needed because the output of a passing test is otherwise not shown, and the
    // teardown line could not be seen.
    const Result passing = run_suite({"--exact", "fixtures::Counter::adds", "--show-output"});
    EXPECT_NE(passing.out.find("set up\ntorn down with 42\n"), std::string::npos) << passing.out;
    EXPECT_EQ(passing.exit_code, 0);
}

// Tables of cases and type lists with fixtures: each row and type a check
// of its own, set up before its body and torn down after it, also after a
// failing one; a fixture template made for each type.
TEST(ChecksEndToEnd, FixtureTablesAndTypedFixturesAreChecksOfTheirOwn) {
    const Result listed = run_suite({"--list", "fixtures::"});
    EXPECT_EQ(listed.out,
              "fixtures::Counter::adds: test\nfixtures::Counter::counts_in<long>: test\n"
              "fixtures::Counter::counts_in<short>: test\nfixtures::Counter::fails_then_tears_down: test\n"
              "fixtures::Lanes::doubles/1: test\nfixtures::Lanes::doubles/2: test\nfixtures::Lanes::doubles/3: test\n"
              "fixtures::Stack::pushes<char>: test\nfixtures::Stack::pushes<int>: test\n\n9 tests, 0 benchmarks\n");
    EXPECT_EQ(listed.exit_code, 0);

    const std::string row = "fixtures::Lanes::doubles/3";
    const Result failed_row = run_suite({"--exact", row});
    EXPECT_EQ(mask(failed_row.out),
              one_failed(row, "lanes up\n" +
                                  report(row, "table-fixture", "assertion failed: lanes != 3\n  info: row 3: 3") +
                                  note + "lanes down after 3\n"));
    EXPECT_EQ(failed_row.err, "");
    EXPECT_EQ(failed_row.exit_code, 101);

    const std::string type = "fixtures::Stack::pushes<int>";
    const Result failed_type = run_suite({"--exact", type});
    EXPECT_EQ(mask(failed_type.out),
              one_failed(type,
                         "stack of 4-byte items\n" +
                             report(type, "typed-fixture", "assertion `left == right` failed\n  left: 1\n right: 4") +
                             note + "stack down with 1\n"));
    EXPECT_EQ(failed_type.exit_code, 101);

    // The passing ones, their fixtures' output shown on request.
    const Result passing = run_suite({"--exact", "fixtures::Lanes::doubles/2", "fixtures::Stack::pushes<char>",
                                      "fixtures::Counter::counts_in<long>", "--show-output", "--test-threads", "1"});
    EXPECT_EQ(mask(passing.out),
              "\nrunning 3 tests\ntest fixtures::Counter::counts_in<long> ... ok\n"
              "test fixtures::Lanes::doubles/2 ... ok\ntest fixtures::Stack::pushes<char> ... ok\n\nsuccesses:\n\n"
              "---- fixtures::Counter::counts_in<long> stdout ----\nset up\ntorn down with 48\n\n"
              "---- fixtures::Lanes::doubles/2 stdout ----\nlanes up\nlanes down after 2\n\n"
              "---- fixtures::Stack::pushes<char> stdout ----\nstack of 1-byte items\nstack down with 1\n\n\n"
              "successes:\n    fixtures::Counter::counts_in<long>\n    fixtures::Lanes::doubles/2\n"
              "    fixtures::Stack::pushes<char>\n" +
                  summary("ok", 3, 0, 0, 34));
    EXPECT_EQ(passing.exit_code, 0);

    // A filter picks the rows of one table alone.
    const Result rows = run_suite({"fixtures::Lanes", "--test-threads", "1"});
    EXPECT_NE(rows.out.find("\nrunning 3 tests\ntest fixtures::Lanes::doubles/1 ... ok\n"
                            "test fixtures::Lanes::doubles/2 ... ok\ntest fixtures::Lanes::doubles/3 ... FAILED\n"),
              std::string::npos)
        << rows.out;
    EXPECT_EQ(rows.exit_code, 101);

    // The listing's positions span the fixture and the name, as written.
    const Result json = run_suite({"--list", "--format", "json", "-Z", "unstable-options", "--exact",
                                   "fixtures::Stack::pushes<char>", "fixtures::Lanes::doubles/1"});
    const TestPosition table = marked_test(suite_file, "table-fixture-check");
    const TestPosition typed = marked_test(suite_file, "typed-fixture-check");
    for (const auto& [name, at, span] :
         {std::tuple{std::string("fixtures::Lanes::doubles/1"), table, std::string("Lanes, doubles")},
          std::tuple{std::string("fixtures::Stack::pushes<char>"), typed, std::string("Stack, pushes")}}) {
        const std::string line = "\"name\": \"" + name + "\", \"ignore\": false, \"ignore_message\": \"\", " +
                                 "\"source_path\": \"" + suite_file + "\", \"start_line\": " + std::to_string(at.line) +
                                 ", \"start_col\": " + std::to_string(at.column) +
                                 ", \"end_line\": " + std::to_string(at.line) +
                                 ", \"end_col\": " + std::to_string(at.column + static_cast<int>(span.size())) + " }\n";
        EXPECT_NE(json.out.find(line), std::string::npos) << line << "\n" << json.out;
    }
}

TEST(ChecksEndToEnd, ASkipIsReportedIgnoredWithItsReasonInEveryFormat) {
    const std::string name = "skipping::skipped_at_run_time";
    const std::map<std::string, std::string> expected = {
        {"pretty",
         "\nrunning 1 test\ntest " + name +
             " ... ignored, no board on port 3\n\n"
             "test result: ok. 0 passed; 0 failed; 1 ignored; 0 measured; 36 filtered out; finished in <T>s\n\n"},
        {"terse",
         "\nrunning 1 test\ni\ntest result: ok. 0 passed; 0 failed; 1 ignored; 0 measured; 36 filtered out; "
         "finished in <T>s\n\ntest: " +
             name + ", ignore_message: no board on port 3\n\n"},
        {"json",
         "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 1 }\n"
         "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"" +
             name +
             "\" }\n"
             "{ \"type\": \"test\", \"name\": \"" +
             name +
             "\", \"event\": \"ignored\", \"stdout\": "
             "\"looked for a board\\n\", \"message\": \"no board on port 3\" }\n"
             "{ \"type\": \"suite\", \"event\": \"ok\", \"passed\": 0, \"failed\": 0, \"ignored\": 1, \"measured\": 0, "
             "\"filtered_out\": 36, \"exec_time\": <T> }\n"},
        // A test that ran and skipped itself is a JUnit testcase with a
        // skipped child that holds the reason, and what it printed; one
        // ignored where it is written shows in the skipped count only.
        {"junit",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><testsuites><testsuite name=\"test\" package=\"test\" "
         "id=\"0\" errors=\"0\" failures=\"0\" tests=\"1\" skipped=\"1\" ><testcase classname=\"skipping\" "
         "name=\"skipped_at_run_time\" time=\"<T>\"><skipped message=\"no board on port 3\"/><system-out>"
         "<![CDATA[looked for a board]]>&#xA;<![CDATA[]]></system-out></testcase><system-out/><system-err/>"
         "</testsuite></testsuites>\n"},
    };
    // In a run of its own and in an isolated run (where the result crosses
    // from a worker process) alike.
    for (const Env& settings : {Env{}, Env{{"RYN_TEST_ISOLATE", "1"}}}) {
        for (const auto& [format, out] : expected) {
            SCOPED_TRACE(format + (settings.empty() ? "" : ", isolated"));
            const Result result = run_suite({"--exact", name, "--format", format, "-Z", "unstable-options"}, settings);
            EXPECT_EQ(mask(result.out), out);
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(result.exit_code, 0);
            if (format == "junit") {
                EXPECT_EQ(machine::junit_schema_errors(result.out), std::nullopt) << result.out;
            }
        }
    }
    // Without a reason: ignored, and a skipped child without a message.
    const std::string bare = "skipping::skipped_without_reason";
    EXPECT_EQ(mask(run_suite({"--exact", bare}).out),
              "\nrunning 1 test\ntest " + bare + " ... ignored\n" + summary("ok", 0, 0, 1, 36));
    const Result bare_junit = run_suite({"--exact", bare, "--format", "junit", "-Z", "unstable-options"});
    EXPECT_NE(bare_junit.out.find("<testcase classname=\"skipping\" name=\"skipped_without_reason\" time=\"0\">"
                                  "<skipped/></testcase>"),
              std::string::npos)
        << bare_junit.out;
    // An ignored test that never ran keeps the layout of ignored tests.
    const Result unran = run_suite({"--exact", name, "--format", "junit", "-Z", "unstable-options", "--bench"});
    EXPECT_EQ(mask(unran.out),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><testsuites><testsuite name=\"test\" package=\"test\" "
              "id=\"0\" errors=\"0\" failures=\"0\" tests=\"1\" skipped=\"1\" ><system-out/><system-err/>"
              "</testsuite></testsuites>\n");
    // A failure before the skip still fails the test.
    const Result late = run_suite({"--exact", "skipping::skip_after_failure"});
    EXPECT_EQ(mask(late.out),
              one_failed("skipping::skip_after_failure",
                         report("skipping::skip_after_failure", "before-skip", "check failed: Factorial(0) == 0") +
                             note));
}

TEST(ChecksEndToEnd, TableRowsAndTypesAreTestsOfTheirOwn) {
    const Result listed = run_suite({"--list", "tables::"});
    EXPECT_EQ(listed.out,
              "tables::labelled/empty: test\ntables::labelled/word: test\ntables::splits/4_2: test\n"
              "tables::splits/6_3: test\ntables::splits/9_5: test\ntables::zero_is_default<double>: test\n"
              "tables::zero_is_default<int>: test\ntables::zero_is_default<long>: test\n\n8 tests, 0 benchmarks\n");

    // One row by its name; the report names the row and its value.
    const Result row = run_suite({"--exact", "tables::splits/9_5"});
    EXPECT_EQ(mask(row.out),
              one_failed("tables::splits/9_5", report("tables::splits/9_5", "split",
                                                      "assertion `left == right` failed\n  left: 4\n right: 5\n"
                                                      "  info: row 9_5: (9, 5)") +
                                                   note));
    EXPECT_EQ(row.exit_code, 101);
    const Result type = run_suite({"--exact", "tables::zero_is_default<long>"});
    EXPECT_EQ(mask(type.out), one_passed("tables::zero_is_default<long>"));

    // A filter picks rows like any other test; each runs on its own thread.
    const Result rows = run_suite({"tables::labelled", "--test-threads", "1"});
    EXPECT_EQ(mask(rows.out),
              "\nrunning 2 tests\ntest tables::labelled/empty ... ok\ntest tables::labelled/word ... FAILED\n\n"
              "failures:\n\n---- tables::labelled/word stdout ----\n" +
                  report("tables::labelled/word", "labelled",
                         "assertion failed: text.size() < 3\n  info: row word: abc") +
                  note +
                  "\n\nfailures:\n    tables::labelled/word\n\ntest result: FAILED. 1 passed; 1 failed; 0 ignored; "
                  "0 measured; 35 filtered out; finished in <T>s\n\n");
}

// A table expression or a row label that throws while the list is built:
// the program still lists and runs; a test stands in for what could not be
// made, named in the listing's warnings and failing with the exception.
TEST(ChecksEndToEnd, ATableThatThrowsWhileItsRowsAreBuiltFailsItsCheckAndTheRunGoesOn) {
    const std::string file = "tests/fixtures/table_errors.cpp";
    auto run_errors = [](std::vector<std::string> args) {
        e2e::Run invocation{fixture("table_errors")};
        invocation.args = std::move(args);
        invocation.env = {{"RYN_TEST_UNSTABLE", "1"}};
        invocation.timeout_seconds = 60;
        return run(invocation);
    };
    const std::string assertion = "assertion failed: sizeof(int) == 1: rows need 1-byte ints";
    const MarkedLine asserted_at = marked_line(file, "rows-assertion");
    // An assertion in the table expression is reported where it is raised,
    // on the main thread, whenever the list is built.
    const std::string raised = "\nthread 'main' (TID) panicked at " + file + ":" + std::to_string(asserted_at.number) +
                               ":" + std::to_string(asserted_at.text.find("RYN_ASSERT") + 1) + ":\n" + assertion +
                               "\n" + note;
    const std::string broken_warning =
        "warning: the rows of `errors::broken` could not be built: std::runtime_error with message \"no rows file\"\n";
    const std::string warnings =
        "warning: the rows of `errors::asserted` could not be built: a failure raised with message \"" + assertion +
        "\"\n" + broken_warning +
        "warning: the label of row 1 of `errors::odd_label` could not be made: std::logic_error with message "
        "\"cannot print\"\n"
        "warning: the rows of `errors::thrown_int` could not be built: int\n";
    const Result listed = run_errors({"--list"});
    EXPECT_EQ(listed.out,
              "errors::asserted: test\nerrors::broken: test\nerrors::fine: test\nerrors::named_odd/bad: test\n"
              "errors::odd_label/1: test\nerrors::odd_label/fine: test\nerrors::thrown_int: test\n\n"
              "7 tests, 0 benchmarks\n");
    EXPECT_EQ(mask(listed.err), raised + warnings);
    EXPECT_EQ(listed.exit_code, 0);
    // Programs read the JSON listing, CTest among them: the stand-ins are
    // tests there as well, and the warnings stay on standard error.
    const Result json = run_errors({"--list", "--format", "json", "-Z", "unstable-options", "--exact",
                                    "errors::broken"});
    EXPECT_NE(json.out.find("\"name\": \"errors::broken\""), std::string::npos) << json.out;
    EXPECT_EQ(mask(json.err), raised + broken_warning);

    // The report of a stand-in names the table where it is written.
    auto at = [&](const std::string& marker) {
        const TestPosition position = marked_test(file, marker);
        return file + ":" + std::to_string(position.line) + ":" + std::to_string(position.column);
    };
    auto stand_in = [&](const std::string& name, const std::string& marker, const std::string& message) {
        return "---- " + name + " stdout ----\n\nthread '" + name + "' (TID) panicked at " + at(marker) + ":\n" +
               message + "\n";
    };
    const MarkedLine named_odd = marked_line(file, "named-odd");
    const Result ran = run_errors({"--test-threads", "1"});
    EXPECT_EQ(
        mask(ran.out),
        "\nrunning 7 tests\ntest errors::asserted ... FAILED\ntest errors::broken ... FAILED\n"
        "test errors::fine ... ok\n"
        "test errors::named_odd/bad ... FAILED\ntest errors::odd_label/1 ... FAILED\n"
        "test errors::odd_label/fine ... ok\ntest errors::thrown_int ... FAILED\n\nfailures:\n\n" +
            stand_in("errors::asserted", "asserted",
                     "the rows of `errors::asserted` could not be built: a failure raised with message \"" + assertion +
                         "\"") +
            "\n" +
            stand_in("errors::broken", "broken",
                     "the rows of `errors::broken` could not be built: std::runtime_error with message "
                     "\"no rows file\"") +
            "\n---- errors::named_odd/bad stdout ----\n\nthread 'errors::named_odd/bad' (TID) panicked at " + file +
            ":" + std::to_string(named_odd.number) + ":" + std::to_string(named_odd.text.find("RYN_ASSERT") + 1) +
            ":\n" +
            "assertion failed: !odd.throws\n"
            "  info: row bad: (printing it threw std::logic_error with message \"cannot print\")\n\n" +
            stand_in("errors::odd_label/1", "odd-label",
                     "the label of row 1 of `errors::odd_label` could not be made: std::logic_error with "
                     "message \"cannot print\"") +
            "\n" +
            stand_in("errors::thrown_int", "thrown-int", "the rows of `errors::thrown_int` could not be built: int") +
            "\n\nfailures:\n    errors::asserted\n    errors::broken\n    errors::named_odd/bad\n    errors::odd_label/1\n"
            "    errors::thrown_int\n" +
            summary("FAILED", 2, 5, 0, 0));
    // The backtrace note went with the first report of the process, the
    // assertion's on the main thread.
    EXPECT_EQ(mask(ran.err), raised);
    EXPECT_EQ(ran.exit_code, 101);

    // A filter that leaves the broken tables out runs as if they were not
    // there (the list is built all the same).
    const Result fine = run_errors({"--exact", "errors::fine", "errors::odd_label/fine", "--test-threads", "1"});
    EXPECT_EQ(mask(fine.out), "\nrunning 2 tests\ntest errors::fine ... ok\ntest errors::odd_label/fine ... ok\n" +
                                  summary("ok", 2, 0, 0, 5));
    EXPECT_EQ(mask(fine.err), raised);
    EXPECT_EQ(fine.exit_code, 0);
}

// What ryn_discover_tests registers for the suite: one CTest test per row
// and per type, each running exactly its check.
TEST(ChecksEndToEnd, CTestDiscoversEveryRowAndType) {
    const test_files::TempDir dir("ryn_checks_ctest");
    ASSERT_TRUE(dir.ok());
    std::ofstream(dir / "args.cmake") << "set(RYN_EXECUTABLE [==[" << fixture("checks_suite") << "]==])\n"
                                      << "set(RYN_TARGET checks_suite)\n"
                                      << "set(RYN_TESTS_FILE [==[" << (dir / "tests.cmake") << "]==])\n"
                                      << "set(RYN_WORKING_DIRECTORY [==[" << dir.path() << "]==])\n"
                                      << "set(RYN_DISCOVERY_TIMEOUT 60)\nset(RYN_TEST_PREFIX \"\")\n"
                                      << "set(RYN_EXTRA_ARGS \"\")\nset(RYN_PROPERTIES \"\")\n"
                                      << "set(RYN_SOURCE_ROOT [==[" << RYN_SOURCE_DIR << "]==])\n";
    e2e::Run discover{RYN_CMAKE};
    discover.args = {"-D", "RYN_ARGS_FILE=" + (dir / "args.cmake"), "-P",
                     std::string(RYN_SOURCE_DIR) + "/cmake/RynDiscoverTestsScript.cmake"};
    discover.timeout_seconds = 120;
    const Result discovered = run(discover);
    ASSERT_EQ(discovered.exit_code, 0) << discovered.out << discovered.err;
    std::ofstream(dir / "CTestTestfile.cmake") << "include([==[" << (dir / "tests.cmake") << "]==])\n";

    e2e::Run names{RYN_CTEST};
    names.args = {"-N", "-R", "^(tables|fixtures::(Lanes|Stack))::"};
    names.cwd = dir.path();
    names.timeout_seconds = 120;
    const Result listed = run(names);
    EXPECT_NE(listed.out.find("  Test #13: fixtures::Lanes::doubles/1\n  Test #14: fixtures::Lanes::doubles/2\n"
                              "  Test #15: fixtures::Lanes::doubles/3\n  Test #16: fixtures::Stack::pushes<char>\n"
                              "  Test #17: fixtures::Stack::pushes<int>\n"
                              "  Test #28: tables::labelled/empty\n  Test #29: tables::labelled/word\n"
                              "  Test #30: tables::splits/4_2\n  Test #31: tables::splits/6_3\n"
                              "  Test #32: tables::splits/9_5\n  Test #33: tables::zero_is_default<double>\n"
                              "  Test #34: tables::zero_is_default<int>\n  Test #35: tables::zero_is_default<long>\n"
                              "\nTotal Tests: 13\n"),
              std::string::npos)
        << listed.out;

    e2e::Run rows{RYN_CTEST};
    rows.args = {
        "-R", "^(tables::(splits/[46]_[23]|zero_is_default<int>)|fixtures::(Lanes::doubles/1|Stack::pushes<char>))$"};
    rows.cwd = dir.path();
    rows.timeout_seconds = 120;
    const Result ran = run(rows);
    EXPECT_EQ(ran.exit_code, 0) << ran.out;
    EXPECT_NE(ran.out.find("100% tests passed, 0 tests failed out of 5"), std::string::npos) << ran.out;

    for (const char* failing_name :
         {"tables::splits/9_5", "fixtures::Lanes::doubles/3", "fixtures::Stack::pushes<int>"}) {
        SCOPED_TRACE(failing_name);
        e2e::Run failing{RYN_CTEST};
        // No character of these names is special in a CTest pattern.
        failing.args = {"-R", "^" + std::string(failing_name) + "$"};
        failing.cwd = dir.path();
        failing.timeout_seconds = 120;
        const Result failed = run(failing);
        EXPECT_NE(failed.exit_code, 0);
        EXPECT_NE(failed.out.find("0% tests passed, 1 tests failed out of 1"), std::string::npos) << failed.out;
    }
}

TEST(ChecksEndToEnd, SerialChecksNeverOverlapAnother) {
    // Many threads, so that everything not serial would overlap if it could.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // An overlap depends on timing, so one clean run proves little; three runs give it more
        // chances to appear.
        const Result result = run_suite({"alone::", "--show-output", "--test-threads", "8"});
        ASSERT_EQ(result.exit_code, 0) << result.out;
        // Each check prints its name and a microsecond stamp when it starts
        // and when it ends.
        std::map<std::string, std::vector<long long>> stamps;
        std::istringstream lines(result.out);
        std::string name;
        long long at = 0;
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            // Only lines of a known name followed by a number get through. The runner's own lines
            // drop out: in "test alone::first ... ok" the second word is not a number, so the
            // extraction fails.
            if (words >> name >> at &&
                (name.starts_with("first") || name.starts_with("second") || name.starts_with("parallel_")))
                stamps[name].push_back(at);
        }
        // The two serial checks and four parallel ones. Without this count, a check whose stamps
        // were missing would pass as never overlapping.
        ASSERT_EQ(stamps.size(), 6u) << result.out;
        for (const char* serial : {"first", "second"}) {
            ASSERT_EQ(stamps[serial].size(), 2u);
            for (const auto& [other, span] : stamps) {
                if (other == serial) continue;
                ASSERT_EQ(span.size(), 2u);
                // With a serial check from 100 to 200, another from 40 to 90 is apart because 90 <
                // 100, while one from 150 to 260 meets neither condition. Equal stamps count as an
                // overlap. The size checks above keep these indexes valid.
                const bool apart = span[1] < stamps[serial][0] || span[0] > stamps[serial][1];
                EXPECT_TRUE(apart) << other << " overlaps " << serial << "\n" << result.out;
            }
        }
    }
    const Result listing = run_suite({"--list", "--format", "json", "-Z", "unstable-options", "--exact",
                                      "alone::first"});
    EXPECT_NE(listing.out.find("\"end_col\": 15, \"attributes\": [\"serial\"] }\n"), std::string::npos) << listing.out;
}

}  // namespace
}  // namespace ryn::e2e
