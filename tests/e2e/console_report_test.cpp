// The console report of real runs: the pretty and terse formats byte for
// byte (durations, thread ids and failure positions masked), the log file,
// colors against what the terminal database says, and output errors.
#include <gtest/gtest.h>

#include <cstdlib>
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

// Accompanies every run here that passes `-Z unstable-options`. The broken-description test also
// sets it for runs without that option, so that its paired runs differ in nothing but the terminal
// variables.
const Env unstable = {{"RYN_TEST_UNSTABLE", "1"}};

// Takes env by value, so the shared constants passed in stay unchanged. The entries of more are
// appended without looking for duplicates: a name present in both would be in the list twice. The
// callers merge lists with no name in common.
Env with(Env env, const Env& more) {
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

// Replaces the parts of a report that vary from run to run by fixed marks: a duration becomes
// `<T>`, a thread id `TID`, a position `<L>:<C>`. Angle brackets printed by the report itself
// stay, which is why a timed result reads `ok <<T>s>` in the expected texts while the summary has
// `finished in <T>s`. Tests whose output has no panic text use mask_durations alone.
std::string mask(std::string_view text) { return mask_positions(mask_thread_ids(mask_durations(text))); }

// Runs a fixture directly, without a shell. Tests that need a umask or a redirected standard
// output start /bin/sh themselves instead. The default empty env is also what the "no TERM" row
// relies on.
Result run_fixture(std::string_view name, std::vector<std::string> args, Env env = {}) {
    ryn::e2e::Run invocation{fixture(name)};
    invocation.args = std::move(args);
    invocation.env = std::move(env);
    return run(invocation);
}

using test_files::read_file;

// The process id keeps test processes running at the same time apart; within one process the stem
// has to do it. Nothing is created here, so a caller that needs a fresh file removes the path
// first. The stem follows TempDir() directly because that ends in a separator.
std::string temp_path(std::string_view stem) {
    return std::string(::testing::TempDir()) + "console_e2e_" + std::string(stem) + "_" + std::to_string(::getpid());
}

// The captured output of the three failing tests of console_mixed, as the
// failures section shows it (the backtrace note belongs to the first report
// of the process, which with one thread is always fails_with_output's).
const std::string fails_with_output_block =
    "---- mixed::fails_with_output stdout ----\n"
    "checking the frame\n"
    "\nthread 'mixed::fails_with_output' (TID) panicked at tests/fixtures/console_mixed.cpp:<L>:<C>:\n"
    "assertion failed: 2 + 2 == 5\n"
    "note: run with `RYN_BACKTRACE=1` environment variable to display a backtrace\n"
    "\n";
// Must stay below fails_with_output_block: namespace-scope strings are initialized in order of
// definition, and this one copies the other. The blocks follow the run order of a single thread.
// Their spacing differs on purpose: the should-panic block has no blank line after its note, and
// `half a line` is followed by one newline where `checking the frame` has two.
const std::string mixed_failure_blocks =
    fails_with_output_block +
    "---- mixed::panics_elsewhere stdout ----\n"
    "\nthread 'mixed::panics_elsewhere' (TID) panicked at tests/fixtures/console_mixed.cpp:<L>:<C>:\n"
    "underflow\n"
    "note: panic did not contain expected string\n"
    "      panic message: \"underflow\"\n"
    " expected substring: \"overflow\"\n"
    "---- mixed::returns_error stdout ----\n"
    "half a line\n"
    "thread 'mixed::returns_error' (TID) panicked at <runner>:<L>:<C>:\n"
    "frame too short\n"
    "\n";
// The failures appear twice, first with their output and then as a list of names. The text stops
// right after the last name, so the blank line before the result line has to come from summary().
const std::string mixed_failures_section = "\nfailures:\n\n" + mixed_failure_blocks +
                                           "\nfailures:\n"
                                           "    mixed::fails_with_output\n"
                                           "    mixed::panics_elsewhere\n"
                                           "    mixed::returns_error\n";

// One fixture of six tests supplies passes, failures, a missed should-panic and both kinds of
// ignore. The numbers given to summary() are passed, failed, ignored and filtered out, and add up
// to six in each row: 1+3+2+0 for the full run, 1+0+0+5 when `passes` is the filter.
TEST(ConsoleReportE2e, EveryVerdictInBothFormats) {
    struct Row {
        const char* label;
        std::vector<std::string> args;
        std::string expected;
    };
    // In terse output a failure gets its own line, so a row of characters still open is closed
    // first with the count so far: one failure and two ignored tests give `ii 3/6`, and the pass
    // after the next failure gives `. 5/6`. The last failure leaves no open row and hence no
    // count. The newline that makes a blank line before `successes:` in pretty merely ends the
    // dot's row in terse. Without a pass, both `successes:` headings are still printed.
    const Row rows[] = {
        {"pretty",
         {"--test-threads=1"},
         "\nrunning 6 tests\n"
         "test mixed::fails_with_output ... FAILED\n"
         "test mixed::ignored_plain ... ignored\n"
         "test mixed::ignored_with_reason ... ignored, needs a RYN21 board\n"
         "test mixed::panics_elsewhere - should panic ... FAILED\n"
         "test mixed::passes ... ok\n"
         "test mixed::returns_error ... FAILED\n" +
             mixed_failures_section + summary("FAILED", 1, 3, 2, 0)},
        {"terse",
         {"--test-threads=1", "-q"},
         "\nrunning 6 tests\n"
         "mixed::fails_with_output --- FAILED\n"
         "ii 3/6\n"
         "mixed::panics_elsewhere --- FAILED\n"
         ". 5/6\n"
         "mixed::returns_error --- FAILED\n" +
             mixed_failures_section + summary("FAILED", 1, 3, 2, 0)},
        {"pretty, passes shown",
         {"--test-threads=1", "--show-output", "passes"},
         "\nrunning 1 test\n"
         "test mixed::passes ... ok\n"
         "\nsuccesses:\n\n---- mixed::passes stdout ----\nshown only with --show-output\n\n"
         "\nsuccesses:\n    mixed::passes\n" +
             summary("ok", 1, 0, 0, 5)},
        {"terse, passes shown",
         {"-q", "--show-output", "passes"},
         "\nrunning 1 test\n"
         ".\nsuccesses:\n\n---- mixed::passes stdout ----\nshown only with --show-output\n\n"
         "\nsuccesses:\n    mixed::passes\n" +
             summary("ok", 1, 0, 0, 5)},
        {"show output without a pass",
         {"--test-threads=1", "--show-output", "ignored"},
         "\nrunning 2 tests\n"
         "test mixed::ignored_plain ... ignored\n"
         "test mixed::ignored_with_reason ... ignored, needs a RYN21 board\n"
         "\nsuccesses:\n\nsuccesses:\n" +
             summary("ok", 0, 0, 2, 4)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Result r = run_fixture("console_mixed", row.args);
        EXPECT_EQ(mask(r.out), row.expected);
        EXPECT_EQ(r.err, "");
        // The expected text decides the status: a row whose text contains FAILED must exit with
        // 101, the others with 0. A new row with a failure needs no separate field for this.
        EXPECT_EQ(r.exit_code, row.expected.find("FAILED") == std::string::npos ? 0 : 101);
    }
}

// The filters `pass` and `ignored` select three tests and leave out the three failing ones, so no
// failures section follows and the result lines are the only part whose order may change.
TEST(ConsoleReportE2e, PrettyWithSeveralThreadsWritesWholeLines) {
    // Results arrive in any order; each line is still whole.
    Result r = run_fixture("console_mixed", {"--test-threads=4", "pass", "ignored"});
    const std::string out = mask(r.out);
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Eight lines are the empty first one, the heading, three results, a blank line, the result
    // line and the empty line after it. This is an ASSERT because the indexing and the iterator
    // range below need at least five elements.
    ASSERT_EQ(lines.size(), 8u) << out;
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "running 3 tests");
    std::vector<std::string> results(lines.begin() + 2, lines.begin() + 5);
    // Sorting removes the arrival order from the comparison, so the expected list below must
    // itself be in sorted order.
    std::sort(results.begin(), results.end());
    const std::vector<std::string> expected = {
        "test mixed::ignored_plain ... ignored",
        "test mixed::ignored_with_reason ... ignored, needs a RYN21 board",
        "test mixed::passes ... ok",
    };
    EXPECT_EQ(results, expected);
    EXPECT_TRUE(out.ends_with(summary("ok", 1, 0, 2, 3))) << out;
    EXPECT_EQ(r.exit_code, 0);
}

TEST(ConsoleReportE2e, TimeLimits) {
    // With zero limits a passing test is over its limit however fast the machine is, so the
    // verdict does not depend on timing. The limits matter only together with `--ensure-time`: the
    // two `--report-time` rows use the same environment and still expect `ok` and status 0.
    const Env zero_limits = with(unstable, {{"RYN_TEST_TIME_UNIT", "0,0"}});
    const std::string passes_block = "---- mixed::passes stdout ----\nshown only with --show-output\n\n";
    const std::string fails_section = "\nfailures:\n\n" + fails_with_output_block +
                                      "\nfailures:\n    mixed::fails_with_output\n";
    // Tests over the limit have a section of their own in pretty output, after the ordinary
    // failures. Terse output has no such section.
    const std::string time_section = "\nfailures (time limit exceeded):\n\n" + passes_block +
                                     "\nfailures (time limit exceeded):\n    mixed::passes\n";
    struct Row {
        const char* label;
        std::vector<std::string> args;
        Env env;
        std::string expected;
        int exit_code;
    };
    // A test that panics stays a plain FAILED even though it is over the limit too. In terse
    // output a test over the limit counts as failed in the summary but is not listed: with
    // `passes` alone, both `failures:` headings are printed with nothing below them.
    // `--report-time` adds the duration to pretty lines and leaves the terse dot as it is.
    const Row rows[] = {
        {"pretty, enforced",
         {"-Z", "unstable-options", "--ensure-time", "--test-threads=1", "passes", "fails_with"},
         zero_limits,
         "\nrunning 2 tests\n"
         "test mixed::fails_with_output ... FAILED <<T>s>\n"
         "test mixed::passes ... FAILED (time limit exceeded) <<T>s>\n" +
             fails_section + time_section + summary("FAILED", 0, 2, 0, 4),
         101},
        {"pretty, only time limits",
         {"-Z", "unstable-options", "--ensure-time", "passes"},
         zero_limits,
         "\nrunning 1 test\n"
         "test mixed::passes ... FAILED (time limit exceeded) <<T>s>\n" +
             time_section + summary("FAILED", 0, 1, 0, 5),
         101},
        {"terse, enforced",
         {"-Z", "unstable-options", "--ensure-time", "--test-threads=1", "-q", "passes", "fails_with"},
         zero_limits,
         "\nrunning 2 tests\n"
         "mixed::fails_with_output --- FAILED\n"
         "mixed::passes --- FAILED\n" +
             fails_section + summary("FAILED", 0, 2, 0, 4),
         101},
        {"terse, only time limits",
         {"-Z", "unstable-options", "--ensure-time", "-q", "passes"},
         zero_limits,
         "\nrunning 1 test\n"
         "mixed::passes --- FAILED\n"
         "\nfailures:\n\nfailures:\n" +
             summary("FAILED", 0, 1, 0, 5),
         101},
        {"pretty, reported only",
         {"-Z", "unstable-options", "--report-time", "passes"},
         zero_limits,
         "\nrunning 1 test\ntest mixed::passes ... ok <<T>s>\n" + summary("ok", 1, 0, 0, 5),
         0},
        {"terse, reported only",
         {"-Z", "unstable-options", "--report-time", "-q", "passes"},
         zero_limits,
         "\nrunning 1 test\n." + summary("ok", 1, 0, 0, 5),
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Result r = run_fixture("console_mixed", row.args, row.env);
        EXPECT_EQ(mask(r.out), row.expected);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code, row.exit_code);
    }
}

TEST(ConsoleReportE2e, TerseRowsAndProgressCounts) {
    // A full terse row holds 87 characters and then shows the progress count.
    std::string dots87(87, '.');
    struct Row {
        const char* label;
        std::vector<std::string> args;
        std::string expected;
        int exit_code;
    };
    // 200 passes make 87 + 87 + 26, and the unfinished last row gets no count. With the failure,
    // 87 + 13 = 100 tests come before it, the failure is number 101, and a new row of 87 starts
    // after it, ending at 188; 13 more reach 201. The second case needs one thread to fix the
    // place of the failure, while the dots of the first look the same in any order.
    const Row rows[] = {
        {"200 passes",
         {"-q", "--skip", "fails"},
         "\nrunning 200 tests\n" + dots87 + " 87/200\n" + dots87 + " 174/200\n" + std::string(26, '.') +
             summary("ok", 200, 0, 0, 1),
         0},
        {"a failure in mid-row",
         {"-q", "--test-threads=1"},
         "\nrunning 201 tests\n" + dots87 + " 87/201\n" + std::string(13, '.') + " 100/201\n" +
             "row::t099_fails --- FAILED\n" + dots87 + " 188/201\n" + std::string(13, '.') +
             "\nfailures:\n\n---- row::t099_fails stdout ----\nrow failure\n"
             "\nthread 'row::t099_fails' (TID) panicked at tests/fixtures/console_rows.cpp:<L>:<C>:\n"
             "failing in mid-row\n"
             "note: run with `RYN_BACKTRACE=1` environment variable to display a backtrace\n\n"
             "\nfailures:\n    row::t099_fails\n" +
             summary("FAILED", 200, 1, 0, 0),
         101},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Result r = run_fixture("console_rows", row.args);
        EXPECT_EQ(mask(r.out), row.expected);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code, row.exit_code);
    }
}

