// The edges of a run, end to end, through the run_edges fixture: bodies that
// end their thread without a result, how failing runs end the process,
// programs that tests start, faults that end the process, and frames larger
// than a page. Standard output, standard error and exit status are compared
// byte for byte, with durations and thread ids masked; stack traces, whose
// frames vary with the build, are checked for the frames that matter.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "expected_output.hpp"
#include "process.hpp"

namespace ryn::e2e {
namespace {


// Aborting runs would otherwise leave core files behind; children inherit
// the limit.
const bool no_core_files = [] {
    rlimit none{0, 0};
    return setrlimit(RLIMIT_CORE, &none) == 0;
}();

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitized = true;
#else
constexpr bool address_sanitized = false;
#endif

// What the fixture's atexit handler and static destructor say, in the order
// in which a full exit runs them.
const std::string full_exit = "atexit handler ran\nstatic destructor ran\n";

std::string masked(std::string_view text) { return mask_positions(mask_thread_ids(mask_durations(text))); }

Result run_edges(std::vector<std::string> args, Env env = {}) {
    return run({.program = fixture("run_edges"), .args = std::move(args), .env = std::move(env), .timeout_seconds = 60});
}

// The fixture's number of tests.
constexpr int edges_tests = 12;

TEST(RunEdgesEndToEnd, ATestWhoseThreadEndsWithoutAResultFailsAndTheRunGoesOn) {
    const std::string ended = "note: the test's thread ended without a result (pthread_exit or cancellation)\n";
    struct Row {
        std::string test;
        std::string printed;
        bool cancels = false;
    };
    const Row rows[] = {
        {"edges::ends_its_thread_with_pthread_exit", "printed before pthread_exit\n"},
        {"edges::cancels_its_own_thread", "printed before the cancellation\n", true},
    };
    for (const Row& row : rows) {
        // Under AddressSanitizer, rethrowing the unwinding of a cancellation
        // from the runner's catch-all makes the sanitizer's runtime find
        // stack shadow left poisoned by the frames the unwinding skipped (a
        // CHECK in asan_thread.cpp ends the process); pthread_exit goes the
        // same way through the runner and is checked in every build.
        if (address_sanitized && row.cancels) continue;
        const std::string failures = "\nfailures:\n\n---- " + row.test + " stdout ----\n" + row.printed + ended +
                                     "\nfailures:\n    " + row.test + "\n";
        SCOPED_TRACE(row.test);
        {
            SCOPED_TRACE("one thread: the next test still runs");
            Result result = run_edges({"--test-threads", "1", "--exact", row.test, "edges::passes"});
            EXPECT_EQ(masked(result.out), "\nrunning 2 tests\ntest " + row.test +
                                              " ... FAILED\ntest edges::passes ... ok\n" + failures +
                                              summary("FAILED", 1, 1, 0, edges_tests - 2));
            EXPECT_EQ(result.err, full_exit);
            EXPECT_EQ(result.exit_code, 101);
        }
        {
            SCOPED_TRACE("several threads");
            Result result = run_edges({"--test-threads", "4", "--exact", row.test});
            EXPECT_EQ(masked(result.out), "\nrunning 1 test\ntest " + row.test + " ... FAILED\n" + failures +
                                              summary("FAILED", 0, 1, 0, edges_tests - 1));
            EXPECT_EQ(result.err, full_exit);
            EXPECT_EQ(result.exit_code, 101);
        }
    }
}

TEST(RunEdgesEndToEnd, AFailedRunEndsLikeAPassedOneUnlessTestThreadsAreLeftRunning) {
    const std::string fails = "edges::fails";
    const std::string failure_report =
        "\nthread 'edges::fails' (TID) panicked at tests/fixtures/run_edges.cpp:<L>:<C>:\n"
        "assertion failed: zero() == 1\n" +
        note;
    const std::string fails_section = "\nfailures:\n\n---- edges::fails stdout ----\n" + failure_report +
                                      "\n\nfailures:\n    edges::fails\n";
    struct Row {
        const char* what;
        std::vector<std::string> args;
        Env env;
        std::string out;
        std::string err;
        int exit_code;
    };
    const Row rows[] = {
        {"passed run",
         {"--exact", "edges::passes"},
         {},
         "\nrunning 1 test\ntest edges::passes ... ok\n" + summary("ok", 1, 0, 0, edges_tests - 1),
         full_exit,
         0},
        {"failed run",
         {"--exact", fails},
         {},
         "\nrunning 1 test\ntest edges::fails ... FAILED\n" + fails_section +
             summary("FAILED", 0, 1, 0, edges_tests - 1),
         full_exit,
         101},
        {"command-line error", {"--bogus"}, {}, "", "error: Unrecognized option: 'bogus'\n" + full_exit, 101},
        {"failure on the main thread",
         {"--exact", "edges::passes"},
         {{"RYN_TEST_THREADS", "0"}},
         "",
         "\nthread 'main' (TID) panicked at <runner>:<L>:<C>:\n"
         "RYN_TEST_THREADS is `0`, should be a positive integer.\n" +
             note + full_exit,
         101},
        // The sleeping test is left running: destructors could pull the
        // ground from under it, so only stdio and coverage data are seen to.
        {"fail-fast stop with a test left running",
         {"-Z", "unstable-options", "--fail-fast", "--test-threads", "2", "--exact", fails,
          "edges::sleeps_until_the_end"},
         {{"RYN_TEST_UNSTABLE", "1"}},
         "\nrunning 2 tests\ntest edges::fails ... FAILED\n" + fails_section +
             summary("FAILED", 0, 1, 0, edges_tests - 2),
         "coverage data written\n",
         101},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Result result = run_edges(row.args, row.env);
        EXPECT_EQ(masked(result.out), row.out);
        EXPECT_EQ(masked(result.err), row.err);
        EXPECT_EQ(result.exit_code, row.exit_code);
    }
}

TEST(RunEdgesEndToEnd, ProgramsThatTestsStartGetTheDefaultBrokenPipeSignal) {
    Result result = run_edges({"--test-threads", "1", "--exact", "edges::runs_yes_into_head",
                               "edges::starts_a_shell_that_sends_itself_a_broken_pipe"});
    EXPECT_EQ(masked(result.out),
              "\nrunning 2 tests\ntest edges::runs_yes_into_head ... ok\n"
              "test edges::starts_a_shell_that_sends_itself_a_broken_pipe ... ok\n" +
                  summary("ok", 2, 0, 0, edges_tests - 2));
    // No "yes: standard output: Broken pipe": it ended by the signal.
    EXPECT_EQ(result.err, full_exit);
    EXPECT_EQ(result.exit_code, 0);
}

TEST(RunEdgesEndToEnd, AFaultThatEndsTheProcessNamesTheTestAndCompletesTheReport) {
    ASSERT_TRUE(no_core_files);
    struct Row {
        std::string test;
        std::string printed;
        // What the C library writes through its standard error stream
        // before the signal: captured, so dumped after the printed text,
        // or, where the C library's own writes escape capture, on standard
        // error before the report.
        std::string library_says;
        int signal;
        std::string signal_text;
        std::string signal_number;
        // The sanitizers report these faults themselves.
        bool sanitizers_report = false;
    };
    const Row rows[] = {
        {"edges::writes_through_null", "printed before the fault\n", "", SIGSEGV, "SIGSEGV (Segmentation fault)",
         "11 (SIGSEGV)", true},
        {"edges::divides_by_zero", "printed before dividing\n", "", SIGFPE, "SIGFPE (Floating point exception)",
         "8 (SIGFPE)", true},
        {"edges::aborts", "printed before abort\n", "", SIGABRT, "SIGABRT (Aborted)", "6 (SIGABRT)"},
        {"edges::fails_an_assert", "printed before the assert\n",
         "run_edges: tests/fixtures/run_edges.cpp:<L>: void edges::fails_an_assert(): Assertion `zero() == 1' "
         "failed.\n",
         SIGABRT, "SIGABRT (Aborted)", "6 (SIGABRT)"},
    };
    static const std::regex assert_line(R"(run_edges\.cpp:[0-9]+:)");
    for (const bool full : {false, true}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.test + (full ? ", full trace" : ", short trace"));
            Result result = run_edges({"--test-threads", "1", "--exact", row.test},
                                      {{"RYN_BACKTRACE", full ? std::optional<std::string>("full") : std::nullopt}});
            const std::string label = "\nrunning 1 test\ntest " + row.test + " ... ";
            if (sanitized && row.sanitizers_report) {
                EXPECT_EQ(result.out.substr(0, label.size()), label);
                EXPECT_TRUE(result.err.find("Sanitizer") != std::string::npos ||
                            result.err.find("runtime error:") != std::string::npos)
                    << result.err;
                EXPECT_NE(result.exit_code, 0);
                continue;
            }
            // The report is completed: the test failed, with what it captured and
            // the first line of the crash report as its output, and the summary.
            static const std::regex filtered("[0-9]+ filtered out");
            const std::string out = std::regex_replace(std::regex_replace(mask_thread_ids(mask_durations(result.out)),
                                                                          assert_line, "run_edges.cpp:<L>:"),
                                                       filtered, "N filtered out");
            const std::string err = std::regex_replace(mask_thread_ids(result.err), assert_line, "run_edges.cpp:<L>:");
            const bool library_captured = !row.library_says.empty() &&
                                          out.find(row.printed + row.library_says) != std::string::npos;
            EXPECT_EQ(out, label + "FAILED\n\nfailures:\n\n---- " + row.test + " stdout ----\n" + row.printed +
                               (library_captured ? row.library_says : "") + "\nthread '" + row.test +
                               "' (TID) received signal " + row.signal_text +
                               "\nnote: the test ended the process with signal " + row.signal_number +
                               "\n\nfailures:\n    " + row.test +
                               "\n\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; N filtered out; "
                               "finished in <T>s\n\n");
            const std::string head = (library_captured ? "" : row.library_says) + "\nthread '" + row.test +
                                     "' (TID) received signal " + row.signal_text + "\nstack backtrace:\n";
            ASSERT_EQ(err.substr(0, head.size()), head);
            if (full) {
                // A full trace that goes through the test's body.
                EXPECT_TRUE(std::regex_search(err.substr(head.size()), std::regex("^ +0:     0x[0-9a-f]+ - "))) << err;
                EXPECT_NE(err.find(" - " + row.test + "()\n"), std::string::npos) << err;
                // By the path the build gave it, relative to the source root.
                EXPECT_NE(err.find(" at runner/execution/thread.cpp:"), std::string::npos) << err;
            } else {
                // As a failure report's short trace: up to the body, which is the
                // last frame shown, without addresses and without the runner's own.
                EXPECT_TRUE(std::regex_search(err.substr(head.size()), std::regex("^ +0: [^ ]"))) << err;
                const std::string note =
                    "note: some details are omitted, run with `RYN_BACKTRACE=full` for a verbose backtrace.\n";
                const std::string isolation = "note: run with `RYN_TEST_ISOLATE=1` to keep running after a crash\n";
                EXPECT_TRUE(err.ends_with(note + isolation)) << err;
                const std::string body = ": " + row.test + "()\n";
                const std::size_t at = err.rfind(body);
                ASSERT_NE(at, std::string::npos) << err;
                // Only its position follows it.
                const std::string after = err.substr(at + body.size());
                EXPECT_TRUE(std::regex_match(after,
                                             std::regex(" +at [^\n]*run_edges\\.cpp:[0-9]+\n" + note + isolation)))
                    << err;
                EXPECT_EQ(err.find("/runner/"), std::string::npos) << err;
            }
            EXPECT_EQ(err.find("atexit handler ran"), std::string::npos);
            EXPECT_EQ(result.signal, row.signal);
        }
    }
}

TEST(RunEdgesEndToEnd, FramesLargerThanAPageOverflowWithTheOverflowMessage) {
    ASSERT_TRUE(no_core_files);
    struct Row {
        std::string threads;
        std::string out;  // one at a time, the label is written before the test runs
    };
    const Row rows[] = {
        {"1", "\nrunning 1 test\ntest edges::recurses_in_large_frames ... "},
        {"2", "\nrunning 1 test\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.threads + " threads");
        Result result = run_edges({"--test-threads", row.threads, "--exact", "edges::recurses_in_large_frames"});
        EXPECT_EQ(result.out, row.out);
        EXPECT_EQ(mask_thread_ids(result.err),
                  "\nthread 'edges::recurses_in_large_frames' (TID) has overflowed its stack\n"
                  "fatal runtime error: stack overflow, aborting\n");
        EXPECT_EQ(result.signal, SIGABRT);
    }
}

}  // namespace
}  // namespace ryn::e2e
