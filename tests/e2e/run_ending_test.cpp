// Runs that a test ends from inside (a fault, an abort, an exception through
// noexcept, exit, quick_exit, _exit, _Exit) or a signal ends from outside:
// the report is complete all the same (the finished results, the ended test
// as failed with what it captured, the failures section, the summary, a
// valid JUnit document), and the process ends as the ending would have ended
// it, with the failure status for the exit calls. Also the edges of the
// process around a run: the premature-exit marker at a path where something
// exists, a closed standard error, and a stack setting below what the
// runner's own failure path needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <regex>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "expected_output.hpp"
#include "machine_check.hpp"
#include "process.hpp"
#include "scratch_files.hpp"

namespace ryn::e2e {
namespace {

using test_files::read_file;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

const bool no_core_files = [] {
    rlimit none{0, 0};
    return setrlimit(RLIMIT_CORE, &none) == 0;
}();

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

struct TempDir : test_files::TempDir {
    TempDir() : test_files::TempDir("ryn_ending") {}
};

std::string mask(std::string_view text) {
    static const std::regex position(R"(panicked at [^:\n]+:[0-9]+:[0-9]+:)");
    return std::regex_replace(mask_thread_ids(mask_durations(text)), position, "panicked at <LOCATION>:");
}

Result run_suite(std::vector<std::string> args, Env env = {}) {
    return run(
        {.program = fixture("ending_suite"), .args = std::move(args), .env = std::move(env), .timeout_seconds = 60});
}

const std::string b_fails_output =
    "printed by b_fails\n\nthread 'ending::b_fails' (TID) panicked at <LOCATION>:\nassertion failed: zero() == 1\n"
    "note: run with `RYN_BACKTRACE=1` environment variable to display a backtrace\n";

// The pretty report of one thread running a_passes, b_fails, then `ended`,
// which ends the process with `captured` as its output and `message`; the
// test after it never starts.
std::string pretty_ended(const std::string& ended, const std::string& captured, const std::string& message) {
    return "\nrunning 4 tests\ntest ending::a_passes ... ok\ntest ending::b_fails ... FAILED\ntest " + ended +
           " ... FAILED\n\nfailures:\n\n---- ending::b_fails stdout ----\n" + b_fails_output + "\n---- " + ended +
           " stdout ----\n" + captured + "note: " + message + "\n\nfailures:\n    ending::b_fails\n    " + ended +
           "\n\ntest result: FAILED. 1 passed; 2 failed; 0 ignored; 0 measured; 10 filtered out; finished in <T>s\n\n";
}

std::vector<std::string> one_thread_with(const std::string& ended) {
    return {"--test-threads", "1", "--exact", "ending::a_passes", "ending::b_fails", ended, "ending::z_passes"};
}

TEST(RunEndingEndToEnd, AnExitCallInATestFailsItAndCompletesTheReport) {
    struct Row {
        std::string test;
        std::string printed;
        std::string call;
        // exit runs the atexit handlers; the others do not.
        std::string err;
    } rows[] = {
        {"ending::d_exits_0", "printed before exit(0)\n", "exit(0)", "atexit handler ran\n"},
        {"ending::d_exits_3", "", "exit(3)", "atexit handler ran\n"},
        {"ending::d_exits_from_its_thread", "", "exit(0)", "atexit handler ran\n"},
        {"ending::d_quick_exit_0", "", "quick_exit(0)", ""},
        {"ending::d_low_exit_0", "", "_exit(0)", ""},
        {"ending::d_low_capital_exit_0", "", "_Exit(0)", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.test);
        Result result = run_suite(one_thread_with(row.test));
        EXPECT_EQ(mask(result.out), pretty_ended(row.test, row.printed, "the test ended the process with " + row.call));
        EXPECT_EQ(result.err, row.err);
        EXPECT_EQ(result.exit_code, 101);
    }
}

TEST(RunEndingEndToEnd, AFatalSignalInATestFailsItCompletesTheReportAndEndsByTheSignal) {
    ASSERT_TRUE(no_core_files);
    struct Row {
        std::string test;
        std::string printed;
        // What the C++ library writes on standard error before the signal
        // (through the stream, so it is captured).
        std::string library_says;
        int signal;
        std::string signal_text;
        bool sanitizers_report = false;
    } rows[] = {
        {"ending::c_segfaults", "printed before the fault\n", "", SIGSEGV, "SIGSEGV (Segmentation fault)", true},
        {"ending::c_aborts", "printed before abort\n", "", SIGABRT, "SIGABRT (Aborted)"},
        {"ending::c_throws_through_noexcept", "",
         "terminate called after throwing an instance of 'std::runtime_error'\n  what():  thrown through noexcept\n",
         SIGABRT, "SIGABRT (Aborted)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.test);
        Result result = run_suite(one_thread_with(row.test));
        if (sanitized && row.sanitizers_report) {
            EXPECT_NE(result.exit_code, 0);
            continue;
        }
        const std::string header = "\nthread '" + row.test + "' (TID) received signal " + row.signal_text + "\n";
        EXPECT_EQ(mask(result.out),
                  pretty_ended(row.test, row.printed + row.library_says + header,
                               "the test ended the process with signal " + std::to_string(row.signal) + " (" +
                                   row.signal_text.substr(0, row.signal_text.find(' ')) + ")"));
        const std::string err = mask_thread_ids(result.err);
        ASSERT_EQ(err.substr(0, header.size() + 17), header + "stack backtrace:\n");
        // The short trace by default: the body is the last frame shown.
        EXPECT_NE(err.find(": " + row.test + "()\n"), std::string::npos) << err;
        EXPECT_EQ(err.find("/runner/"), std::string::npos) << err;
        EXPECT_TRUE(
            err.ends_with("for a verbose backtrace.\nnote: run with `RYN_TEST_ISOLATE=1` to keep running "
                          "after a crash\n"))
            << err;
        EXPECT_EQ(result.signal, row.signal);
    }
}

// Traces name the sources as the build named them (relative to the source
// root, as "panicked at" does), never by the build machine's full paths: the
// crash trace and the failure report's trace, short and full.
TEST(RunEndingEndToEnd, TracesNameTheSourcesAsTheBuildNamedThem) {
    ASSERT_TRUE(no_core_files);
    const std::string suite = "tests/fixtures/ending_suite.cpp";
    const std::string root = std::string(RYN_SOURCE_DIR) + "/";
    if (!sanitized) {
        // The sanitizers report a fault themselves.
        Result result = run_suite({"--test-threads", "1", "--exact", "ending::c_segfaults"});
        EXPECT_EQ(mask_thread_ids(result.err),
                  "\nthread 'ending::c_segfaults' (TID) received signal SIGSEGV (Segmentation fault)\nstack "
                  "backtrace:\n   0: ending::c_segfaults()\n             at " +
                      suite + ":" + std::to_string(marked_line(suite, "fault").number) +
                      "\nnote: some details are omitted, run with `RYN_BACKTRACE=full` for a verbose backtrace.\n"
                      "note: run with `RYN_TEST_ISOLATE=1` to keep running after a crash\n");
        EXPECT_EQ(result.signal, SIGSEGV);
    }
    {
        Result result = run_suite({"--test-threads", "1", "--exact", "ending::c_aborts"}, {{"RYN_BACKTRACE", "full"}});
        EXPECT_EQ(result.signal, SIGABRT);
        EXPECT_NE(result.err.find("\n                               at " + suite + ":" +
                                  std::to_string(marked_line(suite, "abort").number) + "\n"),
                  std::string::npos)
            << result.err;
        // The runner's own frames are in the full form, by their paths too.
        EXPECT_NE(result.err.find("\n                               at runner/execution/"), std::string::npos)
            << result.err;
        EXPECT_EQ(result.err.find(root), std::string::npos) << result.err;
    }
    for (const std::string style : {"1", "full"}) {
        SCOPED_TRACE(style);
        Result result = run_suite({"--test-threads", "1", "--exact", "ending::b_fails"}, {{"RYN_BACKTRACE", style}});
        EXPECT_EQ(result.exit_code, 101);
        const std::string indent(style == "full" ? 31 : 13, ' ');
        EXPECT_NE(result.out.find("ending::b_fails()\n" + indent + "at " + suite + ":" +
                                  std::to_string(marked_line(suite, "b_fails").number) + "\n"),
                  std::string::npos)
            << result.out;
        EXPECT_EQ(result.out.find(root), std::string::npos) << result.out;
    }
}

// Several threads, every format, a log file and a document file: the
// finished results, the crashed test as failed, the summary and documents
// that their consumers read.
TEST(RunEndingEndToEnd, EveryFormatIsCompleteAfterACrashAmongSeveralThreads) {
    ASSERT_TRUE(no_core_files);
    for (const std::string ended : {"ending::c_aborts", "ending::d_exits_0"}) {
        for (const std::string format : {"pretty", "terse", "json", "junit"}) {
            SCOPED_TRACE(ended + " " + format);
            TempDir dir;
            ASSERT_TRUE(dir.ok());
            Result result = run_suite({"--test-threads", "4", "-Z", "unstable-options", "--format", format, "--logfile",
                                       dir / "log", "--exact", "ending::a_passes", "ending::b_fails", ended,
                                       "ending::z_passes"},
                                      {{"RYN_TEST_UNSTABLE", "1"}, {"XML_OUTPUT_FILE", dir / "test.xml"}});
            if (ended == "ending::c_aborts") {
                EXPECT_EQ(result.signal, SIGABRT) << result.err;
            } else {
                EXPECT_EQ(result.exit_code, 101) << result.err;
            }
            const std::string document = read_file(dir / "test.xml");
            EXPECT_EQ(machine::junit_schema_errors(document), std::nullopt) << document;
            EXPECT_NE(document.find("name=\"" + ended.substr(8) +
                                    "\" time=\"0\"><failure message=\"the test ended "
                                    "the process with "),
                      std::string::npos)
                << document;
            EXPECT_EQ(dir.entries(), (std::vector<std::string>{"log", "test.xml"}));
            const std::string log = read_file(dir / "log");
            EXPECT_NE(log.find(") " + ended + "\n"), std::string::npos) << log;
            // The other tests finished before the ending, were cut short by
            // it, or never started (no test starts once a test ends the
            // process): one line each at most, and the JSON rows below show
            // that every test that started has its result.
            for (const std::string test : {"ending::a_passes", "ending::b_fails", ended.c_str(), "ending::z_passes"}) {
                const std::size_t at = log.find(" " + test + "\n");
                if (at != std::string::npos) {
                    EXPECT_EQ(log.find(" " + test + "\n", at + 1), std::string::npos) << test << "\n" << log;
                }
            }
            if (format == "json") {
                auto lines = machine::parse_json_lines(result.out);
                ASSERT_TRUE(lines.has_value()) << lines.error() << result.out;
                ASSERT_FALSE(lines->empty());
                EXPECT_EQ(lines->back().at(1), machine::str("event", "failed")) << result.out;
                EXPECT_EQ(lines->back().at(2).key, "passed") << result.out;
                EXPECT_EQ(lines->back().at(3).key, "failed") << result.out;
                EXPECT_NE(lines->back().at(3).value, "0") << result.out;
                std::size_t started = 0;
                std::size_t finished = 0;
                for (const machine::JsonObject& line : *lines) {
                    if (line.size() < 2 || line.at(0) != machine::str("type", "test")) continue;
                    (line.at(1) == machine::str("event", "started") ? started : finished) += 1;
                }
                EXPECT_EQ(finished, started) << result.out;
                EXPECT_EQ(std::stoi(lines->back().at(2).value) + std::stoi(lines->back().at(3).value),
                          static_cast<int>(started))
                    << result.out;
            } else if (format == "junit") {
                EXPECT_EQ(machine::junit_schema_errors(result.out), std::nullopt) << result.out;
                EXPECT_EQ(result.out, document);
            } else {
                EXPECT_NE(mask(result.out).find("test result: FAILED. "), std::string::npos) << result.out;
                EXPECT_NE(result.out.find("note: the test ended the process with "), std::string::npos) << result.out;
            }
        }
    }
}

// A crash while other tests run: those are cut short with it, and fail so,
// with what they printed so far, so that the report and the document account
// for every test that started. c_aborts waits until f_never_ends runs; the
// test after them never starts.
TEST(RunEndingEndToEnd, ACrashFailsTheTestsItCutsShortWithWhatTheyPrinted) {
    ASSERT_TRUE(no_core_files);
    const std::string crash_header = "\nthread 'ending::c_aborts' (TID) received signal SIGABRT (Aborted)\n";
    for (const std::string format : {"pretty", "junit", "json"}) {
        SCOPED_TRACE(format);
        TempDir dir;
        ASSERT_TRUE(dir.ok());
        Result result = run_suite({"--test-threads", "2", "-Z", "unstable-options", "--format", format, "--exact",
                                   "ending::a_passes", "ending::c_aborts", "ending::f_never_ends", "ending::z_passes"},
                                  {{"RYN_TEST_UNSTABLE", "1"},
                                   {"ENDING_STARTED_FILE", dir / "started"},
                                   {"XML_OUTPUT_FILE", dir / "test.xml"}});
        EXPECT_EQ(result.signal, SIGABRT) << result.err;
        EXPECT_TRUE(mask_thread_ids(result.err).starts_with(crash_header + "stack backtrace:\n")) << result.err;
        const std::string cut_short =
            "the test was cut short when ending::c_aborts ended the process with signal 6 (SIGABRT)";
        const std::string junit =
            std::string(junit_declaration) + junit_suite_start(2, 4, 0) +
            "<testcase classname=\"ending\" name=\"a_passes\" time=\"0\"/><testcase classname=\"ending\" "
            "name=\"c_aborts\" time=\"0\"><failure message=\"the test ended the process with signal 6 (SIGABRT)\" "
            "type=\"assert\"/><system-out><![CDATA[printed before abort]]>&#xA;&#xA;<![CDATA[thread "
            "'ending::c_aborts' (TID) received signal SIGABRT (Aborted)]]>&#xA;<![CDATA[]]></system-out></testcase>"
            "<testcase classname=\"ending\" name=\"f_never_ends\" time=\"0\"><failure message=\"" +
            cut_short +
            "\" type=\"assert\"/><system-out><![CDATA[started and never ends]]>&#xA;<![CDATA[]]></system-out>"
            "</testcase>" +
            std::string(junit_closing);
        if (format == "pretty") {
            EXPECT_EQ(mask(result.out),
                      "\nrunning 4 tests\ntest ending::a_passes ... ok\ntest ending::c_aborts ... "
                      "FAILED\ntest ending::f_never_ends ... FAILED\n\nfailures:\n\n---- "
                      "ending::c_aborts stdout ----\nprinted before abort\n" +
                          crash_header +
                          "note: the test ended the process with signal 6 (SIGABRT)\n---- "
                          "ending::f_never_ends stdout ----\nstarted and never ends\nnote: " +
                          cut_short + "\n\nfailures:\n    ending::c_aborts\n    ending::f_never_ends\n" +
                          summary("FAILED", 1, 2, 0, 10));
        } else if (format == "junit") {
            EXPECT_EQ(mask_thread_ids(result.out), junit);
        } else {
            auto lines = machine::parse_json_lines(result.out);
            ASSERT_TRUE(lines.has_value()) << lines.error() << result.out;
            EXPECT_EQ(
                machine::mask_json_exec_time(mask_thread_ids(result.out)),
                "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 4 }\n"
                "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"ending::a_passes\" }\n"
                "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"ending::c_aborts\" }\n"
                "{ \"type\": \"test\", \"name\": \"ending::a_passes\", \"event\": \"ok\" }\n"
                "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"ending::f_never_ends\" }\n"
                "{ \"type\": \"test\", \"name\": \"ending::c_aborts\", \"event\": \"failed\", \"stdout\": "
                "\"printed before abort\\n\\nthread 'ending::c_aborts' (TID) received signal SIGABRT (Aborted)\\n\", "
                "\"message\": \"the test ended the process with signal 6 (SIGABRT)\" }\n"
                "{ \"type\": \"test\", \"name\": \"ending::f_never_ends\", \"event\": \"failed\", \"stdout\": "
                "\"started and never ends\\n\", \"message\": \"" +
                    cut_short +
                    "\" }\n{ \"type\": \"suite\", \"event\": \"failed\", \"passed\": 1, \"failed\": 2, "
                    "\"ignored\": 0, \"measured\": 0, \"filtered_out\": 10, \"exec_time\": <T> }\n");
        }
        // The document names every test that started, whatever the format.
        EXPECT_EQ(mask_thread_ids(read_file(dir / "test.xml")), junit);
    }
}

// A signal from outside (how build systems end a run at its time limit):
// the tests still running fail by that signal, the report and the document
// are complete, and the process ends by the signal.
TEST(RunEndingEndToEnd, ASignalFromOutsideFailsTheRunningTestsAndCompletesTheReport) {
    // A shell starts its background jobs with SIGINT ignored, which the
    // runner leaves as it finds it: env gives the program its default back.
    for (const std::string signal : {"TERM", "HUP", "INT"}) {
        SCOPED_TRACE(signal);
        TempDir dir;
        ASSERT_TRUE(dir.ok());
        // The shell waits until the never-ending test runs, then sends the
        // signal and says how the program ended.
        const std::string script =
            "env --default-signal=INT \"$0\" \"$@\" & pid=$!; while [ ! -e \"$ENDING_STARTED_FILE\" ]; do sleep 0.02; "
            "done; kill -" +
            signal + " $pid; wait $pid; echo \"status $?\" >&2";
        Result result = run({.program = "/bin/sh",
                             .args = {"-c", script, fixture("ending_suite"), "--test-threads", "1", "--exact",
                                      "ending::a_passes", "ending::f_never_ends", "ending::z_passes"},
                             .env = {{"XML_OUTPUT_FILE", dir / "test.xml"},
                                     {"ENDING_STARTED_FILE", dir / "started"},
                                     {"TEST_PREMATURE_EXIT_FILE", dir / "marker"}},
                             .timeout_seconds = 60});
        const int number = signal == "TERM" ? SIGTERM : signal == "HUP" ? SIGHUP : SIGINT;
        const std::string name = "SIG" + signal;
        EXPECT_EQ(mask(result.out),
                  "\nrunning 3 tests\ntest ending::a_passes ... ok\ntest ending::f_never_ends ... FAILED\n\n"
                  "failures:\n\n---- ending::f_never_ends stdout ----\nstarted and never ends\nnote: the run was "
                  "ended by signal " +
                      std::to_string(number) + " (" + name +
                      ") while the test was running\n\nfailures:\n    ending::f_never_ends\n\n"
                      "test result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured; 11 filtered out; finished in "
                      "<T>s\n\n");
        // The shell may say how its job ended ("Terminated") before the status.
        EXPECT_TRUE(result.err.ends_with("status " + std::to_string(128 + number) + "\n")) << result.err;
        EXPECT_EQ(result.err.find("thread '"), std::string::npos) << result.err;
        const std::string document = read_file(dir / "test.xml");
        EXPECT_EQ(machine::junit_schema_errors(document), std::nullopt) << document;
        // Cut short, even with its report complete: the marker stays.
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"marker", "started", "test.xml"}));
    }
}

