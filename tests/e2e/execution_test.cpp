// End-to-end runs of the execution fixture: where test bodies run, what the
// runner does when threads cannot be created, a report error in mid-run, and
// the thread-count setting as a fresh process sees it.
#include <gtest/gtest.h>

#include <regex>
#include <sched.h>
#include <unistd.h>

#include "expected_output.hpp"
#include "process.hpp"

namespace ryn::e2e {
namespace {


std::string masked(std::string_view text) { return mask_positions(mask_thread_ids(text)); }

Result run_fixture(std::vector<std::string> args,
                   std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    Run invocation;
    invocation.program = fixture("execution_events");
    invocation.args = std::move(args);
    invocation.env = std::move(env);
    invocation.timeout_seconds = 60;
    return run(invocation);
}

// Settings under which every thread creation of the fixture answers with
// `mode` ("eagain" or "eperm"), through the preloaded library. An address
// sanitizer build would refuse to start with a library loaded before its
// runtime; the option lets it, and means nothing to other builds.
std::vector<std::pair<std::string, std::optional<std::string>>> failing_thread_creation(std::string mode) {
    return {{"LD_PRELOAD", fixture("libexecution_preload.so")},
            {"EXECUTION_FIXTURE_PTHREAD_CREATE", mode},
            {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
}

// What `execution_events threads 1` prints when each test gets a thread of
// its own with `stack` bytes of stack. A test run alone starts on the
// runner's CPU, but its body sees the runner's CPU affinity, not that one CPU.
std::string own_threads_output(std::size_t stack) {
    return "filtered-out 0\n"
           "run-start 2 seed none\n"
           "started execution::fails\n"
           "finished execution::fails Failed captured=\"\\nthread 'execution::fails' (TID) panicked at "
           "tests/fixtures/execution_events.cpp:<L>:<C>:\\nassertion failed: 2 + 2 == 5\\nnote: run with "
           "`RYN_BACKTRACE=1` environment variable to display a backtrace\\n\"\n"
           "started execution::reports_where_it_runs\n"
           "finished execution::reports_where_it_runs Passed captured=\"own thread 'execution::repo', stack " +
           std::to_string(stack) + ", the runner's CPUs\\n\"\n";
}

// The least stack a test thread gets (more under ThreadSanitizer, whose
// runtime needs it).
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t stack_floor = 1048576;
#else
constexpr std::size_t stack_floor = 131072;
#endif

TEST(ExecutionEndToEnd, EachTestRunsOnAThreadNamedAfterItWithTheConfiguredStack) {
    struct Row {
        std::optional<std::string> min_stack;
        std::size_t stack;
    } rows[] = {
        {std::nullopt, 2097152},
        {"4194304", 4194304},
        {"8388608", 8388608},
        {"abc", 2097152},
        {"-1", 2097152},
        {"", 2097152},
        // Below what the runner's own failure path needs: raised to its floor.
        {"0", stack_floor},
        {"16384", stack_floor},
        {std::to_string(stack_floor + 1), stack_floor + 4096},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.min_stack.value_or("(absent)"));
        Result result = run_fixture({"threads", "1"}, {{"RYN_MIN_STACK", row.min_stack}});
        EXPECT_EQ(masked(result.out), own_threads_output(row.stack));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_code, 0);
    }
}

TEST(ExecutionEndToEnd, AStackSizeThatCannotBeMappedIsAnErrorBeforeAnyTestStarts) {
    // Too large with its guard, too large with its guard and the alternate
    // signal stack mapped with it, beyond 64 bits, beyond the address space.
    for (std::string value :
         {"18446744073709551615", "18446744073708498943", "99999999999999999999", "1152921504606846976"}) {
        SCOPED_TRACE(value);
        Result result = run_fixture({"threads", "1"}, {{"RYN_MIN_STACK", value}});
        const std::string message = "RYN_MIN_STACK is `" + value +
                                    "`, should be a stack size that can be mapped (Cannot allocate memory).";
        EXPECT_EQ(result.out, "filtered-out 0\nrun-start 2 seed none\nfailure: " + message + "\n");
        EXPECT_EQ(masked(result.err), "\nthread 'main' (TID) panicked at <runner>:<L>:<C>:\n" + message + "\n" + note);
        EXPECT_EQ(result.exit_code, 101);
    }
}

TEST(ExecutionEndToEnd, ATestNeverRunsPinnedWhenTheRunnersAffinityCannotBeRestored) {
    cpu_set_t own{};
    if (sched_getaffinity(0, sizeof own, &own) != 0 || CPU_COUNT(&own) < 2)
        GTEST_SKIP() << "with one CPU, pinned and not pinned look the same";
    // Every sched_setaffinity call fails, as under a seccomp filter that
    // forbids it: the hand-over of the runner's CPU cannot be undone, so the
    // test starts again, placed by the system, and later tests are never
    // handed the CPU.
    auto env = failing_thread_creation("none");
    env.emplace_back("EXECUTION_FIXTURE_SETAFFINITY", "eperm");
    Result result = run_fixture({"threads", "1"}, env);
    EXPECT_EQ(masked(result.out), own_threads_output(2097152));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 0);
}

TEST(ExecutionEndToEnd, ATestRunAloneAfterReportLinesWentIntoAPipeSeesTheRunnersAffinity) {
    // Gathered, the lines go out before each test into the pipe this run's
    // output is read from, and wake its reader; with two CPUs at most (the
    // fixture inherits this process's affinity, cut down to two), the test
    // is then not handed the runner's CPU but placed by the system. Its body
    // still runs on its own thread with the runner's CPUs, also when no
    // affinity can be set, and the lines come as written one by one.
    cpu_set_t own{};
    ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
    cpu_set_t two{};
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
        if (!CPU_ISSET(cpu, &own)) continue;
        CPU_SET(cpu, &two);
        ++kept;
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    struct RestoreAffinity {
        const cpu_set_t& cpus;
        ~RestoreAffinity() { sched_setaffinity(0, sizeof cpus, &cpus); }
    } restore{own};
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "affinity refused" : "affinity settable");
        auto env = failing_thread_creation("none");
        if (refused) env.emplace_back("EXECUTION_FIXTURE_SETAFFINITY", "eperm");
        Result result = run_fixture({"threads", "1", "batched"}, env);
        EXPECT_EQ(masked(result.out), own_threads_output(2097152));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_code, 0);
    }
}