TEST(ConsoleReportE2e, SingleIgnoredTestShowsItsReasonInTerse) {
    struct Row {
        const char* label;
        std::vector<std::string> args;
        std::string expected;
    };
    // The extra line with the reason appears after the summary when the terse run consists of one
    // test and that test is ignored. Pretty has already shown the reason on the result line. In
    // the last row a test is ignored as well, but two tests run, so nothing is added.
    const Row rows[] = {
        {"terse",
         {"-q", "waits"},
         "\nrunning 1 test\ni" + summary("ok", 0, 0, 1, 1) +
             "test: single::waits_for_a_board, ignore_message: needs a RYN21 board\n\n"},
        {"pretty",
         {"waits"},
         "\nrunning 1 test\ntest single::waits_for_a_board ... ignored, needs a RYN21 board\n" +
             summary("ok", 0, 0, 1, 1)},
        {"terse, two tests", {"-q", "--test-threads=1"}, "\nrunning 2 tests\n.i" + summary("ok", 1, 0, 1, 0)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Result r = run_fixture("console_single", row.args);
        EXPECT_EQ(mask(r.out), row.expected);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code, 0);
    }
}

// The seed is shown in the heading. A single selected test keeps the rest of the report
// independent of the order that the seed produces.
TEST(ConsoleReportE2e, ShuffleSeedIsAnnounced) {
    Result r = run_fixture("console_single", {"-Z", "unstable-options", "--shuffle-seed", "42", "passes"}, unstable);
    EXPECT_EQ(mask(r.out),
              "\nrunning 1 test (shuffle seed: 42)\ntest single::passes ... ok\n" + summary("ok", 1, 0, 0, 1));
    EXPECT_EQ(r.exit_code, 0);
}

