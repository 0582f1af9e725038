// A suite on ryn::runner_main whose checks register themselves (the
// registered_suite fixture: every attribute, two source files): its listings,
// run and JUnit document byte for byte (durations and thread ids masked), its
// selection by exact name, and a program whose list holds one name twice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expected_output.hpp"
#include "process.hpp"

namespace ryn::e2e {
namespace {

// Starts the named fixture with `args` and hands back its output, error text and exit status for
// the caller to compare. The tests in this file go through here, so their rows differ only in
// fixture and arguments.
Result run_suite(std::string_view fixture_name, std::vector<std::string> args) {
    Run invocation{fixture(fixture_name)};
    invocation.args = std::move(args);
    // Set for every run, so that the rows passing `-Z unstable-options` share one environment with
    // those that do not. The plain rows thus also show that the variable alone leaves the ordinary
    // output as expected.
    invocation.env = {{"RYN_TEST_UNSTABLE", "1"}};
    invocation.timeout_seconds = 60;
    return run(invocation);
}

// Replaces what differs between two runs of the same program: durations become `<T>` and thread
// ids become `TID`, the forms the expected texts are written in. It is applied to actual standard
// output only, since the expected side already holds the placeholders.
std::string mask(std::string_view text) { return mask_thread_ids(mask_durations(text)); }

// Entries stand in name order, not in registration order, so the check from the second file sits
// between the others. Ignored checks are listed without any mark. The benchmark has its own suffix
// and its own count: 14 entries give 13 tests and 1 benchmark.
const std::string expected_list = R"~(at_global_scope: test)~"
                                  "\n"
                                  R"~(suite::expected_failure_missing: test)~"
                                  "\n"
                                  R"~(suite::fails: test)~"
                                  "\n"
                                  R"~(suite::fails_as_expected: test)~"
                                  "\n"
                                  R"~(suite::fails_with_expected_text: test)~"
                                  "\n"
                                  R"~(suite::fails_with_other_text: test)~"
                                  "\n"
                                  R"~(suite::from_another_file: test)~"
                                  "\n"
                                  R"~(suite::ignored_plain: test)~"
                                  "\n"
                                  R"~(suite::ignored_with_reason: test)~"
                                  "\n"
                                  R"~(suite::in_anonymous_namespace: test)~"
                                  "\n"
                                  R"~(suite::integration_check: test)~"
                                  "\n"
                                  R"~(suite::measures: benchmark)~"
                                  "\n"
                                  R"~(suite::nested::deeper: test)~"
                                  "\n"
                                  R"~(suite::passes: test)~"
                                  "\n"
                                  R"~()~"
                                  "\n"
                                  R"~(13 tests, 1 benchmark)~"
                                  "\n";

// These paths serve twice: to look up marked positions and, letter for letter, as the
// `source_path` of the JSON listing. Their spelling therefore has to match what the fixture
// prints.
const std::string suite_file = "tests/fixtures/registered_suite.cpp";
const std::string more_file = "tests/fixtures/registered_suite_more.cc";

// The JSON listing's line for the check `name` whose registration is marked
// with its short name in `file`.
std::string discovered(std::string type, std::string name, bool ignore, std::string message,
                       const std::string& file = suite_file) {
    // The short name is what follows the last colon: `suite::nested::deeper` gives `deeper`. For
    // `at_global_scope` there is no colon, so `rfind` returns `npos`, adding 1 wraps it to 0, and
    // the whole name is used. Looking the position up keeps the expectation right when lines move
    // in the fixture.
    const TestPosition at = marked_test(file, name.substr(name.rfind(':') + 1));
    const std::string line = std::to_string(at.line);
    // Start and end share one line number, so a marked registration has to fit on a single line.
    // `name`, `message` and `file` go in as they are, without JSON escaping; a value with a quote
    // or backslash would have to be passed already escaped.
    return R"~({ "type": ")~" + type + R"~(", "event": "discovered", "name": ")~" + name + R"~(", "ignore": )~" +
           (ignore ? "true" : "false") + R"~(, "ignore_message": ")~" + message + R"~(", "source_path": ")~" + file +
           R"~(", "start_line": )~" + line + R"~(, "start_col": )~" + std::to_string(at.column) +
           R"~(, "end_line": )~" + line + R"~(, "end_col": )~" + std::to_string(at.end_column) + " }\n";
}

