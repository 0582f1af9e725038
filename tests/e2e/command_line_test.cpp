// The command line of the real self-test executable and of a fixture with a
// mixed test list, from the outside: arguments and settings in; standard
// output, standard error and exit status out, compared byte for byte with
// durations, thread ids and source positions of failure reports masked.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "expected_output.hpp"
#include "process.hpp"
#include "scratch_files.hpp"

namespace ryn::e2e {
namespace {

// The three tests of the self-test executable, named in the order its list holds them.
// One-threaded runs and listings are expected in that order, and each filter row's filtered-out
// count is 3 minus the names it selects.
const std::string D = "tests::decodes_every_ryn21_exception_type";
const std::string R = "tests::detects_reused_host_transfer_storage";
const std::string F = "tests::framing_marks_final_packet";

// Half of the unlock for gated options. Rows that use such an option pass this setting together
// with `-Z unstable-options`; GatesWithoutTheUnlock checks that neither half is enough by itself.
const Env unstable = {{"RYN_TEST_UNSTABLE", "1"}};

using test_files::read_file;

// Applied to what the program wrote, not to the expected text, so expectations have to be spelled
// in masked form already: `<T>` for a duration, `TID` for a thread id, `<L>:<C>` for a position in
// a failure report.
std::string mask(std::string_view text) { return mask_positions(mask_thread_ids(mask_durations(text))); }

// Ends each item with a newline, the last one included, so more text can be appended directly. An
// empty list gives an empty string, which is what a run with nothing selected needs.
std::string lines(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += item + "\n";
    return text;
}

// A pretty report as written with one thread, all tests ok or ignored.
std::string pretty_ok(const std::vector<std::string>& results, int passed, int ignored, int filtered,
                      const std::string& running_suffix = "") {
    // The announced count is the number of result lines, so ignored tests are in it and filtered
    // ones are not. The singular is for exactly one: no results gives "running 0 tests". The
    // suffix goes before the newline, which is where a shuffled run names its seed.
    std::string text = "\nrunning " + std::to_string(results.size()) + (results.size() == 1 ? " test" : " tests") +
                       running_suffix + "\n";
    // The results are compared in the order given here, so a caller has to fix the order in which
    // tests finish: one thread, or a filter that leaves a single test. `passed` and `ignored`
    // should add up to the number of results; nothing here checks that they do.
    text += lines(results);
    return text + summary("ok", passed, 0, ignored, filtered);
}

// Result lines without their newline, which lines() adds. They fit plain pretty output; a reported
// time, an ignore reason or uncaptured output changes the line, and such rows spell it out
// instead.
std::string ok(const std::string& name) { return "test " + name + " ... ok"; }
std::string ignored(const std::string& name) { return "test " + name + " ... ignored"; }

// One table row: the arguments and settings for a run, then the three things it must give back.
// `out` and `err` are in masked form. `status` is an exit code, so a run that ends by a signal
// does not fit here and is tested separately.
struct Case {
    const char* what;
    std::vector<std::string> args;
    Env env;
    std::string out;
    std::string err;
    int status;
};

// Runs each row as its own process, so no row depends on what an earlier one did. The checks are
// EXPECTs: a mismatch is reported and the remaining rows still run.
void check(const std::string& program, const std::vector<Case>& cases) {
    for (const Case& row : cases) {
        // The arguments go into the trace along with the label because a failure is reported from
        // this shared loop, where the source line does not tell which row it was.
        SCOPED_TRACE(std::string(row.what) + ": " + ::testing::PrintToString(row.args));
        Result result = run({.program = program, .args = row.args, .env = row.env});
        EXPECT_EQ(mask(result.out), row.out);
        EXPECT_EQ(mask(result.err), row.err);
        EXPECT_EQ(result.exit_code, row.status);
    }
}

// The bare list without the closing count, which is the whole terse listing; the pretty rows
// append a blank line and the count. It has to stay below D, R and F: namespace-scope strings in
// one source file are initialized in order of definition, and this one reads them.
const std::string listing_all = lines({D + ": test", R + ": test", F + ": test"});

// --- selection ------------------------------------------------------------------

TEST(CommandLineEndToEnd, FiltersSelectTests) {
    // Nearly all rows ask for one thread because pretty_ok expects a fixed order; the two that do
    // not select a single test, so order cannot matter. With "decodes" one name matches and the
    // other two count as filtered out. "--exact" changes filters and skips alike: "framing" is
    // then no full name, so skipping it removes nothing. Selecting nothing is still a success with
    // status 0.
    check(
        selftest(),
        {
            {"no filter", {"--test-threads", "1"}, {}, pretty_ok({ok(D), ok(R), ok(F)}, 3, 0, 0), "", 0},
            {"substring", {"--test-threads", "1", "decodes"}, {}, pretty_ok({ok(D)}, 1, 0, 2), "", 0},
            {"common prefix", {"--test-threads", "1", "tests::"}, {}, pretty_ok({ok(D), ok(R), ok(F)}, 3, 0, 0), "", 0},
            {"empty filter", {"--test-threads", "1", ""}, {}, pretty_ok({ok(D), ok(R), ok(F)}, 3, 0, 0), "", 0},
            {"exact without prefix", {"--test-threads", "1", "--exact", "decodes"}, {}, pretty_ok({}, 0, 0, 3), "", 0},
            {"exact full name", {"--test-threads", "1", "--exact", F}, {}, pretty_ok({ok(F)}, 1, 0, 2), "", 0},
            {"two filters in list order",
             {"--test-threads", "1", "framing", "decodes"},
             {},
             pretty_ok({ok(D), ok(F)}, 2, 0, 1),
             "",
             0},
            {"skip", {"--test-threads", "1", "--skip", "framing"}, {}, pretty_ok({ok(D), ok(R)}, 2, 0, 1), "", 0},
            {"exact skip matches no name",
             {"--test-threads", "1", "--exact", "--skip", "framing"},
             {},
             pretty_ok({ok(D), ok(R), ok(F)}, 3, 0, 0),
             "",
             0},
            {"after -- everything is a filter",
             {"--test-threads", "1", "--", "--list"},
             {},
             pretty_ok({}, 0, 0, 3),
             "",
             0},
            {"only ignored", {"--test-threads", "1", "--ignored"}, {}, pretty_ok({}, 0, 0, 3), "", 0},
            {"include ignored",
             {"--test-threads", "1", "--include-ignored"},
             {},
             pretty_ok({ok(D), ok(R), ok(F)}, 3, 0, 0),
             "",
             0},
            {"bench alone ignores tests",
             {"--test-threads", "1", "--bench"},
             {},
             pretty_ok({ignored(D), ignored(R), ignored(F)}, 0, 3, 0),
             "",
             0},
            {"bench with test runs them",
             {"--test-threads", "1", "--bench", "--test"},
             {},
             pretty_ok({ok(D), ok(R), ok(F)}, 3, 0, 0),
             "",
             0},
            {"test alone changes nothing",
             {"--test-threads", "1", "--test"},
             {},
             pretty_ok({ok(D), ok(R), ok(F)}, 3, 0, 0),
             "",
             0},
            {"pretty wins over -q",
             {"--test-threads", "1", "-q", "--format", "pretty"},
             {},
             pretty_ok({ok(D), ok(R), ok(F)}, 3, 0, 0),
             "",
             0},
            {"four threads", {"--test-threads=+4", "decodes"}, {}, pretty_ok({ok(D)}, 1, 0, 2), "", 0},
            {"the thread-count setting", {"decodes"}, {{"RYN_TEST_THREADS", "1"}}, pretty_ok({ok(D)}, 1, 0, 2), "", 0},
            {"both no-capture spellings",
             {"--test-threads", "1", "--nocapture", "--no-capture", "framing"},
             {},
             pretty_ok({ok(F)}, 1, 0, 2),
             "",
             0},
        });
}

// Each way of asking for the terse format has to give the same bytes.
TEST(CommandLineEndToEnd, QuietFormats) {
    // Terse output has one dot per passing test and no names, so it reads the same in whatever
    // order the tests finish. That is why two of the rows can leave the thread count to the
    // machine.
    const std::string terse =
        "\nrunning 3 tests\n...\ntest result: ok. 3 passed; 0 failed; 0 ignored; 0 measured; "
        "0 filtered out; finished in <T>s\n\n";
    // The expected text is used as it is, without pretty_ok, since that helper writes result lines
    // with names.
    check(selftest(), {
                          {"-q", {"-q"}, {}, terse, "", 0},
                          {"--quiet", {"--quiet", "--test-threads", "1"}, {}, terse, "", 0},
                          {"--format terse", {"--format", "terse"}, {}, terse, "", 0},
                      });
}

// The one run here with neither arguments nor settings, so the defaults themselves are tested.
TEST(CommandLineEndToEnd, NoArgumentsRunsEverything) {
    // The thread count is the machine's, so the result lines come in any order.
    Result result = run({.program = selftest()});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    std::string out = mask(result.out);
    // The header and the closing summary have fixed places even when several threads report, so
    // they are matched at the two ends of the output. The result lines between them are looked up
    // one by one below.
    EXPECT_TRUE(out.starts_with("\nrunning 3 tests\n")) << out;
    EXPECT_TRUE(
        out.ends_with("\ntest result: ok. 3 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; "
                      "finished in <T>s\n\n"))
        << out;
    // The newline is part of the search, so a name counts only if its line ends right after "ok".
    for (const std::string& name : {D, R, F}) EXPECT_NE(out.find(ok(name) + "\n"), std::string::npos) << name;
}

// There is no argument list to carry `--test-threads 1`, so the thread-count setting takes its
// place. Without it the result lines could come in another order than pretty_ok expects.
TEST(CommandLineEndToEnd, EmptyArgvRunsEverything) {
    // With no argv at all the kernel records one empty argument, so the run
    // sees a program name "" and no options.
    Result result = run({.program = selftest(), .env = {{"RYN_TEST_THREADS", "1"}}, .no_argv0 = true});
    EXPECT_EQ(mask(result.out), pretty_ok({ok(D), ok(R), ok(F)}, 3, 0, 0));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 0);
}

// --- listing --------------------------------------------------------------------

// A list handed to the runner out of name order: exact names select what
// they name, in the list's order, for runs and listings alike.
TEST(CommandLineEndToEnd, ExactNamesSelectFromAListOutOfNameOrder) {
    // The expected rows put zeta before mid before beta, and alpha before beta, which is not
    // alphabetical. A lookup that took the list to be sorted by name could miss an entry such as
    // beta, which stands last here.
    const std::string Z = "unsorted::zeta", A = "unsorted::alpha", M = "unsorted::mid", B = "unsorted::beta";
    // The names are given as B, Z, M and expected as Z, M, B: the arguments choose, the list
    // decides the order. A name that matches nothing, like omega, is no error and does not change
    // the counts: one of four tests runs and three are filtered out.
    check(fixture("cli_unsorted"),
          {
              {"one name", {"--test-threads", "1", "--exact", A}, {}, pretty_ok({ok(A)}, 1, 0, 3), "", 0},
              {"the last name", {"--test-threads", "1", "--exact", B}, {}, pretty_ok({ok(B)}, 1, 0, 3), "", 0},
              {"names in list order",
               {"--test-threads", "1", "--exact", B, Z, M},
               {},
               pretty_ok({ok(Z), ok(M), ok(B)}, 3, 0, 1),
               "",
               0},
              {"a name and a miss",
               {"--test-threads", "1", "--exact", "unsorted::omega", M},
               {},
               pretty_ok({ok(M)}, 1, 0, 3),
               "",
               0},
              {"exact skip",
               {"--test-threads", "1", "--exact", "--skip", A, "--skip", Z},
               {},
               pretty_ok({ok(M), ok(B)}, 2, 0, 2),
               "",
               0},
              {"listing",
               {"--list", "--exact", B, A},
               {},
               lines({A + ": test", B + ": test"}) + "\n2 tests, 0 benchmarks\n",
               "",
               0},
          });
}

// Listing output has no durations or thread order to allow for, so no row needs a thread count.
TEST(CommandLineEndToEnd, Listings) {
    // The blank line before the count appears only when something was listed: "--ignored" matches
    // nothing here and gives just "0 tests, 0 benchmarks". The JSON form is one discovery record,
    // one record per selected test and one with the totals. Its positions are compared as numbers:
    // end_col 34 is start_col 8 plus the 26 characters of framing_marks_final_packet.
    check(
        selftest(),
        {
            {"pretty", {"--list"}, {}, listing_all + "\n3 tests, 0 benchmarks\n", "", 0},
            {"terse", {"--list", "-q"}, {}, listing_all, "", 0},
            {"format terse", {"--format=terse", "--list"}, {}, listing_all, "", 0},
            {"options after filters", {"decodes", "--list"}, {}, D + ": test\n\n1 test, 0 benchmarks\n", "", 0},
            {"nothing listed", {"--list", "--ignored"}, {}, "0 tests, 0 benchmarks\n", "", 0},
            {"include ignored", {"--list", "--include-ignored"}, {}, listing_all + "\n3 tests, 0 benchmarks\n", "", 0},
            {"junit lists like pretty",
             {"--list", "-Z", "unstable-options", "--format", "junit"},
             unstable,
             listing_all + "\n3 tests, 0 benchmarks\n",
             "",
             0},
            {"bench and test do not matter", {"--list", "--bench"}, {}, listing_all + "\n3 tests, 0 benchmarks\n", "", 0},
            // The thread-count setting belongs to runs; a listing never reads it.
            {"malformed thread-count setting",
             {"--list"},
             {{"RYN_TEST_THREADS", "abc"}},
             listing_all + "\n3 tests, 0 benchmarks\n",
             "",
             0},
            {"json",
             {"--list", "-Zunstable-options", "--format", "json", "framing"},
             unstable,
             "{ \"type\": \"suite\", \"event\": \"discovery\" }\n"
             "{ \"type\": \"test\", \"event\": \"discovered\", \"name\": \"" +
                 F +
                 "\", \"ignore\": false, \"ignore_message\": \"\", \"source_path\": \"crates/ryn-driver/src/lib.cpp\", "
                 "\"start_line\": 1915, \"start_col\": 8, \"end_line\": 1915, \"end_col\": 34 }\n"
                 "{ \"type\": \"suite\", \"event\": \"completed\", \"tests\": 1, \"benchmarks\": 0, \"total\": 1, "
                 "\"ignored\": 0 }\n",
             "",
             0},
        });
}

// Uses the fixture because the self-test list has neither benchmarks nor ignored tests, so the
// kind after the name and the ignore fields would otherwise go unchecked.
TEST(CommandLineEndToEnd, ListingOfBenchmarksAndIgnoredTests) {
    // The JSON row takes the line and columns from this lookup by path and test name instead of
    // from written numbers, so that moving the test within the fixture does not mean editing the
    // expectation.
    const TestPosition ignored_at = marked_test("tests/fixtures/cli_mixed.cpp", "ignored_with_reason");
    // Four entries, one of them a benchmark. The closing line counts the two kinds apart, "3
    // tests, 1 benchmark", with the singular for one, whereas a run announces all four as tests.
    const std::string all = lines({"cli::bench_adds: benchmark", "cli::fails_after_printing: test",
                                   "cli::ignored_with_reason: test", "cli::prints_and_passes: test"});
    // "--ignored" narrows the list to the one ignored test, and the count follows the narrowed
    // list: "1 test, 0 benchmarks". In JSON that test is in both "tests" and "ignored", so the
    // ignored figure is a part of the total and not an addition to it.
    check(
        fixture("cli_mixed"),
        {
            {"pretty", {"--list"}, {}, all + "\n3 tests, 1 benchmark\n", "", 0},
            {"only ignored",
             {"--list", "--ignored"},
             {},
             "cli::ignored_with_reason: test\n\n1 test, 0 benchmarks\n",
             "",
             0},
            {"json counts ignored",
             {"--list", "-Z", "unstable-options", "--format", "json", "ignored"},
             unstable,
             "{ \"type\": \"suite\", \"event\": \"discovery\" }\n"
             "{ \"type\": \"test\", \"event\": \"discovered\", \"name\": \"cli::ignored_with_reason\", \"ignore\": true, "
             "\"ignore_message\": \"slow on purpose\", \"source_path\": \"tests/fixtures/cli_mixed.cpp\", "
             "\"start_line\": " +
                 std::to_string(ignored_at.line) + ", \"start_col\": " + std::to_string(ignored_at.column) +
                 ", \"end_line\": " + std::to_string(ignored_at.line) +
                 ", \"end_col\": " + std::to_string(ignored_at.end_column) +
                 " }\n"
                 "{ \"type\": \"suite\", \"event\": \"completed\", \"tests\": 1, \"benchmarks\": 0, \"total\": 1, "
                 "\"ignored\": 1 }\n",
             "",
             0},
        });
}

struct TempDir : test_files::TempDir {
    // The base has to be named with its namespace. Inside this struct plain `TempDir` means the
    // struct itself, which has no constructor taking a string.
    TempDir() : test_files::TempDir("cli_e2e") {}
};

TEST(CommandLineEndToEnd, LogfileOfAListing) {
    TempDir dir;
    // Stops the test if there is no directory. With an empty path the log would be looked for at
    // "/out.txt", and the failures would say nothing about the real cause.
    ASSERT_FALSE(dir.path().empty());
    // The log name is relative and the child's working directory is the scratch one, so finding
    // the file there shows that the name is resolved against the directory the program runs in.
    Result result = run({.program = selftest(), .args = {"--logfile", "out.txt", "--list"}, .cwd = dir.path()});
    EXPECT_EQ(result.out, listing_all + "\n3 tests, 0 benchmarks\n");
    // The warning ends without a newline. It goes to standard error, so the listing on standard
    // output is the same as without a log.
    EXPECT_EQ(result.err, "warning: `--logfile` is deprecated");
    EXPECT_EQ(result.exit_code, 0);
    // The log has its own format: the kind comes before the name, and there is no closing count.
    // The listing says "NAME: test" where the log says "test NAME".
    EXPECT_EQ(read_file(dir.path() + "/out.txt"), lines({"test " + D, "test " + R, "test " + F}));
}

// Unlike the listing's log, a run's log records outcomes, and here its path is absolute and
// attached with "=".
TEST(CommandLineEndToEnd, LogfileOfARun) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.path() + "/run.log";
    {
        // Puts old content in the log first, so the comparison at the end also shows that a run
        // replaces the file and does not append to it. The inner block closes the stream, and so
        // writes the text out, before the program starts.
        std::ofstream stale(path);
        stale << "left from before\n";
    }
    Result result = run({.program = selftest(), .args = {"--test-threads", "1", "--logfile=" + path}});
    EXPECT_EQ(mask(result.out), pretty_ok({ok(D), ok(R), ok(F)}, 3, 0, 0));
    EXPECT_EQ(result.err, "warning: `--logfile` is deprecated");
    EXPECT_EQ(result.exit_code, 0);
    // The outcome comes first, then the name. The order is that of the single-threaded run, and
    // the line written beforehand must be gone.
    EXPECT_EQ(read_file(path), lines({"ok " + D, "ok " + R, "ok " + F}));
}

