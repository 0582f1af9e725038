// The test protocol of build systems that distribute tests, from the outside:
// the self-test and fixtures run with the shard, document, filter, fail-fast,
// shard-status and premature-exit settings, their standard output, standard
// error and exit status compared byte for byte (durations, thread ids and
// failure positions masked), and the files they leave behind inspected.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "machine_check.hpp"
#include "expected_output.hpp"
#include "process.hpp"
#include "scratch_files.hpp"

namespace ryn::e2e {
namespace {

namespace fs = std::filesystem;

// The three tests of the self-test program, in the order it lists and runs them. The shard
// expectations depend on these positions: D is 0, R is 1 and F is 2.
const std::string D = "tests::decodes_every_ryn21_exception_type";
const std::string R = "tests::detects_reused_host_transfer_storage";
const std::string F = "tests::framing_marks_final_packet";


// A fresh directory for the files one test hands to the program.
struct TempDir : test_files::TempDir {
    TempDir() : test_files::TempDir("ryn_protocol") {}
};
using test_files::read_file;


// lstat does not follow links, so even a dangling symbolic link counts as existing. Any lstat
// error counts as absent.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Applied to the actual output only. Expected texts must therefore be written in masked form
// already, with "<T>s" for a duration, "(TID)" for a thread id, "<L>:<C>" for a failure position
// and "<T>" for a JSON exec_time.
std::string mask(std::string_view text) {
    return machine::mask_json_exec_time(mask_positions(mask_thread_ids(mask_durations(text))));
}

// Each item gets its own newline, so an empty item makes the blank line that a listing has before
// its totals.
std::string lines(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += item + "\n";
    return text;
}

std::string ok(const std::string& name) { return "test " + name + " ... ok"; }

// A pretty report as written with one thread, every test ok.
std::string pretty_ok(const std::vector<std::string>& names, int filtered) {
    // Only a count of exactly one takes the singular; an empty run reads "running 0 tests".
    std::string text = "\nrunning " + std::to_string(names.size()) + (names.size() == 1 ? " test" : " tests") + "\n";
    for (const std::string& name : names) text += ok(name) + "\n";
    text += "\ntest result: ok. " + std::to_string(names.size()) + " passed; 0 failed; 0 ignored; 0 measured; " +
            std::to_string(filtered) + " filtered out; finished in <T>s\n\n";
    return text;
}

const std::string not_found = "error: io error when listing tests: os error 2 (NotFound): No such file or directory\n";

// One run and what it must produce. The rows fill the members by position, so their order here
// matters. `out` and `err` are compared with masked output, and `status` with the exit code.
struct Case {
    std::string what;
    std::string program;
    std::vector<std::string> args;
    Env env;
    std::string out;
    std::string err;
    int status;
};

// Runs each row in turn and compares both streams and the exit code. The expectations do not
// abort, so one failing row does not hide the next, and the trace names the row with its arguments
// and settings. A program ended by a signal, a timeout included, has exit code -1 and so fails a
// row that expects 0 or 101.
void check(const std::vector<Case>& cases) {
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what + ": " + ::testing::PrintToString(row.args) + " " + ::testing::PrintToString(row.env));
        Result result = run({.program = row.program, .args = row.args, .env = row.env, .timeout_seconds = 60});
        EXPECT_EQ(mask(result.out), row.out);
        EXPECT_EQ(mask(result.err), row.err);
        EXPECT_EQ(result.exit_code, row.status);
    }
}

// The index comes first, then the total. The pair is not checked, so that tests can also build
// pairs the program must reject, such as shard(3, 3).
Env shard(int index, int total) {
    return {{"TEST_TOTAL_SHARDS", std::to_string(total)}, {"TEST_SHARD_INDEX", std::to_string(index)}};
}