TEST(RunEndingEndToEnd, ThePrematureExitMarkerNeverTouchesWhatIsAlreadyThere) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    {
        std::ofstream(dir / "file") << "kept";
        std::ofstream(dir / "target") << "kept too";
    }
    ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
    // A device node of its own, like /dev/null, that removing would destroy.
    const bool device = ::mknod((dir / "device").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    std::vector<std::string> names = {"file", "link", "fifo"};
    if (device) names.push_back("device");
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        Result result = run_suite({"--test-threads", "1", "--exact", "ending::a_passes"},
                                  {{"TEST_PREMATURE_EXIT_FILE", dir / name}});
        EXPECT_EQ(mask(result.out),
                  "\nrunning 1 test\ntest ending::a_passes ... ok\n\ntest result: ok. 1 passed; 0 "
                  "failed; 0 ignored; 0 measured; 13 filtered out; finished in <T>s\n\n");
        EXPECT_EQ(result.err, "warning: TEST_PREMATURE_EXIT_FILE `" + (dir / name) +
                                  "` already exists; it is left as it is, and no premature-exit marker is kept\n"
                                  "atexit handler ran\n");
        EXPECT_EQ(result.exit_code, 0);
    }
    struct stat st {};
    EXPECT_EQ(read_file(dir / "file"), "kept");
    EXPECT_EQ(read_file(dir / "target"), "kept too");
    ASSERT_EQ(::lstat((dir / "link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(::lstat((dir / "fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    if (device) {
        ASSERT_EQ(::lstat((dir / "device").c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
    std::vector<std::string> expected = {"fifo", "file", "link", "target"};
    if (device) expected.insert(expected.begin(), "device");
    EXPECT_EQ(dir.entries(), expected);
}

// With standard error closed, the failure reports of a run without capture
// have nowhere to go, and must not land in the document that took the
// descriptor's number.
TEST(RunEndingEndToEnd, AClosedStandardErrorKeepsFailureReportsOutOfTheDocument) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    Result result = run({.program = "/bin/sh",
                         .args = {"-c", "exec \"$0\" \"$@\" 2>&-", fixture("ending_suite"), "--test-threads", "1",
                                  "--no-capture", "--exact", "ending::a_passes", "ending::b_fails"},
                         .env = {{"XML_OUTPUT_FILE", dir / "test.xml"}},
                         .timeout_seconds = 60});
    EXPECT_EQ(
        mask(result.out),
        "\nrunning 2 tests\ntest ending::a_passes ... printed by a passing test\nok\ntest ending::b_fails ... "
        "printed by b_fails\nFAILED\n\nfailures:\n\nfailures:\n    ending::b_fails\n\ntest result: FAILED. 1 passed; 1 "
        "failed; 0 ignored; 0 measured; 12 filtered out; finished in <T>s\n\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 101);
    const std::string document = read_file(dir / "test.xml");
    EXPECT_EQ(machine::junit_schema_errors(document), std::nullopt) << document;
    EXPECT_EQ(document.find("panicked"), std::string::npos) << document;
}

// A stack setting below what the runner's failure path needs is raised to
// that floor: a failing assertion with a backtrace still gets its report.
TEST(RunEndingEndToEnd, ATinyStackSettingStillFitsAFailureReportWithItsBacktrace) {
    for (const std::string stack : {"0", "1", "16384"}) {
        SCOPED_TRACE(stack);
        Result result = run_suite({"--test-threads", "1", "--exact", "ending::b_fails"},
                                  {{"RYN_MIN_STACK", stack}, {"RYN_BACKTRACE", "1"}});
        EXPECT_EQ(result.exit_code, 101) << result.err;
        EXPECT_EQ(result.err, "atexit handler ran\n");
        EXPECT_NE(result.out.find("assertion failed: zero() == 1\nstack backtrace:\n"), std::string::npos)
            << result.out;
        EXPECT_NE(result.out.find("test result: FAILED. 0 passed; 1 failed;"), std::string::npos) << result.out;
    }
}

// 1,000 failed tests with 1 MiB of output each, under a 2 GiB address-space
// limit, on the default number of threads: the failures section is written
// in bounded pieces, never as one copy of every output, the kept outputs
// hold no slack, a test thread's stack reserves a small guard, and finished
// test threads do not pile up unjoined, each holding its stack, while the
// runner writes. The C library's malloc still gives every thread that
// allocates an arena of its own, 64 MiB of address space each (about a
// gibibyte on fifteen threads), which is the program's business, not the
// runner's: two arenas here (MALLOC_ARENA_MAX), so that the limit measures
// what the runner keeps.
TEST(RunEndingEndToEnd, AThousandMebibytesOfFailureOutputFitUnderATwoGibibyteLimit) {
    if (sanitized) GTEST_SKIP() << "the sanitizers reserve far more address space than the limit";
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    Result result = run({.program = "/bin/sh",
                         .args = {"-c", "ulimit -v 2097152 && exec \"$0\" > \"$OUT\"", fixture("memory_bulk")},
                         .env = {{"OUT", dir / "out"}, {"MALLOC_ARENA_MAX", "2"}},
                         .timeout_seconds = 300});
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 101);
    // Read back only its end: the whole is a gibibyte.
    std::ifstream out(dir / "out", std::ios::binary | std::ios::ate);
    const std::streamoff size = out.tellg();
    ASSERT_GT(size, std::streamoff{1000} << 20);
    out.seekg(size - 200);
    std::string tail(200, '\0');
    out.read(tail.data(), 200);
    EXPECT_NE(mask(tail).find("    memory::prints_0999\n\ntest result: FAILED. 0 passed; 1000 failed; 0 ignored; 0 "
                              "measured; 0 filtered out; finished in <T>s\n\n"),
              std::string::npos)
        << tail;
}

// --- the isolated run ---------------------------------------------------------

const Env isolated = {{"RYN_TEST_ISOLATE", "1"}};

Env with(Env env, const Env& more) {
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

// Without a crash an isolated run prints what an in-process one prints.
TEST(IsolatedRunEndToEnd, ARunWithoutACrashPrintsTheSameAsInProcess) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--test-threads", "1", "--exact", "ending::a_passes", "ending::b_fails", "ending::z_passes"},
             {"--test-threads", "1", "-q", "a_passes", "b_fails", "z_passes"},
             {"--test-threads", "1", "--list"},
             {"--test-threads", "1", "-Z", "unstable-options", "--format", "json", "--exact", "ending::a_passes",
              "ending::b_fails"},
             {"--test-threads", "1", "-Z", "unstable-options", "--format", "junit", "--show-output", "a_passes",
              "b_fails", "z_passes"},
             {"--test-threads", "1", "-Z", "unstable-options", "--shuffle-seed", "7", "a_passes", "b_fails",
              "z_passes"},
         }) {
        SCOPED_TRACE(::testing::PrintToString(args));
        Result in_process = run_suite(args, {{"RYN_TEST_UNSTABLE", "1"}});
        Result isolated_run = run_suite(args, with(isolated, {{"RYN_TEST_UNSTABLE", "1"}}));
        EXPECT_EQ(machine::mask_json_exec_time(mask(isolated_run.out)),
                  machine::mask_json_exec_time(mask(in_process.out)));
        EXPECT_EQ(isolated_run.err, in_process.err);
        EXPECT_EQ(isolated_run.exit_code, in_process.exit_code);
    }
}

// Every ending among passing and failing tests, with one thread and with
// several: each test gets its own verdict, the one that ended its worker
// fails with what ended it, and the run reaches its summary.
TEST(IsolatedRunEndToEnd, ACrashOrAnExitFailsOnlyItsTestAndTheRunGoesOn) {
    ASSERT_TRUE(no_core_files);
    struct Row {
        std::string test;
        std::string note;
    } rows[] = {
        {"ending::c_aborts", "the test ended the process with signal 6 (SIGABRT)"},
        {"ending::c_throws_through_noexcept", "the test ended the process with signal 6 (SIGABRT)"},
        {"ending::d_exits_0", "the test ended the process with exit(0)"},
        {"ending::d_exits_3", "the test ended the process with exit(3)"},
        {"ending::d_low_exit_0", "the test ended the process with _exit(0)"},
        {"ending::d_quick_exit_0", "the test ended the process with quick_exit(0)"},
        {"ending::c_segfaults", "the test ended the process with signal 11 (SIGSEGV)"},
    };
    for (const std::string threads : {"1", "4"}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.test + " on " + threads + " threads");
            if (sanitized && row.test == "ending::c_segfaults") continue;
            TempDir dir;
            ASSERT_TRUE(dir.ok());
            Result result = run_suite({"--test-threads", threads, "--exact", "ending::a_passes", "ending::b_fails",
                                       row.test, "ending::z_passes"},
                                      with(isolated, {{"XML_OUTPUT_FILE", dir / "test.xml"}}));
            const std::string out = mask(result.out);
            EXPECT_EQ(result.exit_code, 101) << result.err;
            for (const std::string& verdict :
                 std::vector<std::string>{"test ending::a_passes ... ok\n", "test ending::b_fails ... FAILED\n",
                                          "test " + row.test + " ... FAILED\n", "test ending::z_passes ... ok\n"})
                EXPECT_NE(out.find(verdict), std::string::npos) << verdict << out;
            EXPECT_NE(out.find("note: " + row.note + "\n"), std::string::npos) << out;
            // The run does go on past the crash: no note suggests otherwise.
            EXPECT_EQ(result.err.find("RYN_TEST_ISOLATE"), std::string::npos) << result.err;
            EXPECT_TRUE(
                out.ends_with("test result: FAILED. 2 passed; 2 failed; 0 ignored; 0 measured; 10 filtered "
                              "out; finished in <T>s\n\n"))
                << out;
            const std::string document = read_file(dir / "test.xml");
            EXPECT_EQ(machine::junit_schema_errors(document), std::nullopt) << document;
            EXPECT_EQ(dir.entries(), std::vector<std::string>{"test.xml"});
        }
    }
}