TEST(ExecutionEndToEnd, WithoutResourcesForAThreadTestsRunOnTheRunnersThread) {
    const std::string fails_on_main =
        "finished execution::fails Failed captured=\"\\nthread 'main' (TID) panicked at "
        "tests/fixtures/execution_events.cpp:<L>:<C>:\\nassertion failed: 2 + 2 == 5\\nnote: run with "
        "`RYN_BACKTRACE=1` environment variable to display a backtrace\\n\"\n";
    const std::string reports_main =
        "finished execution::reports_where_it_runs Passed captured=\"on the initial thread\\n\"\n";
    struct Row {
        std::string threads;
        std::string out;
    } rows[] = {
        {"1", "filtered-out 0\nrun-start 2 seed none\nstarted execution::fails\n" + fails_on_main +
                  "started execution::reports_where_it_runs\n" + reports_main},
        // Each start runs its test to the end before the runner waits, so
        // both are started before the first result is taken.
        {"2",
         "filtered-out 0\nrun-start 2 seed none\nstarted execution::fails\n"
         "started execution::reports_where_it_runs\n" +
             fails_on_main + reports_main},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.threads + " threads");
        Result result = run_fixture({"threads", row.threads}, failing_thread_creation("eagain"));
        EXPECT_EQ(masked(result.out), row.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_code, 0);
    }
}

TEST(ExecutionEndToEnd, AThreadThatCannotBePlacedOnTheRunnersCpuIsPlacedByTheSystem) {
    Result result = run_fixture({"threads", "1"}, failing_thread_creation("placed"));
    EXPECT_EQ(masked(result.out), own_threads_output(2097152));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 0);
}

TEST(ExecutionEndToEnd, AnyOtherThreadCreationErrorFailsOnTheMainThread) {
    Result result = run_fixture({"threads", "2"}, failing_thread_creation("eperm"));
    EXPECT_EQ(result.out,
              "filtered-out 0\n"
              "run-start 2 seed none\n"
              "started execution::fails\n"
              "failure: failed to spawn thread to run test: Operation not permitted\n");
    EXPECT_EQ(masked(result.err),
              "\nthread 'main' (TID) panicked at <runner>:<L>:<C>:\n"
              "failed to spawn thread to run test: Operation not permitted\n" +
                  note);
    EXPECT_EQ(result.exit_code, 101);
}