// Works on a copy of `env`, so a shared base setting stays as it is. The additions go last, and
// run() applies pairs in order, so an addition overrides an earlier pair of the same name.
Env with(Env env, const Env& more) {
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

// The whole-report comparisons need this, because the expected texts have the tests in a fixed
// order, one finished line after another.
const std::vector<std::string> one_thread = {"--test-threads", "1"};

std::vector<std::string> args(std::vector<std::string> more) {
    std::vector<std::string> all = one_thread;
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

// --- shards -------------------------------------------------------------------

TEST(TestProtocolEndToEnd, ShardsRunTheirShareAndCountTheRestFilteredOut) {
    // The expectations follow from position modulo total. With two shards, positions 0 and 2 (D
    // and F) fall to index 0 and position 1 (R) to index 1. With five shards, index 4 gets
    // nothing, which is still a successful run. Tests left to other shards are added to the
    // filtered-out count: skipping "decodes" removes one test, R and F become positions 0 and 1,
    // and index 1 runs F with 1 + 1 = 2 filtered out.
    const std::string s = selftest();
    check({
        {"first of three", s, one_thread, shard(0, 3), pretty_ok({D}, 2), "", 0},
        {"second of three", s, one_thread, shard(1, 3), pretty_ok({R}, 2), "", 0},
        {"third of three", s, one_thread, shard(2, 3), pretty_ok({F}, 2), "", 0},
        {"first of two", s, one_thread, shard(0, 2), pretty_ok({D, F}, 1), "", 0},
        {"second of two", s, one_thread, shard(1, 2), pretty_ok({R}, 2), "", 0},
        {"one shard", s, one_thread, shard(0, 1), pretty_ok({D, R, F}, 0), "", 0},
        {"more shards than tests", s, one_thread, shard(4, 5), pretty_ok({}, 3), "", 0},
        // The split is over what the filters kept: "de" keeps two.
        {"filtered, first of two", s, args({"de"}), shard(0, 2), pretty_ok({D}, 2), "", 0},
        {"filtered, second of two", s, args({"de"}), shard(1, 2), pretty_ok({R}, 2), "", 0},
        {"skipped, second of two", s, args({"--skip", "decodes"}), shard(1, 2), pretty_ok({F}, 2), "", 0},
        // The default thread count changes nothing for a single test.
        {"machine's threads", s, {}, shard(2, 3), pretty_ok({F}, 2), "", 0},
        {"listing", s, {"--list"}, shard(2, 3), lines({F + ": test", "", "1 test, 0 benchmarks"}), "", 0},
        {"terse listing", s, {"--list", "-q"}, shard(0, 2), lines({D + ": test", F + ": test"}), "", 0},
        {"json run", s, args({"-Z", "unstable-options", "--format", "json"}),
         with(shard(1, 3), {{"RYN_TEST_UNSTABLE", "1"}}),
         lines({R"({ "type": "suite", "event": "started", "test_count": 1 })",
                R"({ "type": "test", "event": "started", "name": ")" + R + "\" }",
                R"({ "type": "test", "name": ")" + R + R"(", "event": "ok" })",
                R"({ "type": "suite", "event": "ok", "passed": 1, "failed": 0, "ignored": 0, "measured": 0, )"
                R"("filtered_out": 2, "exec_time": <T> })"}),
         "", 0},
    });
}

// Each bad setting must end the program with status 101, an empty standard output and a message
// that quotes the value as given. The rows cover values that do not parse or are out of range, an
// index that is not below the total, and either setting without the other.
TEST(TestProtocolEndToEnd, MalformedShardSettingsStopTheProgram) {
    const std::string s = selftest();
    auto stopped = [](std::string message) { return main_failure(message); };
    check({
        {"total not a number",
         s,
         {},
         {{"TEST_TOTAL_SHARDS", "three"}, {"TEST_SHARD_INDEX", "0"}},
         "",
         stopped("TEST_TOTAL_SHARDS is `three`, should be a positive integer."),
         101},
        {"total zero",
         s,
         {},
         {{"TEST_TOTAL_SHARDS", "0"}, {"TEST_SHARD_INDEX", "0"}},
         "",
         stopped("TEST_TOTAL_SHARDS is `0`, should be a positive integer."),
         101},
        {"index negative",
         s,
         {},
         {{"TEST_TOTAL_SHARDS", "3"}, {"TEST_SHARD_INDEX", "-1"}},
         "",
         stopped("TEST_SHARD_INDEX is `-1`, should be a number."),
         101},
        {"index not below total",
         s,
         {},
         shard(3, 3),
         "",
         stopped("TEST_SHARD_INDEX is `3`, should be less than TEST_TOTAL_SHARDS (`3`)."),
         101},
        {"listing checks too",
         s,
         {"--list"},
         shard(7, 2),
         "",
         stopped("TEST_SHARD_INDEX is `7`, should be less than TEST_TOTAL_SHARDS (`2`)."),
         101},
        {"index alone",
         s,
         {},
         {{"TEST_SHARD_INDEX", "1"}},
         "",
         stopped("TEST_SHARD_INDEX is `1`, should come with TEST_TOTAL_SHARDS."),
         101},
        {"total alone",
         s,
         {},
         {{"TEST_TOTAL_SHARDS", "2"}},
         "",
         stopped("TEST_TOTAL_SHARDS is `2`, should come with TEST_SHARD_INDEX."),
         101},
        // Command-line errors are found first, and the help needs no settings.
        {"command line first",
         s,
         {"--color", "x"},
         shard(3, 3),
         "",
         "error: argument for --color must be auto, always, or never (was x)\n",
         101},
    });
    // Uses the same pair that is rejected above, so a success here shows that the help is printed
    // without looking at the shard settings. run() is called directly because only the beginning
    // of the help text is compared.
    Result help = run({.program = s, .args = {"--help"}, .env = shard(3, 3)});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_TRUE(help.out.starts_with("Usage: ")) << help.out;
    EXPECT_EQ(help.err, "");
}

// The three steps share one path and build on each other: the first run creates the file, the
// second finds it with contents and an old time, and the last points into a directory that does
// not exist.
TEST(TestProtocolEndToEnd, ShardStatusFileIsTouchedForRunsAndListings) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string status = dir / "test.shard";
    check({{"run", selftest(), one_thread, with(shard(0, 3), {{"TEST_SHARD_STATUS_FILE", status}}), pretty_ok({D}, 2),
            "", 0}});
    // The file must appear as a regular file with nothing in it; its existence is the whole
    // message.
    EXPECT_TRUE(fs::is_regular_file(status));
    EXPECT_EQ(read_file(status), "");

    // An existing file keeps its contents and gets a new time.
    {
        // The inner block closes the stream before the time is set back. A later flush on closing
        // would give the file a new time and spoil the comparison below.
        std::ofstream keep(status, std::ios::binary);
        keep << "kept";
    }
    // A year back, while the check below asks for a time only one day later than that. The wide
    // margins keep coarse file times or small clock differences from deciding the result.
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    fs::last_write_time(status, long_ago);
    // No shard settings are given here, so the file is touched for its own setting alone, and the
    // listing still shows all three tests.
    check({{"listing",
            selftest(),
            {"--list", "-q"},
            {{"TEST_SHARD_STATUS_FILE", status}},
            lines({D + ": test", R + ": test", F + ": test"}),
            "",
            0}});
    EXPECT_EQ(read_file(status), "kept");
    EXPECT_GT(fs::last_write_time(status), long_ago + std::chrono::hours(24));

    // The missing parent directory is not created. The program stops with the I/O error before it
    // prints any report.
    check({{"missing directory",
            selftest(),
            one_thread,
            {{"TEST_SHARD_STATUS_FILE", dir / "missing/test.shard"}},
            "",
            not_found,
            101}});
}