// One object per line, in the same name order as the plain listing. A check ignored without a
// reason has `ignore` true and an empty message, which is how it differs from one that is not
// ignored. The closing line counts the 3 ignored checks within the total: 13 + 1 = 14.
std::string expected_json_list() {
    return R"~({ "type": "suite", "event": "discovery" })~"
           "\n" +
           discovered("test", "at_global_scope", false, "") +
           discovered("test", "suite::expected_failure_missing", false, "") +
           discovered("test", "suite::fails", false, "") + discovered("test", "suite::fails_as_expected", false, "") +
           discovered("test", "suite::fails_with_expected_text", false, "") +
           discovered("test", "suite::fails_with_other_text", false, "") +
           discovered("test", "suite::from_another_file", false, "", more_file) +
           discovered("test", "suite::ignored_plain", true, "") +
           discovered("test", "suite::ignored_with_reason", true, "needs a RYN21 board") +
           discovered("test", "suite::in_anonymous_namespace", false, "") +
           discovered("test", "suite::integration_check", true, "slow") +
           discovered("benchmark", "suite::measures", false, "") +
           discovered("test", "suite::nested::deeper", false, "") + discovered("test", "suite::passes", false, "") +
           R"~({ "type": "suite", "event": "completed", "tests": 13, "benchmarks": 1, "total": 14, "ignored": 3 })~"
           "\n";
}

// Expects a run with one test thread, which fixes the order of the result lines. The totals add up
// to the 14 announced: 8 passed, 3 failed, 3 ignored. The benchmark is run like a test here, so it
// counts among the passed and `measured` stays 0. A check expected to panic says so in its label,
// whether it then passes or fails.
std::string expected_run() {
    // Each failure has its own shape: a missing panic yields only a note with the check's
    // registration position, while a real panic is reported where it was raised, found through the
    // `fails_here` and `underflow` marks. `counter underflow` fails because it does not contain
    // `overflow`. The backtrace hint stands only under `suite::fails`, the first check to panic in
    // name order, so running checks in parallel could move it.
    return R"~()~"
           "\n"
           R"~(running 14 tests)~"
           "\n"
           R"~(test at_global_scope ... ok)~"
           "\n"
           R"~(test suite::expected_failure_missing - should panic ... FAILED)~"
           "\n"
           R"~(test suite::fails ... FAILED)~"
           "\n"
           R"~(test suite::fails_as_expected - should panic ... ok)~"
           "\n"
           R"~(test suite::fails_with_expected_text - should panic ... ok)~"
           "\n"
           R"~(test suite::fails_with_other_text - should panic ... FAILED)~"
           "\n"
           R"~(test suite::from_another_file ... ok)~"
           "\n"
           R"~(test suite::ignored_plain ... ignored)~"
           "\n"
           R"~(test suite::ignored_with_reason ... ignored, needs a RYN21 board)~"
           "\n"
           R"~(test suite::in_anonymous_namespace ... ok)~"
           "\n"
           R"~(test suite::integration_check ... ignored, slow)~"
           "\n"
           R"~(test suite::measures ... ok)~"
           "\n"
           R"~(test suite::nested::deeper ... ok)~"
           "\n"
           R"~(test suite::passes ... ok)~"
           "\n"
           R"~()~"
           "\n"
           R"~(failures:)~"
           "\n"
           R"~()~"
           "\n"
           R"~(---- suite::expected_failure_missing stdout ----)~"
           "\n"
           R"~(note: test did not panic as expected at )~" +
           marked_test(suite_file, "expected_failure_missing").text() +
           "\n"
           R"~(---- suite::fails stdout ----)~"
           "\n"
           R"~(about to fail)~"
           "\n"
           R"~()~"
           "\n"
           R"~(thread 'suite::fails' (TID) panicked at )~" +
           marked(suite_file, "fails_here").text() +
           ":\n"
           R"~(assertion `left == right` failed)~"
           "\n"
           R"~(  left: 2)~"
           "\n"
           R"~( right: 3)~"
           "\n"
           R"~(note: run with `RYN_BACKTRACE=1` environment variable to display a backtrace)~"
           "\n"
           R"~()~"
           "\n"
           R"~(---- suite::fails_with_other_text stdout ----)~"
           "\n"
           R"~()~"
           "\n"
           R"~(thread 'suite::fails_with_other_text' (TID) panicked at )~" +
           marked(suite_file, "underflow").text() +
           ":\n"
           R"~(counter underflow)~"
           "\n"
           R"~(note: panic did not contain expected string)~"
           "\n"
           R"~(      panic message: "counter underflow")~"
           "\n"
           R"~( expected substring: "overflow")~"
           "\n"
           R"~()~"
           "\n"
           R"~(failures:)~"
           "\n"
           R"~(    suite::expected_failure_missing)~"
           "\n"
           R"~(    suite::fails)~"
           "\n"
           R"~(    suite::fails_with_other_text)~"
           "\n"
           R"~()~"
           "\n"
           R"~(test result: FAILED. 8 passed; 3 failed; 3 ignored; 0 measured; 0 filtered out; finished in <T>s)~"
           "\n"
           R"~()~"
           "\n";
}

