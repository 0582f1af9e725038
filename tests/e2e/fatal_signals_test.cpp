// Fatal signals that get no crash report, and a report that cannot finish,
// end to end through the fatal_signal_edges fixture: a signal meant for the
// program's own handler reaches it, a signal that another process sent ends
// the process by it without a report, and a report stuck on a full standard
// error is cut short by its watchdog, which ends the process by the signal.
#include <gtest/gtest.h>

#include <csignal>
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

TEST(FatalSignalsEndToEnd, SignalsThatAreNotTheTestsOwnFaultsGetNoReport) {
    ASSERT_TRUE(no_core_files);
    const std::string handled = "signals::raises_a_fault_the_program_handles";
    struct Row {
        const char* what;
        std::string test;
        Env env;
        std::string out_after_label;
        std::string err;
        int exit_code;
        int signal;
    };
    const Row rows[] = {
        // The handler's own exit then ends the run as such an exit does.
        {"the program's own handler is left in charge",
         handled,
         {{"FATAL_SIGNAL_EDGES_OWN_HANDLER", "1"}},
         "FAILED\n\nfailures:\n\n---- " + handled +
             " stdout ----\nnote: the test ended the process with _exit(3)\n"
             "\nfailures:\n    " +
             handled + "\n" + summary("FAILED", 0, 1, 0, 2),
         "the program's own handler ran on SIGSEGV\n",
         101,
         0},
        {"a signal sent by kill", "signals::is_sent_an_abort_by_kill", {}, "", "", -1, SIGABRT},
        // The watchdog gives the report ten seconds; without it the process
        // would wait on its standard error until the time limit below.
        {"a report that cannot be written",
         "signals::aborts_with_standard_error_full",
         {},
         "",
         "standard error is full from here on\n",
         -1,
         SIGABRT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Result result = run({.program = fixture("fatal_signal_edges"),
                                   .args = {"--test-threads", "1", "--exact", row.test},
                                   .env = row.env,
                                   .timeout_seconds = 60});
        EXPECT_EQ(mask_durations(result.out), "\nrunning 1 test\ntest " + row.test + " ... " + row.out_after_label);
        EXPECT_EQ(result.err, row.err);
        EXPECT_EQ(result.exit_code, row.exit_code);
        EXPECT_EQ(result.signal, row.signal);
    }
}

}  // namespace
}  // namespace ryn::e2e