// A test that names itself as it ends its worker leaves the other tests in
// flight to the one new worker that runs the rest: one more worker start,
// not one per test in flight. f_never_ends is in flight when c_aborts ends
// the first worker, and passes when it runs again.
TEST(IsolatedRunEndToEnd, TheTestsACrashCutShortRunAgainInTheOneNextWorker) {
    ASSERT_TRUE(no_core_files);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // Two threads: c_aborts and f_never_ends run together, z_passes waits.
    Result result = run_suite({"--test-threads", "2", "--exact", "ending::a_passes", "ending::b_fails",
                               "ending::c_aborts", "ending::f_never_ends", "ending::z_passes"},
                              with(isolated, {{"ENDING_STARTED_FILE", dir / "started"},
                                              {"ENDING_WORKER_STARTS_FILE", dir / "starts"}}));
    const std::string out = mask(result.out);
    EXPECT_EQ(result.exit_code, 101) << result.err;
    for (const std::string verdict :
         {"test ending::a_passes ... ok\n", "test ending::b_fails ... FAILED\n", "test ending::c_aborts ... FAILED\n",
          "test ending::f_never_ends ... ok\n", "test ending::z_passes ... ok\n"})
        EXPECT_NE(out.find(verdict), std::string::npos) << verdict << out;
    EXPECT_NE(out.find("---- ending::c_aborts stdout ----\nprinted before abort\n\nthread 'ending::c_aborts' (TID) "
                       "received signal SIGABRT (Aborted)\nnote: the test ended the process with signal 6 (SIGABRT)\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(out.ends_with("failures:\n    ending::b_fails\n    ending::c_aborts\n" + summary("FAILED", 3, 2, 0, 9)))
        << out;
    EXPECT_EQ(read_file(dir / "starts"), "ww");
}

// A test that never ends: RYN_TEST_TIMEOUT ends its worker and fails it by
// its time limit; the others keep their verdicts. Without the setting a
// signal from outside ends the run with a complete report.
TEST(IsolatedRunEndToEnd, AHungTestFailsByItsTimeLimitAndTheRunGoesOn) {
    // The second time with SIGTERM ignored, which the worker inherits: asked
    // to end, it cannot, and is killed a moment later; the hung test's output
    // is then lost with it.
    for (const bool term_ignored : {false, true}) {
        SCOPED_TRACE(term_ignored ? "SIGTERM ignored" : "SIGTERM as it comes");
        Result result = run({.program = "/bin/sh",
                             .args = {"-c", std::string(term_ignored ? "trap '' TERM; " : "") + "exec \"$0\" \"$@\"",
                                      fixture("ending_suite"), "--test-threads", "2", "--exact", "ending::a_passes",
                                      "ending::f_never_ends", "ending::z_passes"},
                             .env = with(isolated, {{"RYN_TEST_TIMEOUT", "1"}}),
                             .timeout_seconds = 60});
        const std::string out = mask(result.out);
        EXPECT_EQ(result.exit_code, 101) << result.err;
        EXPECT_NE(out.find("test ending::f_never_ends ... FAILED (time limit exceeded)\n"), std::string::npos) << out;
        EXPECT_NE(out.find("test ending::a_passes ... ok\n"), std::string::npos) << out;
        EXPECT_NE(out.find("test ending::z_passes ... ok\n"), std::string::npos) << out;
        const std::string section = term_ignored
                                        ? ""
                                        : "---- ending::f_never_ends stdout ----\nstarted and never ends\n\n\n";
        EXPECT_TRUE(out.ends_with("failures (time limit exceeded):\n\n" + section +
                                  "failures (time limit exceeded):\n    ending::f_never_ends\n\ntest result: FAILED. 2 "
                                  "passed; 1 failed; 0 ignored; 0 measured; 11 filtered out; finished in <T>s\n\n"))
            << out;
        EXPECT_EQ(result.err, "atexit handler ran\n");
    }
}

// With --ensure-time a test past its critical time could only fail by it:
// in an isolated run it is ended at that time (no RYN_TEST_TIMEOUT here, so
// nothing else would end it), fails by its time limit with what it printed
// (its worker is asked to end, and sends that first), and the tests after it
// run in a new worker.
TEST(IsolatedRunEndToEnd, ATestPastItsCriticalTimeIsEndedThenAndTheRunGoesOn) {
    const std::vector<std::string> tests = {"--exact", "ending::a_passes", "ending::f_never_ends", "ending::z_passes"};
    const Env env = with(isolated, {{"RYN_TEST_UNSTABLE", "1"}, {"RYN_TEST_TIME_UNIT", "500,1000"}});
    auto args = [&](std::vector<std::string> format) {
        std::vector<std::string> all = {"--test-threads", "1", "-Z", "unstable-options", "--ensure-time"};
        all.insert(all.end(), format.begin(), format.end());
        all.insert(all.end(), tests.begin(), tests.end());
        return all;
    };
    {
        TempDir dir;
        ASSERT_TRUE(dir.ok());
        Result result = run_suite(args({"--logfile", dir / "log"}), env);
        EXPECT_EQ(mask(result.out),
                  "\nrunning 3 tests\ntest ending::a_passes ... ok <<T>s>\ntest ending::f_never_ends ... FAILED (time "
                  "limit exceeded) <<T>s>\ntest ending::z_passes ... ok <<T>s>\n\nfailures (time limit exceeded):\n\n"
                  "---- ending::f_never_ends stdout ----\nstarted and never ends\n\n\n"
                  "failures (time limit exceeded):\n    ending::f_never_ends\n" +
                      summary("FAILED", 2, 1, 0, 11));
        // The fixture says so when exit runs its handlers, here at the end.
        EXPECT_EQ(result.err, "warning: `--logfile` is deprecatedatexit handler ran\n");
        EXPECT_EQ(result.exit_code, 101);
        EXPECT_EQ(mask_durations(read_file(dir / "log")),
                  "ok ending::a_passes <<T>s>\nfailed (time limit exceeded) ending::f_never_ends <<T>s>\n"
                  "ok ending::z_passes <<T>s>\n");
    }
    {
        TempDir dir;
        ASSERT_TRUE(dir.ok());
        Result result = run_suite(args({"--format", "junit"}), with(env, {{"XML_OUTPUT_FILE", dir / "test.xml"}}));
        const std::string document =
            std::string(junit_declaration) + junit_suite_start(1, 3, 0) +
            "<testcase classname=\"ending\" name=\"a_passes\" time=\"<T>\"/><testcase classname=\"ending\" "
            "name=\"f_never_ends\" time=\"<T>\"><failure type=\"timeout\"/></testcase><testcase "
            "classname=\"ending\" name=\"z_passes\" time=\"<T>\"/>" +
            std::string(junit_closing);
        EXPECT_EQ(machine::mask_junit_time(result.out), document);
        EXPECT_EQ(machine::mask_junit_time(read_file(dir / "test.xml")), document);
        EXPECT_EQ(machine::junit_schema_errors(result.out), std::nullopt) << result.out;
        EXPECT_EQ(result.err, "atexit handler ran\n");
        EXPECT_EQ(result.exit_code, 101);
    }
}

// A signal from outside: the worker is asked to end and sends what its tests
// in flight printed, so the report is the in-process one, byte for byte.
// Sent to the runner alone, or to its whole process group (a terminal's
// Ctrl-C, a build tool's time limit), where the worker has it already when
// the runner asks it to end.
TEST(IsolatedRunEndToEnd, ASignalFromOutsideLeavesAValidDocument) {
    for (const std::string signal : {"TERM", "INT"}) {
        for (const bool to_group : {false, true}) {
            SCOPED_TRACE(signal + (to_group ? " to the process group" : " to the runner"));
            TempDir dir;
            ASSERT_TRUE(dir.ok());
            // env gives SIGINT its default back (see the in-process rows);
            // setsid makes the runner the leader of a group of its own.
            const std::string script =
                "setsid env --default-signal=INT \"$0\" \"$@\" & pid=$!; while [ ! -e \"$ENDING_STARTED_FILE\" ]; do "
                "sleep 0.02; done; kill -" +
                signal + (to_group ? " -" : " ") + "$pid; wait $pid; echo \"status $?\" >&2";
            Result result = run({.program = "/bin/sh",
                                 .args = {"-c", script, fixture("ending_suite"), "--test-threads", "1", "--exact",
                                          "ending::a_passes", "ending::f_never_ends", "ending::z_passes"},
                                 .env = with(isolated, {{"XML_OUTPUT_FILE", dir / "test.xml"},
                                                        {"ENDING_STARTED_FILE", dir / "started"}}),
                                 .timeout_seconds = 60});
            const int number = signal == "TERM" ? SIGTERM : SIGINT;
            EXPECT_EQ(
                mask(result.out),
                "\nrunning 3 tests\ntest ending::a_passes ... ok\ntest ending::f_never_ends ... FAILED\n\n"
                "failures:\n\n---- ending::f_never_ends stdout ----\nstarted and never ends\nnote: the run was ended "
                "by signal " +
                    std::to_string(number) + " (SIG" + signal +
                    ") while the test was running\n\nfailures:\n    ending::f_never_ends\n\ntest result: FAILED. 1 "
                    "passed; 1 failed; 0 ignored; 0 measured; 11 filtered out; finished in <T>s\n\n");
            EXPECT_TRUE(result.err.ends_with("status " + std::to_string(128 + number) + "\n")) << result.err;
            const std::string document = read_file(dir / "test.xml");
            EXPECT_EQ(machine::junit_schema_errors(document), std::nullopt) << document;
        }
    }
}

// A worker killed from outside names no test: each test that was in flight
// runs again alone, so the one that kills its process is found (and fails
// by the signal that ended it) and the others pass.
TEST(IsolatedRunEndToEnd, AWorkerKilledWithoutNamingATestRunsTheInFlightTestsAgainAlone) {
    Result result = run_suite({"--test-threads", "4", "--exact", "ending::a_passes", "ending::e_kills_its_process",
                               "ending::z_passes"},
                              isolated);
    const std::string out = mask(result.out);
    EXPECT_EQ(result.exit_code, 101) << result.err;
    EXPECT_NE(out.find("test ending::a_passes ... ok\n"), std::string::npos) << out;
    EXPECT_NE(out.find("test ending::z_passes ... ok\n"), std::string::npos) << out;
    EXPECT_NE(out.find("test ending::e_kills_its_process ... FAILED\n"), std::string::npos) << out;
    EXPECT_NE(out.find("---- ending::e_kills_its_process stdout ----\nnote: test process died: signal 9 (SIGKILL)\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(
        out.ends_with("test result: FAILED. 2 passed; 1 failed; 0 ignored; 0 measured; 11 filtered out; "
                      "finished in <T>s\n\n"))
        << out;
}

TEST(IsolatedRunEndToEnd, MalformedSettingsAreRefusedBeforeTheRun) {
    const struct {
        Env env;
        std::string message;
    } rows[] = {
        {{{"RYN_TEST_ISOLATE", "yes"}}, "RYN_TEST_ISOLATE is `yes`, should be 0 or 1."},
        {{{"RYN_TEST_ISOLATE", "1"}, {"RYN_TEST_TIMEOUT", "0"}},
         "RYN_TEST_TIMEOUT is `0`, should be a positive number of seconds."},
        {{{"RYN_TEST_ISOLATE", "1"}, {"RYN_TEST_TIMEOUT", "+5"}},
         "RYN_TEST_TIMEOUT is `+5`, should be a positive number of seconds."},
        {{{"RYN_TEST_TIMEOUT", "5"}}, "RYN_TEST_TIMEOUT is `5`, should be set only with RYN_TEST_ISOLATE=1."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        Result result = run_suite({"--exact", "ending::a_passes"}, row.env);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(mask(result.err), "\nthread 'main' (TID) panicked at <LOCATION>:\n" + row.message +
                                        "\nnote: run with `RYN_BACKTRACE=1` environment variable to display a "
                                        "backtrace\natexit handler ran\n");
        EXPECT_EQ(result.exit_code, 101);
    }
    // "0" is the in-process run.
    Result off = run_suite({"--exact", "ending::a_passes"}, {{"RYN_TEST_ISOLATE", "0"}});
    EXPECT_EQ(off.exit_code, 0);
}

TEST(IsolatedRunEndToEnd, AWorkerThatEndsBeforeRunningATestStopsTheRunInsteadOfStartingAnother) {
    Result result = run_suite({"--exact", "ending::a_passes"},
                              {{"RYN_TEST_ISOLATE", "1"}, {"ENDING_WORKER_FAILS_TO_START", "1"}});
    EXPECT_EQ(result.out, "\nrunning 1 test\n");
    EXPECT_EQ(mask(result.err),
              "\nthread 'main' (TID) panicked at <LOCATION>:\n"
              "the isolated run cannot go on: the test process ended before it ran a test (exit status 1)\n"
              "note: run with `RYN_BACKTRACE=1` environment variable to display a backtrace\natexit handler ran\n");
    EXPECT_EQ(result.exit_code, 101);
}

}  // namespace
}  // namespace ryn::e2e