// The log has its own layout, with the verdict and any message before the test name. The message
// of the missed should-panic has line breaks, so its entry covers three lines and the name comes
// at the end of the third. The same text is expected whichever format standard output uses.
TEST(ConsoleReportE2e, LogFileHasOneLinePerResultInEveryFormat) {
    const std::string expected_log =
        "failed mixed::fails_with_output\n"
        "ignored mixed::ignored_plain\n"
        "ignored: needs a RYN21 board mixed::ignored_with_reason\n"
        "failed: panic did not contain expected string\n"
        "      panic message: \"underflow\"\n"
        " expected substring: \"overflow\" mixed::panics_elsewhere\n"
        "ok mixed::passes\n"
        "failed mixed::returns_error\n";
    for (const char* format : {"pretty", "terse", "json", "junit"}) {
        SCOPED_TRACE(format);
        const std::string path = temp_path(std::string("log_") + format);
        {
            // The old content shows that a run replaces the file: appending, or writing over it
            // without truncation, would leave some of this text behind. The inner block closes the
            // stream, so the text is on disk before the fixture starts.
            std::ofstream stale(path);
            stale << "left over from an earlier run, longer than nothing\n";
        }
        Result r = run_fixture("console_mixed",
                               {"-Z", "unstable-options", "--format", format, "--test-threads=1", "--logfile", path},
                               unstable);
        EXPECT_EQ(read_file(path), expected_log);
        // The warning has no newline at its end, which the exact comparison also checks.
        EXPECT_EQ(r.err, "warning: `--logfile` is deprecated");
        EXPECT_EQ(r.exit_code, 101);
        std::remove(path.c_str());
    }
}

