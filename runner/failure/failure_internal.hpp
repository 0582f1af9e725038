// internal: not for suites to include.
//
// What the pieces of the failure layer (reports, thread names, fatal signals
// and stack overflow) share with one another.
//
// Everything here is safe to call from a signal handler unless its comment
// says otherwise: no allocation, no lock.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string_view>

#include "runner/capture/capture_internal.hpp"
#include "runner/failure/failure.hpp"

namespace ryn::runner::detail {

// The name given to the calling thread with set_current_thread_name, if any.
std::optional<std::string_view> given_thread_name() noexcept;

// True on the process's initial thread (its thread id is the process id).
bool is_initial_thread() noexcept;

// The kernel's id of the calling thread.
long current_thread_id() noexcept;

// Makes a fork wait for a failure report being written and leaves the
// report lock free in the child. Idempotent.
void keep_report_lock_across_fork() noexcept;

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

// Gives the calling, newly started thread what stack-overflow detection needs
// (an alternate signal stack and its stack bounds: `own` when its creator
// mapped the stack, else asked of the C library) when the handler is
// installed; does nothing otherwise. Not signal-safe.
void prepare_thread_for_overflow_detection(std::optional<OwnStack> own = std::nullopt) noexcept;

// The thread runner that the failure layer installs into the thread-start
// hook (set_thread_runner): calls the routine, and ends only the thread, with
// its failed exit value, when a failure escapes it (its report was written
// when it was raised). A start marker of short traces (backtrace.cpp), so it
// keeps a frame of its own. Not signal-safe.
[[gnu::noinline]] void* run_thread_routine_catching_failures(const ThreadRoutine& routine);

}  // namespace ryn::runner::detail