// --- the JUnit document file ----------------------------------------------------

constexpr std::string_view declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// The exact document for a full passing run. The part of a test name before "::" becomes the
// classname and the rest the name. Without --report-time every time is "0", so the text can be
// compared without masking.
std::string self_test_document() {
    return std::string(declaration) +
           "<testsuites><testsuite name=\"test\" package=\"test\" id=\"0\" errors=\"0\" failures=\"0\" tests=\"3\" "
           "skipped=\"0\" >"
           "<testcase classname=\"tests\" name=\"decodes_every_ryn21_exception_type\" time=\"0\"/>"
           "<testcase classname=\"tests\" name=\"detects_reused_host_transfer_storage\" time=\"0\"/>"
           "<testcase classname=\"tests\" name=\"framing_marks_final_packet\" time=\"0\"/>"
           "<system-out/><system-err/></testsuite></testsuites>\n";
}

// One path is used throughout, and each run replaces the document of the run before it. The order
// of the steps therefore matters where a later check reads what the last run left.
TEST(TestProtocolEndToEnd, XmlOutputFileHoldsTheJunitDocumentWhateverStandardOutputShows) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string xml = dir / "test.xml";
    const Env unstable = {{"RYN_TEST_UNSTABLE", "1"}};
    // No unlock needed: standard output shows the pretty report.
    check({{"pretty", selftest(), one_thread, {{"XML_OUTPUT_FILE", xml}}, pretty_ok({D, R, F}, 0), "", 0}});
    EXPECT_EQ(read_file(xml), self_test_document());
    EXPECT_EQ(machine::junit_schema_errors(read_file(xml)), std::nullopt);
    // The directory listing would also show a temporary file under some other name, which checking
    // the document alone would miss.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"test.xml"}) << "a partial file was left behind";

    check({{"terse",
            selftest(),
            args({"-q"}),
            {{"XML_OUTPUT_FILE", xml}},
            "\nrunning 3 tests\n...\ntest result: ok. 3 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; "
            "finished in <T>s\n\n",
            "",
            0}});
    EXPECT_EQ(read_file(xml), self_test_document());

    // With the document on standard output as well, the file holds the very
    // same bytes, failures, captured output and thread ids included.
    struct Row {
        std::string what;
        std::string program;
        std::vector<std::string> args;
        int status;
    } rows[] = {
        {"self-test", selftest(), {"-Z", "unstable-options", "--format", "junit"}, 0},
        {"failing fixture", fixture("cli_mixed"), {"-Z", "unstable-options", "--format", "junit"}, 101},
        {"with times",
         fixture("cli_mixed"),
         {"-Z", "unstable-options", "--format", "junit", "--report-time", "--show-output"},
         101},
    };
    // The output is not masked here. Both copies come from the same run, so thread ids and times
    // have to agree as well. Masking would hide a difference between them.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Result result = run({.program = row.program,
                             .args = row.args,
                             .env = with(unstable, {{"XML_OUTPUT_FILE", xml}}),
                             .timeout_seconds = 60});
        EXPECT_EQ(result.exit_code, row.status);
        EXPECT_EQ(result.err, "");
        // Checked before the comparison with the file, since two empty texts would also be equal.
        EXPECT_TRUE(result.out.starts_with(declaration)) << result.out;
        EXPECT_EQ(read_file(xml), result.out);
        EXPECT_EQ(machine::junit_schema_errors(read_file(xml)), std::nullopt);
    }
    // Reads the document left by the last row, which ran the failing fixture. A row for a passing
    // program added at the end would break this check.
    EXPECT_NE(read_file(xml).find("<failure type=\"assert\"/>"), std::string::npos);

    // JSON on standard output, the document in the file, for a shard.
    Result json = run({.program = selftest(),
                       .args = {"-Z", "unstable-options", "--format", "json"},
                       .env = with(with(unstable, shard(2, 3)), {{"XML_OUTPUT_FILE", xml}})});
    // Index 2 of 3 holds only F, so both the JSON start event and the document must count one
    // test. The tests of the other shards do not appear in the document at all.
    EXPECT_EQ(json.exit_code, 0);
    EXPECT_TRUE(json.out.starts_with("{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 1 }\n"));
    EXPECT_EQ(read_file(xml), std::string(declaration) +
                                  "<testsuites><testsuite name=\"test\" package=\"test\" id=\"0\" errors=\"0\" "
                                  "failures=\"0\" tests=\"1\" skipped=\"0\" >"
                                  "<testcase classname=\"tests\" name=\"framing_marks_final_packet\" time=\"0\"/>"
                                  "<system-out/><system-err/></testsuite></testsuites>\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"test.xml"});
}

