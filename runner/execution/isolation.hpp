// The isolated run (RYN_TEST_ISOLATE=1): this process selects and reports,
// and one worker at a time (this same program, from /proc/self/exe, with the
// same arguments) runs the tests exactly as an in-process run would, on its
// threads, streaming each start and result back over a pipe. A worker that
// dies before it has sent every result does not end the run: the test that
// ended it (named by the worker before it died, through the same hand-over
// an in-process run uses) fails, and the other tests that were in flight run
// again, with the tests not yet started, in one new worker. A worker that
// dies without naming a test (killed from outside, out of memory) leaves each
// test that was in flight to run once more alone in a fresh worker, so that
// the one that ends its worker is found. With RYN_TEST_TIMEOUT=SECONDS a test
// that runs that long ends its worker and fails by its time limit; so does,
// with --ensure-time, a test that reaches its critical time. A worker ended
// that way, or by a signal from outside, is asked to end first (SIGTERM), so
// that it sends what its tests in flight printed, and killed if it lingers.
//
// Output that bypasses capture goes where it goes in-process: workers share
// this process's descriptors.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runner/execution/execution.hpp"

namespace ryn::runner {

inline constexpr std::string_view isolate_setting = "RYN_TEST_ISOLATE";
inline constexpr std::string_view test_timeout_setting = "RYN_TEST_TIMEOUT";
// Set in a worker's environment only: its two descriptors, "READ,WRITE".
inline constexpr std::string_view worker_setting = "RYN_TEST_WORKER_PIPES";

struct IsolationSettings {
    bool isolate = false;
    std::optional<std::chrono::seconds> timeout{};
};

// RYN_TEST_ISOLATE (unset or "0": in-process; "1": isolated) and
// RYN_TEST_TIMEOUT (a positive whole number of seconds, isolated runs only).
// Raises the setting failure ("RYN_TEST_ISOLATE is `VALUE`, should be 0 or
// 1.", "RYN_TEST_TIMEOUT is `VALUE`, should be a positive number of
// seconds.", "RYN_TEST_TIMEOUT is `VALUE`, should be set only with
// RYN_TEST_ISOLATE=1.") on the calling thread.
IsolationSettings read_isolation_settings();

// What the run of this process does: set once by the command line before
// the run. `arguments` are the program's own, program name first, for the
// workers it starts.
void use_isolation(const IsolationSettings& settings, std::vector<std::string> arguments);
bool isolation_in_use();

// The isolated counterpart of execute_run: the same events, from workers.
// Raises a failure on the calling thread when a worker cannot be started
// or sends bytes that are no message.
IoResult execute_isolated(const RunOptions& options, TestList tests, const EventHandler& handler);

// True in a worker (its environment names the pipes).
bool is_worker();

// A worker's whole life: reads its list, runs it and sends every event back.
// Returns when the list is done; an ending a test brings about is handed
// over as in-process (the worker's caller then ends the process).
IoResult run_as_worker(const RunOptions& options, TestList tests);

}  // namespace ryn::runner
