// Reports of the signals that end a process for a fault of its own.
#pragma once

#include <cstddef>
#include <optional>

#include "runner/capture/thread_start.hpp"

namespace ryn::runner {

// Makes the signals that end a process for a fault of its own say which
// thread it was before they do. Installed by the command line first thing in
// runner_main, on the initial thread; idempotent. Two cases:
//
// A stack overflow on any thread (the calling one, and every thread created
// after this call), whatever the size of the frame that overran it, ends
// the process with
//   "\nthread 'NAME' (TID) has overflowed its stack\n"
//   "fatal runtime error: stack overflow, aborting\n"
// on standard error and an abort; NAME is "<unknown>" for a thread without a
// name. Nothing captured is shown.
//
// Any other fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL), and SIGABRT (abort(), a
// failed assert, std::terminate), raised by the thread's own code (by the
// kernel, or sent by the process to that thread, as raise() and abort() do),
// first writes one line on standard error:
//   "\nthread 'NAME' (TID) received signal SIGSEGV (Segmentation fault)\n"
// with NAME as in failure reports ("main", "<unnamed>", a test's name) and the
// signal's name and description; then, with the abort-dump hook installed,
// the thread's captured output goes to standard output as on the way out of
// a failure that cannot be handed back (streams locked for good, target
// removed, bytes written); then a full stack trace from the faulting
// instruction outwards goes to standard error. The signal then takes its
// default action, so the exit status is the signal's. Only signals whose
// disposition was the default when this was installed are reported this
// way: a handler of the program's own (or a sanitizer's) is left to decide.
// Signals sent from outside (kill) are passed on without a report. Should
// the report itself hang (a fault inside malloc that holds its lock), a
// timer ends the process with the signal after a few seconds.
void install_fatal_signal_handlers();

// The size of the alternate signal stack every thread gets for these
// reports; a creator that maps one with a thread's stack (OwnStack) gives at
// least this much.
std::size_t alternate_signal_stack_size() noexcept;

namespace detail {
// Gives the calling, newly started thread what stack-overflow detection needs
// (an alternate signal stack and its stack bounds: `own` when its creator
// mapped the stack, else asked of the C library) when the handler is
// installed; does nothing otherwise. Not signal-safe.
void prepare_thread_for_overflow_detection(std::optional<OwnStack> own = std::nullopt) noexcept;
}  // namespace detail

}  // namespace ryn::runner