// Failures to open or write a file have to end with a message and status 101, not with a crash or
// a silent success.
TEST(CommandLineEndToEnd, IoErrors) {
    const std::string warning = "warning: `--logfile` is deprecated";
    // The same wording is expected when a run fails as when a listing does; the help has a message
    // of its own.
    const std::string io_error = "error: io error when listing tests: ";
    const std::string not_found = io_error + "os error 2 (NotFound): No such file or directory\n";
    const std::string full = io_error + "os error 28 (StorageFull): No space left on device\n";
    // `stdout_path` sends the child's standard output to a file or device. With std::nullopt it is
    // left unset and the output is compared as usual.
    struct Row {
        const char* what;
        std::vector<std::string> args;
        std::optional<std::string> stdout_path;
        std::string out;
        std::string err;
    };
    // The log rows join the warning and the error with nothing between them, because the warning
    // has no newline of its own. The other rows use /dev/full, where Linux fails each write with
    // "no space left" (error 28), so write errors can be tested without filling a disk.
    const Row rows[] = {
        {"listing log in a missing directory",
         {"--logfile", "/nonexistent-cli-dir/out.txt", "--list"},
         std::nullopt,
         "",
         warning + not_found},
        {"run log in a missing directory",
         {"--logfile", "/nonexistent-cli-dir/out.txt"},
         std::nullopt,
         "",
         warning + not_found},
        {"listing to a full device", {"--list"}, "/dev/full", "", full},
        {"run to a full device", {"--test-threads", "1"}, "/dev/full", "", full},
        {"help to a full device",
         {"--help"},
         "/dev/full",
         "",
         "error: io error when writing the help: os error 28 (StorageFull): No space left on device\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // No masking is needed: these runs fail before anything with a duration or a thread id is
        // printed.
        Result result = run({.program = selftest(), .args = row.args, .stdout_path = row.stdout_path});
        EXPECT_EQ(result.out, row.out);
        EXPECT_EQ(result.err, row.err);
        EXPECT_EQ(result.exit_code, 101);
    }
}

// --- errors ---------------------------------------------------------------------

std::string error(const std::string& text) { return "error: " + text + "\n"; }

// The message for a gated flag. A gated option that takes a value, and a gated format, are worded
// differently ("option", "format"), so those rows call error() with the full text.
std::string gate(const std::string& flag) {
    return error("The \"" + flag + "\" flag is only accepted on the preview channel with -Z unstable-options");
}

// In each row standard output must stay empty: a command line that is refused must not start a
// report.
TEST(CommandLineEndToEnd, CommandLineErrors) {
    // Leaves its parenthesis open; each row adds the reason and the closing one.
    const std::string bad_number = "argument for --test-threads must be a number > 0 (error: ";
    // "+0" and "00" are valid numbers equal to zero, so they get the zero message and not the
    // parse one. 18446744073709551616 is 2 to the power 64, one more than an unsigned 64-bit
    // number can hold. "--test-threads=" has a value that is empty, while "--test-threads" at the
    // end has none, and the two errors differ. In "-hx" the h is accepted and the x still fails
    // the scan.
    check(
        selftest(),
        {
            {"repeated help", {"-h", "-h"}, {}, "", error("Option 'help' given more than once"), 101},
            {"flag with a value", {"--list=1"}, {}, "", error("Option 'list' does not take an argument"), 101},
            {"unknown option", {"--colour", "always"}, {}, "", error("Unrecognized option: 'colour'"), 101},
            {"unknown short option", {"-hx"}, {}, "", error("Unrecognized option: 'x'"), 101},
            {"scan errors win over the help", {"--help", "--bogus"}, {}, "", error("Unrecognized option: 'bogus'"), 101},
            {"mutually exclusive",
             {"--ignored", "--include-ignored"},
             {},
             "",
             error("the options --include-ignored and --ignored are mutually exclusive"),
             101},
            {"zero threads", {"--test-threads", "0"}, {}, "", error("argument for --test-threads must not be 0"), 101},
            {"plus zero threads",
             {"--test-threads", "+0"},
             {},
             "",
             error("argument for --test-threads must not be 0"),
             101},
            {"double zero threads",
             {"--test-threads=00"},
             {},
             "",
             error("argument for --test-threads must not be 0"),
             101},
            {"negative threads",
             {"--test-threads", "-1"},
             {},
             "",
             error(bad_number + "invalid digit found in string)"),
             101},
            {"letters", {"--test-threads", "x"}, {}, "", error(bad_number + "invalid digit found in string)"), 101},
            {"empty thread count",
             {"--test-threads="},
             {},
             "",
             error(bad_number + "cannot parse integer from empty string)"),
             101},
            {"huge thread count",
             {"--test-threads", "18446744073709551616"},
             {},
             "",
             error(bad_number + "number too large to fit in target type)"),
             101},
            {"thread count missing", {"--test-threads"}, {}, "", error("Argument to option 'test-threads' missing"), 101},
            {"color is case-sensitive",
             {"--color", "Always"},
             {},
             "",
             error("argument for --color must be auto, always, or never (was Always)"),
             101},
            {"unknown format",
             {"--format", "xml"},
             {},
             "",
             error("argument for --format must be pretty, terse, json or junit (was xml)"),
             101},
        });
}

// Gates are checked before values: "--shuffle-seed x" without the unlock complains about the gate,
// and "x" is never called a bad number.
TEST(CommandLineEndToEnd, GatesWithoutTheUnlock) {
    // Expected whenever -Z is given without the setting, whatever its value: "foo" gets this
    // message too, and is called unrecognized only once the setting is there.
    const std::string z_error = error("the option `Z` is only accepted on the preview channel");
    // With several gated flags one error is reported, and the order of the arguments does not
    // choose it: "--ensure-time --fail-fast" names fail-fast. The last row has both halves of the
    // unlock, so its seed gets as far as being parsed, and "+" fails for having no digits.
    check(selftest(),
          {
              {"shuffle", {"--shuffle"}, {}, "", gate("shuffle"), 101},
              {"fail fast", {"--fail-fast"}, {}, "", gate("fail-fast"), 101},
              {"report time", {"--report-time"}, {}, "", gate("report-time"), 101},
              {"ensure time", {"--ensure-time"}, {}, "", gate("ensure-time"), 101},
              {"force in process", {"--force-run-in-process"}, {}, "", gate("force-run-in-process"), 101},
              {"exclude should panic", {"--exclude-should-panic"}, {}, "", gate("exclude-should-panic"), 101},
              {"gated flags in fixed order", {"--ensure-time", "--fail-fast"}, {}, "", gate("fail-fast"), 101},
              {"shuffle seed",
               {"--shuffle-seed", "x"},
               {},
               "",
               error("The \"shuffle-seed\" option is only accepted on the preview channel with -Z unstable-options"),
               101},
              {"json",
               {"--format", "json"},
               {},
               "",
               error("The \"json\" format is only accepted on the preview channel with -Z unstable-options"),
               101},
              {"junit",
               {"--format", "junit"},
               {},
               "",
               error("The \"junit\" format is only accepted on the preview channel with -Z unstable-options"),
               101},
              // The setting alone does not unlock, and -Z alone needs the setting.
              {"setting without -Z", {"--shuffle"}, unstable, "", gate("shuffle"), 101},
              {"-Z without the setting", {"-Z", "unstable-options"}, {}, "", z_error, 101},
              {"-Z with a bad value, no setting", {"-Z", "foo"}, {}, "", z_error, 101},
              {"-Z with a bad value", {"-Z", "foo"}, unstable, "", error("Unrecognized option to `Z`"), 101},
              {"-Z at the end", {"-Z"}, unstable, "", error("Argument to option 'Z' missing"), 101},
              {"unlocked bad seed",
               {"-Z", "unstable-options", "--shuffle-seed", "+"},
               unstable,
               "",
               error("argument for --shuffle-seed must be a number (error: invalid digit found in string)"),
               101},
          });
}

TEST(CommandLineEndToEnd, GatesWithTheUnlock) {
    // What the unlocked rows share: the argument half of the unlock, and one thread so that the
    // order of results is the shuffle's alone.
    const std::vector<std::string> z = {"-Z", "unstable-options", "--test-threads", "1"};
    // Takes the row's arguments by value and puts the shared ones in front of that copy, so `z`
    // stays as it is for the next row. An empty list gives just the shared arguments.
    auto with_z = [&](std::vector<std::string> args) {
        args.insert(args.begin(), z.begin(), z.end());
        return args;
    };
    // The leading space belongs to it, since pretty_ok adds the suffix straight after "tests".
    const std::string seed_42 = " (shuffle seed: 42)";
    // The orders for seeds 42 and 0 are part of the expected behaviour: a change to the shuffle's
    // generator or to how it picks would fail here. Seed 42 is given by option, by setting, and by
    // setting next to a shuffle setting, and must give R, D, F each time. "--report-time" puts the
    // time in angle brackets, so `<<T>s>` is a masked duration inside them. The junit row selects
    // no test, which leaves a suite with zero counts and no entries.
    check(
        selftest(),
        {
            {"unlock alone", with_z({}), unstable, pretty_ok({ok(D), ok(R), ok(F)}, 3, 0, 0), "", 0},
            {"attached -Z value",
             {"-Zunstable-options", "--test-threads=1", "--fail-fast"},
             unstable,
             pretty_ok({ok(D), ok(R), ok(F)}, 3, 0, 0),
             "",
             0},
            {"shuffle with a seed", with_z({"--shuffle", "--shuffle-seed", "42"}), unstable,
             pretty_ok({ok(R), ok(D), ok(F)}, 3, 0, 0, seed_42), "", 0},
            {"a seed alone shuffles", with_z({"--shuffle-seed", "0"}), unstable,
             pretty_ok({ok(F), ok(R), ok(D)}, 3, 0, 0, " (shuffle seed: 0)"), "", 0},
            {"seed from the setting",
             with_z({}),
             {{"RYN_TEST_UNSTABLE", "1"}, {"RYN_TEST_SHUFFLE_SEED", "42"}},
             pretty_ok({ok(R), ok(D), ok(F)}, 3, 0, 0, seed_42),
             "",
             0},
            {"shuffle setting 0 keeps the order",
             with_z({}),
             {{"RYN_TEST_UNSTABLE", "1"}, {"RYN_TEST_SHUFFLE", "0"}},
             pretty_ok({ok(D), ok(R), ok(F)}, 3, 0, 0),
             "",
             0},
            {"shuffle setting with a seed setting",
             with_z({}),
             {{"RYN_TEST_UNSTABLE", "1"}, {"RYN_TEST_SHUFFLE", "yes"}, {"RYN_TEST_SHUFFLE_SEED", "42"}},
             pretty_ok({ok(R), ok(D), ok(F)}, 3, 0, 0, seed_42),
             "",
             0},
            // Without the unlock the shuffle settings are never read.
            {"locked shuffle settings do no harm",
             {"--test-threads", "1"},
             {{"RYN_TEST_SHUFFLE", "1"}, {"RYN_TEST_SHUFFLE_SEED", "abc"}},
             pretty_ok({ok(D), ok(R), ok(F)}, 3, 0, 0),
             "",
             0},
            {"report time", with_z({"--report-time", "framing"}), unstable,
             "\nrunning 1 test\ntest " + F +
                 " ... ok <<T>s>\n\ntest result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 2 filtered out; "
                 "finished in <T>s\n\n",
             "", 0},
            {"force in process and exclude should panic", with_z({"--force-run-in-process", "--exclude-should-panic"}),
             unstable, pretty_ok({ok(D), ok(R), ok(F)}, 3, 0, 0), "", 0},
            {"junit", with_z({"--format", "junit", "--exact", "nothing"}), unstable,
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?><testsuites><testsuite name=\"test\" package=\"test\" id=\"0\" "
             "errors=\"0\" failures=\"0\" tests=\"0\" skipped=\"0\" ><system-out/><system-err/></testsuite>"
             "</testsuites>\n",
             "", 0},
        });
}

// The seed is picked by the program, so the order cannot be predicted and the result lines are not
// compared.
TEST(CommandLineEndToEnd, ShuffleWithoutSeedAnnouncesOne) {
    Result result = run({.program = selftest(),
                         .args = {"-Z", "unstable-options", "--shuffle", "--test-threads", "1"},
                         .env = unstable});
    // Needs at least one digit between the colon and the parenthesis, so a header that leaves the
    // seed out does not match. The search runs on unmasked output, as the header has nothing that
    // mask() is needed for.
    static const std::regex seed(R"(running 3 tests \(shuffle seed: [0-9]+\)\n)");
    EXPECT_TRUE(std::regex_search(result.out, seed)) << result.out;
    EXPECT_EQ(result.exit_code, 0);
}

// --- failures on the main thread -------------------------------------------------

TEST(CommandLineEndToEnd, MalformedSettingsAndArgumentsEndWithAFailureReport) {
    // These rows expect a failure report from main_failure, not the one-line "error: " text,
    // though the status is 101 in both cases. The seed and time-limit rows include the unlock,
    // since a locked run does not read the shuffle settings and "--report-time" is gated. "100,50"
    // fails because the warning limit is above the critical one. The byte E9 opens a multi-byte
    // UTF-8 sequence that never continues, and FF cannot occur in UTF-8; the report shows both
    // escaped.
    check(selftest(), {
                          {"shuffle seed setting",
                           {"-Z", "unstable-options"},
                           {{"RYN_TEST_UNSTABLE", "1"}, {"RYN_TEST_SHUFFLE_SEED", "abc"}},
                           "",
                           main_failure("RYN_TEST_SHUFFLE_SEED is `abc`, should be a number."),
                           101},
                          {"thread-count setting",
                           {},
                           {{"RYN_TEST_THREADS", "0"}},
                           "",
                           main_failure("RYN_TEST_THREADS is `0`, should be a positive integer."),
                           101},
                          {"time-limit setting",
                           {"-Z", "unstable-options", "--report-time"},
                           {{"RYN_TEST_UNSTABLE", "1"}, {"RYN_TEST_TIME_UNIT", "100,50"}},
                           "",
                           main_failure("Test execution warn time should be less or equal to the critical time"),
                           101},
                          {"argument that is not UTF-8",
                           {"--list", "caf\xE9"},
                           {},
                           "",
                           main_failure("argument is not valid Unicode: \"caf\\xE9\""),
                           101},
                          // Checked before anything is parsed: the help does not save it.
                          {"not UTF-8 before the help",
                           {"-h", "\xFF"},
                           {},
                           "",
                           main_failure("argument is not valid Unicode: \"\\xFF\""),
                           101},
                      });
}

// --- help ---------------------------------------------------------------------

// The complete help, pinned in a file beside this test; PROG stands for the
// program name.
std::string expected_help(const std::string& program) {
    // Read from the source tree, so a change to the help text means changing that file and not
    // this code.
    std::string help = read_file(std::string(RYN_SOURCE_DIR) + "/tests/e2e/command_line_help.txt");
    const std::string placeholder = "Usage: PROG ";
    // "Usage: " is 7 characters and PROG is 4, hence the two numbers; they have to change with the
    // placeholder. Text that does not start with it is returned as it was, which the Help test
    // notices. An empty program name leaves two spaces after the colon.
    if (help.starts_with(placeholder)) help.replace(7, 4, program);
    return help;
}

TEST(CommandLineEndToEnd, Help) {
    const std::string help = expected_help(selftest());
    // Checks the pinned text itself before it is used: if the placeholder was not replaced or the
    // opening lines are gone, the test stops here instead of blaming the program in each row.
    ASSERT_TRUE(help.starts_with("Usage: " + selftest() + " [OPTIONS] [FILTERS...]\n\nOptions:\n"));
    // "--h" is accepted like "-h". The later rows carry values and flags that would be refused
    // without the help, such as zero threads or a locked "--shuffle". They scan well, though, and
    // that is enough; an unknown option still wins over the help, as CommandLineErrors shows.
    check(selftest(),
          {
              {"-h", {"-h"}, {}, help, "", 0},
              {"--help", {"--help"}, {}, help, "", 0},
              {"--h", {"--h"}, {}, help, "", 0},
              // After a successful scan the help wins over every other check.
              {"help with bad values", {"--help", "--color=bogus", "--shuffle", "--test-threads", "0"}, {}, help, "", 0},
              {"help with filters and list", {"decodes", "--list", "-h"}, {}, help, "", 0},
          });
}

TEST(CommandLineEndToEnd, HelpNamesTheProgramAsInvoked) {
    // `program` is the file that is run, `argv0` the name it is told it has.
    struct Row {
        std::string program;
        std::string argv0;
    };
    // The fixture's row expects the same pinned text, so the help must not depend on which test
    // list is linked in. The empty name must be printed as empty and not replaced by the path of
    // the executable.
    const Row rows[] = {
        {selftest(), "renamed-selftest"},
        {selftest(), "/some/where/else"},
        {fixture("cli_mixed"), "cli"},
        {selftest(), ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.argv0);
        Result result = run({.program = row.program, .args = {"-h"}, .argv0 = row.argv0});
        // The expectation is built from argv0 alone; `row.program` must not show up in the usage
        // line.
        EXPECT_EQ(result.out, expected_help(row.argv0));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_code, 0);
    }
}

