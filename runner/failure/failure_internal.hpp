// What the pieces of the failure unit (reports, capture, thread start, stack
// overflow) share with one another; nothing outside the unit includes this.
//
// Everything here is safe to call from a signal handler unless its comment
// says otherwise: no allocation, no lock.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string_view>

#include "runner/capture/failure.hpp"

namespace ryn::runner::detail {

// The name given to the calling thread with set_current_thread_name, if any.
std::optional<std::string_view> given_thread_name() noexcept;

// True on the process's initial thread (its thread id is the process id).
bool is_initial_thread() noexcept;

// The kernel's id of the calling thread.
long current_thread_id() noexcept;

// The calling thread's capture target without touching its reference count;
// valid while the thread keeps that target.
CaptureBuffer* capture_target_raw() noexcept;

// Where a print to `stream` on the calling thread goes: the thread's capture
// target when it has one and `stream` is stdout or stderr (and the thread's
// test has not pointed that stream at a file of its own), else null, and the
// print goes to the C library. Called by every print entry point.
CaptureBuffer* capture_destination(FILE* stream) noexcept;

// Called after freopen on `stream` succeeded: when it is a standard stream
// and the calling thread captures, the thread's test now writes to the new
// file through it (or captures again, when it is back on the original file).
void note_stream_reopened(FILE* stream) noexcept;

// Looks up the C library's print functions that the entry points forward to,
// so that no print has to; aborts with a message when one is missing (a
// static link). Not signal-safe.
void resolve_print_entry_points() noexcept;

// Makes a fork wait for a failure report being written and leaves the
// report lock free in the child. Idempotent.
void keep_report_lock_across_fork() noexcept;

// Stops the calling thread's capture for good, from a signal handler too:
// its later prints reach the process's streams. Returns the target it had,
// which stays alive (the thread's own reference keeps it).
CaptureBuffer* take_capture_target_for_ending() noexcept;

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

// Takes the locks of stdout and stderr and never gives them back: any other
// thread that prints to them without a capture target waits for good while
// the calling thread writes its last words and aborts. Not signal-safe (it
// may wait for a printing thread to finish its call).
void lock_standard_streams_for_good() noexcept;

// The stack announced by a live ScopedOwnStack on the calling thread, if any.
std::optional<OwnStack> announced_own_stack() noexcept;

// Gives the calling, newly started thread what stack-overflow detection needs
// (an alternate signal stack and its stack bounds: `own` when its creator
// mapped the stack, else asked of the C library) when the handler is
// installed; does nothing otherwise. Not signal-safe.
void prepare_thread_for_overflow_detection(std::optional<OwnStack> own = std::nullopt) noexcept;

// Writes all of `bytes` to `fd`, retrying interrupted writes and dropping
// errors: for last words and reports, which have nowhere to send an error.
void write_ignoring_errors(int fd, std::string_view bytes) noexcept;

}  // namespace ryn::runner::detail