// The 3 ignored checks get no `testcase` element, so 11 elements follow a suite start that is
// given 14. `classname` is the path before the last `::`, as in `suite::nested` for `deeper`; a
// check outside any namespace gets `ryn_driver` instead. The elements follow each other without
// line breaks, so the adjacent literals must not gain any.
std::string expected_junit() {
    // Line breaks are written as `&#xA;` between CDATA sections, not inside them. An empty line in
    // the middle of the output adds just another `&#xA;`, while an empty first or last line leaves
    // an empty CDATA section. An explanation of the failure, such as the substring mismatch, goes
    // into the `message` attribute with its quotes escaped, and not into `system-out`; a plain
    // panic has no `message`.
    return std::string(junit_declaration) + junit_suite_start(3, 14, 3) +
           R"~(<testcase classname="ryn_driver" name="at_global_scope" time="0"/>)~"
           R"~(<testcase classname="suite" name="expected_failure_missing" time="0">)~"
           R"~(<failure message="test did not panic as expected at )~" +
           marked_test(suite_file, "expected_failure_missing").text() +
           R"~(" type="assert"/></testcase>)~"
           R"~(<testcase classname="suite" name="fails" time="0"><failure type="assert"/><system-out>)~"
           R"~(<![CDATA[about to fail]]>&#xA;&#xA;<![CDATA[thread 'suite::fails' (TID) panicked at )~" +
           marked(suite_file, "fails_here").text() +
           R"~(:]]>&#xA;<![CDATA[assertion `left == right` failed]]>&#xA;<![CDATA[  left: 2]]>&#xA;)~"
           R"~(<![CDATA[ right: 3]]>&#xA;)~"
           R"~(<![CDATA[note: run with `RYN_BACKTRACE=1` environment variable to display a backtrace]]>&#xA;)~"
           R"~(<![CDATA[]]></system-out></testcase>)~"
           R"~(<testcase classname="suite" name="fails_as_expected" time="0"/>)~"
           R"~(<testcase classname="suite" name="fails_with_expected_text" time="0"/>)~"
           R"~(<testcase classname="suite" name="fails_with_other_text" time="0">)~"
           R"~(<failure message="panic did not contain expected string&#xA;      panic message: )~"
           R"~(&#x22;counter underflow&#x22;&#xA; expected substring: &#x22;overflow&#x22;" type="assert"/>)~"
           R"~(<system-out><![CDATA[]]>&#xA;<![CDATA[thread 'suite::fails_with_other_text' (TID) panicked at )~" +
           marked(suite_file, "underflow").text() +
           R"~(:]]>&#xA;<![CDATA[counter underflow]]>&#xA;<![CDATA[]]></system-out></testcase>)~"
           R"~(<testcase classname="suite" name="from_another_file" time="0"/>)~"
           R"~(<testcase classname="suite" name="in_anonymous_namespace" time="0"/>)~"
           R"~(<testcase classname="suite" name="measures" time="0"/>)~"
           R"~(<testcase classname="suite::nested" name="deeper" time="0"/>)~"
           R"~(<testcase classname="suite" name="passes" time="0"/>)~" +
           std::string(junit_closing);
}

// Puts one fixture through its four forms of output, so that a change in how an attribute is
// registered shows up in each form that reports it.
TEST(RegisteredSuite, ListsRunsAndReportsEveryAttribute) {
    struct Row {
        const char* what;
        std::vector<std::string> args;
        std::string out;
        int exit_code;
    };
    // The expected texts are built inside the test because they depend on positions looked up in
    // the fixture's sources. Both rows that run checks ask for one thread, as their order and the
    // place of the backtrace hint depend on it. Listing succeeds with 0 even though the suite
    // holds failing checks; running them gives 101, in JUnit format too.
    const Row rows[] = {
        {"listing", {"--list"}, expected_list, 0},
        {"JSON listing", {"--list", "--format", "json", "-Z", "unstable-options"}, expected_json_list(), 0},
        {"run", {"--test-threads", "1"}, expected_run(), 101},
        {"JUnit document",
         {"--format", "junit", "-Z", "unstable-options", "--test-threads", "1"},
         expected_junit(),
         101},
    };
    for (const Row& row : rows) {
        // Names the row in any failure message. The checks below are `EXPECT_`, so one mismatch
        // hides neither the other streams of that row nor the rows after it.
        SCOPED_TRACE(row.what);
        const Result result = run_suite("registered_suite", row.args);
        EXPECT_EQ(mask(result.out), row.out);
        // Compared unmasked: even the runs with failing checks must leave standard error empty,
        // since panic messages are captured and shown in the report on standard output.
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_code, row.exit_code);
    }
}