// --- capture, failures and benchmarks in a mixed list ---------------------------

const std::string failure_section =
    "\nfailures:\n\n"
    "---- cli::fails_after_printing stdout ----\n"
    "about to fail\n"
    "\nthread 'cli::fails_after_printing' (TID) panicked at tests/fixtures/cli_mixed.cpp:<L>:<C>:\n"
    "assertion failed: 1 + 1 == 3\n"
    "note: run with `RYN_BACKTRACE=1` environment variable to display a backtrace\n"
    "\n"
    "\nfailures:\n"
    "    cli::fails_after_printing\n";

// Standard error is empty in each of these rows, the failing one included: its failure report is
// captured and printed with the rest on standard output.
TEST(CommandLineEndToEnd, MixedListRuns) {
    // The joined spelling keeps this a single argument, so that it fits at the front of each row's
    // list.
    const std::string one = "--test-threads=1";
    // The first row's counts: bench_adds and prints_and_passes make 2 passed, since without
    // "--bench" the benchmark runs once as a test and 0 are measured. For the no-capture setting
    // "0" keeps capture on but "false" turns it off, so it is not read as a true-or-false word.
    // Uncaptured text lands between "... " and "ok" because the name is written before the test
    // runs.
    check(
        fixture("cli_mixed"),
        {
            {"a failure makes the status 101 after the whole report",
             {one},
             {},
             "\nrunning 4 tests\n"
             "test cli::bench_adds ... ok\n"
             "test cli::fails_after_printing ... FAILED\n"
             "test cli::ignored_with_reason ... ignored, slow on purpose\n"
             "test cli::prints_and_passes ... ok\n" +
                 failure_section +
                 "\ntest result: FAILED. 2 passed; 1 failed; 1 ignored; 0 measured; 0 filtered out; finished in <T>s\n\n",
             "",
             101},
            {"captured output is shown with --show-output",
             {one, "--show-output", "prints"},
             {},
             "\nrunning 1 test\ntest cli::prints_and_passes ... ok\n"
             "\nsuccesses:\n\n---- cli::prints_and_passes stdout ----\nhello from a test\n\n"
             "\nsuccesses:\n    cli::prints_and_passes\n"
             "\ntest result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 3 filtered out; finished in <T>s\n\n",
             "",
             0},
            {"no-capture setting 0 leaves capture on",
             {one, "prints"},
             {{"RYN_TEST_NOCAPTURE", "0"}},
             "\nrunning 1 test\ntest cli::prints_and_passes ... ok\n"
             "\ntest result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 3 filtered out; finished in <T>s\n\n",
             "",
             0},
            {"no-capture setting false turns it off",
             {one, "prints"},
             {{"RYN_TEST_NOCAPTURE", "false"}},
             "\nrunning 1 test\ntest cli::prints_and_passes ... hello from a test\nok\n"
             "\ntest result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 3 filtered out; finished in <T>s\n\n",
             "",
             0},
            {"--no-capture prints directly",
             {one, "--no-capture", "prints"},
             {},
             "\nrunning 1 test\ntest cli::prints_and_passes ... hello from a test\nok\n"
             "\ntest result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 3 filtered out; finished in <T>s\n\n",
             "",
             0},
            {"ignored tests run with --include-ignored",
             {one, "--include-ignored", "ignored"},
             {},
             "\nrunning 1 test\ntest cli::ignored_with_reason ... ok\n"
             "\ntest result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 3 filtered out; finished in <T>s\n\n",
             "",
             0},
            {"skipping the failure succeeds",
             {one, "--skip", "fails"},
             {},
             "\nrunning 3 tests\n"
             "test cli::bench_adds ... ok\n"
             "test cli::ignored_with_reason ... ignored, slow on purpose\n"
             "test cli::prints_and_passes ... ok\n"
             "\ntest result: ok. 2 passed; 0 failed; 1 ignored; 0 measured; 1 filtered out; finished in <T>s\n\n",
             "",
             0},
        });
}