TEST(ConsoleReportE2e, LogFileShowsTimesAndIsCreatedWithTheUmask) {
    const std::string path = temp_path("log_times");
    // A file that already exists keeps its mode when it is opened for writing, so it must be gone
    // for the umask to show.
    std::remove(path.c_str());
    // Inside a TEST body the plain name Run would find the member function of testing::Test first,
    // so the type is written with its namespace.
    ryn::e2e::Run invocation{"/bin/sh"};
    // The shell gets the fixture's path as `$0` and the remaining arguments as `$@`. The umask is
    // set in the child alone, leaving this process as it was, and `exec` makes the status that of
    // the fixture.
    invocation.args = {"-c",
                       "umask 027 && exec \"$0\" \"$@\"",
                       fixture("console_mixed"),
                       "-Z",
                       "unstable-options",
                       "--report-time",
                       "--logfile",
                       path,
                       "passes"};
    invocation.env = unstable;
    Result r = run(invocation);
    EXPECT_EQ(mask_durations(read_file(path)), "ok mixed::passes <<T>s>\n");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits. A file created with 0666 under umask 027 ends up as 0640.
    EXPECT_EQ(info.st_mode & 0777, 0640);
    EXPECT_EQ(r.exit_code, 0);
    std::remove(path.c_str());
}