TEST(TestProtocolEndToEnd, XmlOutputFileIsNeitherWrittenByAListingNorLeftHalfByAnError) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // The rows share one directory and none of them may create anything in it, which is checked
    // once after the last row. A listing succeeds without writing; the other rows fail with status
    // 101 before any report is printed. The path "/" gives a different error from a missing
    // directory, because it exists but cannot be opened as a file to write.
    check({
        {"listing",
         selftest(),
         {"--list", "-q"},
         {{"XML_OUTPUT_FILE", dir / "test.xml"}},
         lines({D + ": test", R + ": test", F + ": test"}),
         "",
         0},
        // Like a log file that cannot be created: nothing is written.
        {"missing directory",
         selftest(),
         one_thread,
         {{"XML_OUTPUT_FILE", dir / "missing/test.xml"}},
         "",
         not_found,
         101},
        {"empty path", selftest(), one_thread, {{"XML_OUTPUT_FILE", ""}}, "", not_found, 101},
        {"a directory",
         selftest(),
         one_thread,
         {{"XML_OUTPUT_FILE", "/"}},
         "",
         "error: io error when listing tests: os error 21 (IsADirectory): Is a directory\n",
         101},
    });
    EXPECT_EQ(dir.entries(), std::vector<std::string>{});
    // Standard output closed: the run ends with the I/O error and no partial
    // document stays behind.
    Result closed = run({.program = selftest(),
                         .args = one_thread,
                         .env = {{"XML_OUTPUT_FILE", dir / "test.xml"}},
                         .stdout_path = "/dev/full"});
    EXPECT_EQ(closed.exit_code, 101);
    EXPECT_EQ(closed.err, "error: io error when listing tests: os error 28 (StorageFull): No space left on device\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

// A test that calls exit(0) fails: the runner completes its report and its
// document before the process ends with the failure status, and the marker
// stays, since the run was cut short; an earlier document is replaced.
TEST(TestProtocolEndToEnd, AProcessEndedByATestLeavesItsMarkerAndACompleteDocument) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    {
        // The block closes the old document before the program starts. It describes three passing
        // tests, so it could not be mistaken for the new one, which must hold a failure.
        std::ofstream stale(dir / "test.xml");
        stale << self_test_document();
    }
    // Three tests are announced but only two are counted, 1 passed and 1 failed, because the run
    // is cut short in the second. The third gets no line and is not counted as ignored or filtered
    // out. The status must be 101 even though the test itself asked for 0.
    check({{"exit(0) in a test",
            fixture("protocol_exit"),
            one_thread,
            {{"XML_OUTPUT_FILE", dir / "test.xml"}, {"TEST_PREMATURE_EXIT_FILE", dir / "exited_prematurely"}},
            "\nrunning 3 tests\ntest protocol::a_passes ... ok\ntest protocol::b_exits_with_success ... FAILED\n\n"
            "failures:\n\n---- protocol::b_exits_with_success stdout ----\n"
            "note: the test ended the process with exit(0)\n\nfailures:\n    protocol::b_exits_with_success\n\n"
            "test result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; finished in <T>s\n\n",
            "",
            101}});
    // entries() sorts the names, so this order is fixed. Both files must be there and nothing
    // else, which also rules out a partial document.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"exited_prematurely", "test.xml"}));
    const std::string document = read_file(dir / "test.xml");
    EXPECT_EQ(machine::junit_schema_errors(document), std::nullopt) << document;
    // The reason for the failure has to reach the document too, in the same words as in the
    // printed report.
    EXPECT_NE(document.find("<failure message=\"the test ended the process with exit(0)\" type=\"assert\"/>"),
              std::string::npos)
        << document;
}