// The counterpart of MixedListRuns, where the same entry is reported as "ok" and counted as
// passed.
TEST(CommandLineEndToEnd, BenchmarksRunOnlyWithBench) {
    Result result = run({.program = fixture("cli_mixed"), .args = {"--test-threads", "1", "--bench", "bench"}});
    std::string out = mask(result.out);
    // The figures after "bench: " differ from run to run, so the output is checked up to them and
    // again from the summary on.
    EXPECT_TRUE(out.starts_with("\nrunning 1 test\ntest cli::bench_adds ... bench: ")) << out;
    // A measured benchmark counts as measured and not as passed: 0 passed, 1 measured, and the
    // fixture's other three entries filtered out.
    EXPECT_TRUE(
        out.ends_with("\ntest result: ok. 0 passed; 0 failed; 0 ignored; 1 measured; 3 filtered out; "
                      "finished in <T>s\n\n"))
        << out;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 0);
}

TEST(CommandLineEndToEnd, ThreadsStartedByATestCaptureIntoItsBuffer) {
    // "--show-output" is what makes this visible: the captured output of a passing test is not
    // printed otherwise.
    Result result = run({.program = fixture("cli_capture"),
                         .args = {"--test-threads", "1", "--show-output", "spawned"}});
    // The thread's text must stand under the heading of the test that started it. Had it bypassed
    // the capture, it would appear between "... " and "ok", as in the no-capture rows above.
    EXPECT_EQ(mask(result.out),
              "\nrunning 1 test\ntest capture::spawned_thread_prints ... ok\n"
              "\nsuccesses:\n\n---- capture::spawned_thread_prints stdout ----\nfrom a spawned thread\n\n"
              "\nsuccesses:\n    capture::spawned_thread_prints\n"
              "\ntest result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 1 filtered out; finished in <T>s\n\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 0);
}

TEST(CommandLineEndToEnd, FailureThatCannotUnwindDumpsCapturedOutputFirst) {
    // Ends where the result would follow. The process dies before there is one, so the label must
    // already have reached standard output when the abort comes.
    const std::string label = "\nrunning 1 test\ntest capture::aborts_while_unwinding ... ";
    // Has no status or error field: the ending is the same for both rows and is checked in the
    // loop.
    struct Row {
        const char* what;
        std::vector<std::string> args;
        std::string out;
    };
    // The two rows differ in where the first failure report ends up. With capture on it is part of
    // the dump on standard output; with capture off standard output has just the test's own line.
    const Row rows[] = {
        // The dump holds what the test printed and its first failure report.
        {"capture on",
         {"--test-threads", "1", "aborts"},
         label +
             "captured before the abort\n"
             "\nthread 'capture::aborts_while_unwinding' (TID) panicked at tests/fixtures/cli_capture.cpp:<L>:<C>:\n"
             "assertion failed: false\n"
             "note: run with `RYN_BACKTRACE=1` environment variable to display a backtrace\n"},
        // Nothing was captured, so nothing is dumped; the text went out directly.
        {"capture off", {"--test-threads", "1", "--no-capture", "aborts"}, label + "captured before the abort\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Result result = run({.program = fixture("cli_capture"), .args = row.args});
        EXPECT_EQ(mask(result.out), row.out);
        // Standard error is checked in parts: the reason for the second failure somewhere in it,
        // and the abort notice at its very end, so nothing may be written after that notice.
        EXPECT_NE(result.err.find("raised while unwinding"), std::string::npos) << result.err;
        EXPECT_TRUE(result.err.ends_with("thread caused non-unwinding panic. aborting.\n")) << result.err;
        // The process has to be killed by SIGABRT, so there is no exit status to compare; check()
        // could not express this.
        EXPECT_EQ(result.signal, SIGABRT);
    }
}

}  // namespace
}  // namespace ryn::e2e