// The parent directory is not created, so opening the log fails with error 2. Standard output must
// be empty, even of the heading, which means the log is opened before the report begins. The error
// follows the warning on the same line because the warning has no newline.
TEST(ConsoleReportE2e, UncreatableLogFileEndsTheRunBeforeAnyOutput) {
    Result r = run_fixture("console_single", {"--logfile", temp_path("missing_dir") + "/log.txt"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "warning: `--logfile` is deprecated"
              "error: io error when listing tests: os error 2 (NotFound): No such file or directory\n");
    EXPECT_EQ(r.exit_code, 101);
}

// The shell closes standard output or points it at /dev/full, where writes fail for lack of space,
// and then replaces itself with the fixture, so the status is the fixture's own. The message says
// `when listing tests` for runs as well as for `--list`.
TEST(ConsoleReportE2e, OutputErrorsEndTheRunWithStatus101) {
    const std::string closed = "exec \"$0\" \"$@\" >&-";
    const std::string full = "exec \"$0\" \"$@\" >/dev/full";
    const std::string bad_descriptor = "os error 9 (BadFileDescriptor): Bad file descriptor";
    const std::string no_space = "os error 28 (StorageFull): No space left on device";
    const std::string log_path = temp_path("closed");
    struct Row {
        const char* label;
        std::string shell;  // how standard output is set up
        std::vector<std::string> args;
        std::string error;
        // Set exactly in the rows that pass `--logfile`. It decides whether the deprecation
        // warning is expected and which path is checked afterwards.
        std::optional<std::string> log_file;
    };
    const Row rows[] = {
        {"closed standard output", closed, {}, bad_descriptor, std::nullopt},
        {"closed standard output with a log file", closed, {"--logfile", log_path}, bad_descriptor, log_path},
        {"full device", full, {}, no_space, std::nullopt},
        {"full device, terse", full, {"-q"}, no_space, std::nullopt},
        {"closed standard output while listing", closed, {"--list"}, bad_descriptor, std::nullopt},
        {"closed standard output while listing with a log file",
         closed,
         {"--list", "--logfile", log_path},
         bad_descriptor,
         log_path},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Rows share this path, so it is cleared before each run; otherwise a file left by an
        // earlier row could be taken for one made by this run.
        std::remove(log_path.c_str());
        ryn::e2e::Run invocation{"/bin/sh"};
        invocation.args = {"-c", row.shell, fixture("console_single")};
        invocation.args.insert(invocation.args.end(), row.args.begin(), row.args.end());
        Result r = run(invocation);
        const std::string warning = row.log_file ? "warning: `--logfile` is deprecated" : "";
        EXPECT_EQ(r.err, warning + "error: io error when listing tests: " + row.error + "\n");
        EXPECT_EQ(r.exit_code, 101);
        // The log file did not take the closed descriptor's place (and the
        // report with it).
        if (row.log_file) {
            // An empty file would fail too: the run has to end before the log is created. A newly
            // opened file gets the lowest free descriptor, which is 1 when standard output is
            // closed, and writing the report would then succeed.
            EXPECT_NE(::access(row.log_file->c_str(), F_OK), 0);
        }
    }
    std::remove(log_path.c_str());
}

// Standard output of `tput -T TERM CAPABILITY...`: what the terminal
// database says the sequence is.
std::string tput(const std::string& term, std::vector<std::string> capability) {
    // Stays in force when no directory below has an executable tput. The first match wins.
    std::string program = "/usr/bin/tput";
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        std::string candidate = std::string(dir) + "/tput";
        if (::access(candidate.c_str(), X_OK) == 0) {
            program = candidate;
            break;
        }
    }
    ryn::e2e::Run invocation{program};
    invocation.args = {"-T", term};
    invocation.args.insert(invocation.args.end(), capability.begin(), capability.end());
    // The exit status is dropped, so a capability the terminal lacks comes back as an empty
    // string. The color tests use that directly as the expected sequence.
    return run(invocation).out;
}