// The rows take the different ways in which the runner itself decides to end: success, failed
// tests, help, a listing, and errors found before or while setting up. In each of them the marker
// must be gone afterwards, whatever the status.
TEST(TestProtocolEndToEnd, PrematureExitMarkerIsGoneWheneverTheRunnerEndsItself) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string marker = dir / "exited_prematurely";
    struct Row {
        std::string what;
        std::string program;
        std::vector<std::string> args;
        Env env;
        int status;
    } rows[] = {
        {"passing run", selftest(), {}, {}, 0},
        {"failing run", fixture("cli_mixed"), {}, {}, 101},
        {"fail-fast run", fixture("cli_mixed"), one_thread, {{"TESTBRIDGE_TEST_RUNNER_FAIL_FAST", "1"}}, 101},
        {"help", selftest(), {"--help"}, {}, 0},
        {"listing", selftest(), {"--list"}, {}, 0},
        {"command-line error", selftest(), {"--bogus"}, {}, 101},
        {"malformed shard setting", selftest(), {}, shard(3, 3), 101},
        {"malformed thread-count setting", selftest(), {}, {{"RYN_TEST_THREADS", "x"}}, 101},
        {"output error", selftest(), {}, {{"XML_OUTPUT_FILE", dir / "missing/test.xml"}}, 101},
    };
    // All rows use the same marker path. Output is not compared, so most rows can run with the
    // default thread count; standard error is shown only when the status is wrong.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Result result = run({.program = row.program,
                             .args = row.args,
                             .env = with(row.env, {{"TEST_PREMATURE_EXIT_FILE", marker}}),
                             .timeout_seconds = 60});
        EXPECT_EQ(result.exit_code, row.status) << result.err;
        EXPECT_FALSE(exists(marker));
    }
    // If the marker cannot be created, the program stops with the I/O error and runs no test, as
    // with the other files it is asked to write.
    check({{"marker in a missing directory",
            selftest(),
            {},
            {{"TEST_PREMATURE_EXIT_FILE", dir / "missing/marker"}},
            "",
            not_found,
            101}});
}

// --- the filter and fail-fast settings -------------------------------------------

