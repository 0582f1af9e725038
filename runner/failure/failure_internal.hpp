// internal: not for suites to include.
//
// The inside of failure.cpp that the rest of the failure layer (fatal
// signals) uses, and the thread runner it installs into the thread-start
// hook.
//
// Everything here is safe to call from a signal handler unless its comment
// says otherwise: no allocation, no lock.
#pragma once

#include "runner/capture/thread_start.hpp"

namespace ryn::runner::detail {

// The first steps of every ending that leaves a test's output behind (a
// failure that cannot be handed back, a fatal signal): standard output and
// standard error locked for good, the calling thread's capture target
// removed and, when the abort-dump hook is installed and no thread failed
// while holding the buffer's lock, the bytes captured so far written to
// standard output. Allocates nothing; it may wait for a thread that is in
// the middle of printing.
void dump_captured_output_for_ending() noexcept;

// abort() without the fatal-signal report: for endings that have written
// their own last words.
[[noreturn]] void abort_quietly() noexcept;

// The thread runner that the failure layer installs into the thread-start
// hook (set_thread_runner): calls the routine, and ends only the thread, with
// its failed exit value, when a failure escapes it (its report was written
// when it was raised). A start marker of short traces (backtrace.cpp), so it
// keeps a frame of its own. Not signal-safe.
[[gnu::noinline]] void* run_thread_routine_catching_failures(const ThreadRoutine& routine);

}  // namespace ryn::runner::detail