// The complete pretty report of `single::passes`, where the verdict is colored on the result line
// and again in the summary. Two empty strings give the uncolored report. It already contains
// `<T>`, so it must be compared with output that went through mask_durations.
std::string single_pass(const std::string& set_green, const std::string& reset) {
    return "\nrunning 1 test\ntest single::passes ... " + set_green + "ok" + reset + "\n" +
           "\ntest result: " + set_green + "ok" + reset +
           ". 1 passed; 0 failed; 0 ignored; 0 measured; 1 filtered out; finished in <T>s\n\n";
}

TEST(ConsoleReportE2e, ColorsAreTheTerminalDatabasesSequences) {
    for (const char* term : {"xterm-256color", "xterm", "screen", "linux", "vt100", "dumb"}) {
        SCOPED_TRACE(term);
        const std::string green = tput(term, {"setaf", "2"});
        const std::string reset = tput(term, {"sgr0"});
        // The output is captured and not a terminal, so `always` is needed to get colors.
        Result r = run_fixture("console_single", {"--color", "always", "passes"}, {{"TERM", term}});
        EXPECT_EQ(mask_durations(r.out), single_pass(green, reset));
        EXPECT_EQ(r.exit_code, 0);
    }
    // The sample must exercise both sides: real sequences, and a description
    // with a reset but no setaf.
    EXPECT_FALSE(tput("xterm", {"setaf", "2"}).empty());
    EXPECT_TRUE(tput("vt100", {"setaf", "2"}).empty());
    EXPECT_FALSE(tput("vt100", {"sgr0"}).empty());
}

TEST(ConsoleReportE2e, TerseCharactersAreColored) {
    const std::string green = tput("xterm", {"setaf", "2"});
    const std::string reset = tput("xterm", {"sgr0"});
    Result r = run_fixture("console_single", {"--color", "always", "-q", "passes"}, {{"TERM", "xterm"}});
    // Spelled out because the colors fall inside the summary text. The reset comes directly after
    // the dot, before the newline that ends the row.
    EXPECT_EQ(mask_durations(r.out), "\nrunning 1 test\n" + green + "." + reset + "\ntest result: " + green + "ok" +
                                         reset +
                                         ". 1 passed; 0 failed; 0 ignored; 0 measured; 1 filtered out; "
                                         "finished in <T>s\n\n");
}