TEST(ExecutionEndToEnd, AReportErrorStopsTheRunAndAbandonsTestsInFlight) {
    Result result = run_fixture({"handler-error"});
    EXPECT_EQ(result.out,
              "filtered-out 0\n"
              "run-start 2 seed none\n"
              "started execution::a_slow\n"
              "started execution::b_quick\n"
              "finished execution::b_quick Passed captured=\"\"\n"
              "run ended: os error 32 (BrokenPipe): Broken pipe\n");
    // The abandoned test finds nobody taking its result; with its capture
    // already removed, the report goes to standard error.
    EXPECT_EQ(masked(result.err),
              "\nthread 'execution::a_slow' (TID) panicked at <runner>:<L>:<C>:\n"
              "the runner stopped taking results before this test handed its result back\n" +
                  note);
    EXPECT_EQ(result.exit_code, 101);
}

TEST(ExecutionEndToEnd, ABadThreadCountSettingFailsOnTheMainThread) {
    for (std::string value : {"0", "-1", "", "abc", "4 ", " 4", "++4", "+", "00", "18446744073709551616"}) {
        SCOPED_TRACE("[" + value + "]");
        Result result = run_fixture({"thread-count"}, {{"RYN_TEST_THREADS", value}});
        const std::string message = "RYN_TEST_THREADS is `" + value + "`, should be a positive integer.";
        EXPECT_EQ(result.out, "failure: " + message + "\n");
        EXPECT_EQ(masked(result.err), "\nthread 'main' (TID) panicked at <runner>:<L>:<C>:\n" + message + "\n" + note);
        EXPECT_EQ(result.exit_code, 101);
    }
}

TEST(ExecutionEndToEnd, AValidThreadCountSettingIsUsedAndComputedOnce) {
    for (auto [value, count] : {std::pair{"+4", "4"}, std::pair{"3", "3"}, std::pair{"007", "7"}}) {
        SCOPED_TRACE(value);
        Result result = run_fixture({"thread-count"}, {{"RYN_TEST_THREADS", value}});
        // The fixture changes the setting between its two calls.
        EXPECT_EQ(result.out, std::string(count) + "\n" + count + "\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_code, 0);
    }
}

std::size_t own_affinity_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return static_cast<std::size_t>(CPU_COUNT(&set));
}

TEST(ExecutionEndToEnd, WithoutTheSettingTheUsableHardwareThreadsCount) {
    Result absent = run_fixture({"thread-count"}, {{"RYN_TEST_THREADS", std::nullopt}});
    ASSERT_EQ(absent.exit_code, 0) << absent.err;
    const std::size_t count = std::stoul(absent.out);
    EXPECT_EQ(absent.out, std::to_string(count) + "\n" + std::to_string(count) + "\n");
    EXPECT_GE(count, 1u);
    // The child inherits this process's mask; a CPU quota can only lower it.
    EXPECT_LE(count, own_affinity_count());

    // A value that is not valid UTF-8 counts as absent.
    Result not_text = run_fixture({"thread-count"}, {{"RYN_TEST_THREADS", "\xff"}});
    EXPECT_EQ(not_text.out, absent.out);
    EXPECT_EQ(not_text.exit_code, 0);
}

TEST(ExecutionEndToEnd, TheAffinityMaskLimitsTheThreadCount) {
    const std::string taskset = "/usr/bin/taskset";
    if (access(taskset.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << taskset;
    Result baseline = run_fixture({"thread-count"});
    ASSERT_EQ(baseline.exit_code, 0);
    if (std::stoul(baseline.out) < 2) GTEST_SKIP() << "fewer than two usable processors";

    ryn::e2e::Run invocation;
    invocation.program = taskset;
    invocation.args = {"-c", "0,1", fixture("execution_events"), "thread-count"};
    Result pinned = run(invocation);
    EXPECT_EQ(pinned.out, "2\n2\n");
    EXPECT_EQ(pinned.err, "");
    EXPECT_EQ(pinned.exit_code, 0);
}

}  // namespace
}  // namespace ryn::e2e