TEST(TestProtocolEndToEnd, FilterSettingStandsInForMissingFilters) {
    // The setting matches part of a name, like a free argument: "reused" finds R. A free argument
    // replaces it rather than adding to it, or "decodes" together with "framing" would run two
    // tests. With --exact, "framing" is not a full name, so nothing runs and all 3 are filtered
    // out. In the sharded rows F is the only test left and becomes position 0, so index 0 runs it;
    // splitting first would have put it on index 2.
    const std::string s = selftest();
    check({
        {"filter", s, one_thread, {{"TESTBRIDGE_TEST_ONLY", "framing"}}, pretty_ok({F}, 2), "", 0},
        {"free argument wins", s, args({"decodes"}), {{"TESTBRIDGE_TEST_ONLY", "framing"}}, pretty_ok({D}, 2), "", 0},
        {"exact", s, args({"--exact"}), {{"TESTBRIDGE_TEST_ONLY", "framing"}}, pretty_ok({}, 3), "", 0},
        {"listing",
         s,
         {"--list"},
         {{"TESTBRIDGE_TEST_ONLY", "reused"}},
         lines({R + ": test", "", "1 test, 0 benchmarks"}),
         "",
         0},
        // Filtered first, then split: the one test lands on the first shard.
        {"filter then first shard", s, one_thread, with(shard(0, 3), {{"TESTBRIDGE_TEST_ONLY", "framing"}}),
         pretty_ok({F}, 2), "", 0},
        {"filter then last shard", s, one_thread, with(shard(2, 3), {{"TESTBRIDGE_TEST_ONLY", "framing"}}),
         pretty_ok({}, 3), "", 0},
    });
}

TEST(TestProtocolEndToEnd, FailFastSettingStopsAfterTheFirstFailure) {
    // The failure section is the same whether the run stops early or not, so both expected reports
    // share it. It is written in masked form, with the thread id and the position in the source
    // replaced.
    const std::string failure =
        "\nfailures:\n\n---- cli::fails_after_printing stdout ----\nabout to fail\n\n"
        "thread 'cli::fails_after_printing' (TID) panicked at tests/fixtures/cli_mixed.cpp:<L>:<C>:\nassertion failed: 1 + 1 == 3\n"
        "note: run with `RYN_BACKTRACE=1` environment variable to display a backtrace\n\n\n"
        "failures:\n    cli::fails_after_printing\n\n";
    // Both reports also begin alike, since the failing test is the second of four. The announced
    // number stays 4 even when the run stops early.
    const std::string head =
        "\nrunning 4 tests\ntest cli::bench_adds ... ok\ntest cli::fails_after_printing ... FAILED\n";
    // Only the two tests that ran are counted, 1 passed and 1 failed. The two that were never
    // started appear neither as ignored nor as filtered out.
    const std::string stopped =
        head + failure +
        "test result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; finished in <T>s\n\n";
    // The full run accounts for all four tests: 2 passed, 1 failed and 1 ignored. The failure
    // section comes after the last test line, not next to the test that failed.
    const std::string whole = head +
                              "test cli::ignored_with_reason ... ignored, slow on purpose\n"
                              "test cli::prints_and_passes ... ok\n" +
                              failure +
                              "test result: FAILED. 2 passed; 1 failed; 1 ignored; 0 measured; 0 filtered out; "
                              "finished in <T>s\n\n";
    const std::string m = fixture("cli_mixed");
    // Of the values tried, only "1" turns the setting on; "0" and "true" both give the whole run.
    // The command-line option must produce exactly the same report as the setting, but it needs
    // the unstable unlock, which the setting does not. One thread keeps it certain which tests
    // have started when the failure comes.
    check({
        {"setting 1", m, one_thread, {{"TESTBRIDGE_TEST_RUNNER_FAIL_FAST", "1"}}, stopped, "", 101},
        {"the option says the same",
         m,
         args({"-Z", "unstable-options", "--fail-fast"}),
         {{"RYN_TEST_UNSTABLE", "1"}},
         stopped,
         "",
         101},
        {"setting 0", m, one_thread, {{"TESTBRIDGE_TEST_RUNNER_FAIL_FAST", "0"}}, whole, "", 101},
        {"setting true", m, one_thread, {{"TESTBRIDGE_TEST_RUNNER_FAIL_FAST", "true"}}, whole, "", 101},
    });
}

}  // namespace
}  // namespace ryn::e2e