TEST(ConsoleReportE2e, NoEscapeByteWithoutColors) {
    struct Row {
        const char* label;
        std::vector<std::string> args;
        Env env;
    };
    // The first two rows demand colors without a usable description, the third refuses them
    // despite a good one, and the last two leave the choice to the program, whose output goes into
    // a pipe.
    const Row rows[] = {
        {"unknown terminal, always", {"--color", "always", "passes"}, {{"TERM", "no-such-terminal-ryn"}}},
        {"no TERM, always", {"--color", "always", "passes"}, {}},
        {"never", {"--color", "never", "passes"}, {{"TERM", "xterm-256color"}}},
        {"auto into a pipe", {"--color", "auto", "passes"}, {{"TERM", "xterm-256color"}}},
        {"default into a pipe", {"passes"}, {{"TERM", "xterm-256color"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Result r = run_fixture("console_single", row.args, row.env);
        EXPECT_EQ(mask_durations(r.out), single_pass("", ""));
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
        EXPECT_EQ(r.exit_code, 0);
    }
}

// A description whose setaf prints its parameter as a string, compiled into a
// private database that TERM names: colors are lost and nothing else. A run
// with colors writes only the reset; runs and listings without colors never
// read the description, so their bytes are those of a run without any TERM.
TEST(ConsoleReportE2e, ABrokenDescriptionOnlyLosesTheColors) {
    const std::string database = temp_path("terminfo");
    ASSERT_EQ(std::system(("mkdir -p '" + database + "'").c_str()), 0);
    const std::string source = database + "/broken.src";
    // The stream is a temporary destroyed at the end of this statement, so the source is complete
    // on disk when tic reads it. The doubled backslash leaves `\E` for tic, which turns it into
    // the escape byte.
    std::ofstream(source) << "ryn-broken-setaf|setaf with a string parameter,\n"
                             "\tcolors#8, setaf=\\E[3%p1%sm, sgr0=\\E[m,\n";
    ASSERT_EQ(std::system(("tic -o '" + database + "' '" + source + "' 2>/dev/null").c_str()), 0);
    // TERMINFO points the lookup at the private directory, so the system's database needs no such
    // entry.
    const Env broken = {{"TERM", "ryn-broken-setaf"}, {"TERMINFO", database}};

    Result colored = run_fixture("console_single", {"--color", "always", "passes"}, broken);
    // The sequence before `ok` is lost while the reset is still written, in the form that sgr0 has
    // in the source above.
    EXPECT_EQ(mask_durations(colored.out), single_pass("", "\x1b[m"));
    EXPECT_EQ(colored.err, "");
    EXPECT_EQ(colored.exit_code, 0);
    Result terse = run_fixture("console_single", {"--color", "always", "-q", "passes"}, broken);
    EXPECT_EQ(mask_durations(terse.out),
              "\nrunning 1 test\n.\x1b[m\ntest result: ok\x1b[m. 1 passed; 0 failed; 0 ignored; 0 measured; 1 "
              "filtered out; finished in <T>s\n\n");
    EXPECT_EQ(terse.exit_code, 0);

    // Argument lists that write no colors with any terminal. Listings and JSON stay plain even
    // with `--color always`.
    const std::vector<std::string> uncolored[] = {
        {"--color", "never", "passes"},
        {"passes"},
        {"--list"},
        {"--list", "--color", "always"},
        {"-Z", "unstable-options", "--format", "json", "--color", "always", "passes"},
        {"-Z", "unstable-options", "--format", "junit", "passes"},
        {"-Z", "unstable-options", "--format", "json", "--list"},
    };
    for (const std::vector<std::string>& args : uncolored) {
        SCOPED_TRACE(::testing::PrintToString(args));
        // The two runs differ only in TERM and TERMINFO. The checks on the plain run make sure
        // that two runs failing in the same way do not count as a match.
        Result plain = run_fixture("console_single", args, unstable);
        Result r = run_fixture("console_single", args, with(broken, unstable));
        EXPECT_EQ(plain.err, "");
        EXPECT_EQ(plain.exit_code, 0);
        // JSON and JUnit write their times in forms of their own, so those masks are applied on
        // top of mask(). One chain serves every argument list.
        auto masked = [](const std::string& out) {
            return machine::mask_junit_time(machine::mask_json_exec_time(mask(out)));
        };
        EXPECT_EQ(masked(r.out), masked(plain.out));
        EXPECT_EQ(r.err, plain.err);
        EXPECT_EQ(r.exit_code, plain.exit_code);
    }
    // The source and the compiled entry are both below this directory, so one removal covers them.
    std::system(("rm -rf '" + database + "'").c_str());
}

}  // namespace
}  // namespace ryn::e2e