// Covers which checks a command line picks. In each row the counts of run and filtered-out checks
// add up to the suite's 14, for example 2 + 12 for two exact names and 3 + 11 for `--ignored`, so
// adding a check to the fixture changes every summary here.
TEST(RegisteredSuite, SelectsByExactNameAndRunsIgnoredOnRequest) {
    struct Row {
        const char* what;
        std::vector<std::string> args;
        std::string out;
        int exit_code;
    };
    // With `--exact` the full path has to match: `passes` selects nothing, and a run of 0 tests
    // still succeeds with 0. `--ignored` runs the ignored checks alone and drops the ignore
    // reasons from their labels. One of them really fails, which shows that its body was executed
    // and turns the exit status into 101. Its panic position comes from a mark in the body, not
    // from its registration.
    const Row rows[] = {
        {"two exact names, in name order whatever the order given",
         {"--exact", "suite::passes", "suite::nested::deeper", "--test-threads", "1"},
         "\nrunning 2 tests\n"
         "test suite::nested::deeper ... ok\n"
         "test suite::passes ... ok\n"
         "\ntest result: ok. 2 passed; 0 failed; 0 ignored; 0 measured; 12 filtered out; finished in <T>s\n\n",
         0},
        {"a name from the second file",
         {"--exact", "suite::from_another_file", "--test-threads", "1"},
         "\nrunning 1 test\n"
         "test suite::from_another_file ... ok\n"
         "\ntest result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 13 filtered out; finished in <T>s\n\n",
         0},
        {"a short name is not an exact name",
         {"--exact", "passes"},
         "\nrunning 0 tests\n"
         "\ntest result: ok. 0 passed; 0 failed; 0 ignored; 0 measured; 14 filtered out; finished in <T>s\n\n",
         0},
        {"ignored checks run with --ignored",
         {"--ignored", "--test-threads", "1"},
         "\nrunning 3 tests\n"
         "test suite::ignored_plain ... ok\n"
         "test suite::ignored_with_reason ... FAILED\n"
         "test suite::integration_check ... ok\n"
         "\nfailures:\n\n"
         "---- suite::ignored_with_reason stdout ----\n"
         "\nthread 'suite::ignored_with_reason' (TID) panicked at " +
             marked(suite_file, "ignored_with_reason").text() +
             ":\n"
             "assertion failed: false\n"
             "note: run with `RYN_BACKTRACE=1` environment variable to display a backtrace\n"
             "\n\nfailures:\n"
             "    suite::ignored_with_reason\n"
             "\ntest result: FAILED. 2 passed; 1 failed; 0 ignored; 0 measured; 11 filtered out; finished in <T>s\n\n",
         101},
    };
    // The same comparison as for the full output: masked standard output, empty standard error,
    // exact exit status.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Result result = run_suite("registered_suite", row.args);
        EXPECT_EQ(mask(result.out), row.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_code, row.exit_code);
    }
}

// A duplicate name stops the program before it acts on its arguments. The `--exact` case asks for
// a different name, one that is not duplicated, and is refused all the same.
TEST(RegisteredSuite, RefusesTwoChecksOfOneName) {
    // Whatever is asked, the help included: the list itself is wrong.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"--list"}, {"--help"}, {"--exact", "twice::first_of_its_name"}}) {
        // The emptiness test has to come first, because `front()` on an empty vector is undefined
        // and the first case has no arguments.
        SCOPED_TRACE(args.empty() ? "no arguments" : args.front());
        const Result result = run_suite("registered_duplicate", args);
        // Nothing may reach standard output, neither a partial listing nor the help text, so a
        // tool reading the list cannot take it for a valid one.
        EXPECT_EQ(result.out, "");
        // The message gives both registration positions, so the two checks can be found although
        // they live in different files. The position in the `.cc` file is expected second. No
        // masking is needed, as the text holds neither a duration nor a thread id.
        EXPECT_EQ(result.err, "error: two tests are named `twice::same` (" +
                                  marked_test("tests/fixtures/registered_duplicate.cpp", "same").text() + " and " +
                                  marked_test("tests/fixtures/registered_duplicate_more.cc", "same").text() +
                                  "); test names must be unique\n");
        // The same status as a run with failed checks, so only the text on standard error tells
        // the two cases apart.
        EXPECT_EQ(result.exit_code, 101);
    }
}

}  // namespace
}  // namespace ryn::e2e
