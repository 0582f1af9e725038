// Endings of the process that a test brings about while a run is in
// progress (a fatal signal, a call of exit, quick_exit, _exit or _Exit) and
// signals from outside that end a run (SIGTERM, SIGINT, SIGHUP), handed over
// to the runner so that it can complete its report before the process ends.
//
// The thread that ends the process writes one notice into the run's pipe
// (a single write, which is what makes it safe in a signal handler) and
// waits; the runner reads it, reports the test as failed, writes everything
// its report still owes, and then lets the ending go on: the waiting thread
// continues into the exit call with the failure status, or lets its signal
// take its course, so the process ends as it would have, only later and
// with a complete report. The runner's own guard ends the process if that
// takes more than a few seconds.
//
// Everything here is safe in a signal handler unless its comment says
// otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <string_view>

namespace ryn::runner {

enum class EndingKind : std::uint32_t {
    // A fatal signal raised by a test's own code; `code` is the signal.
    Signal = 1,
    // exit, quick_exit, _exit and _Exit called by a test; `code` is the status.
    Exit,
    QuickExit,
    LowExit,         // _exit
    LowCapitalExit,  // _Exit
    // SIGTERM, SIGINT or SIGHUP sent from outside; `code` is the signal.
    OutsideSignal,
};

// The name of the call or signal an ending is about: "exit", "quick_exit",
// "_exit", "_Exit"; for the signal kinds the signal's name ("SIGSEGV"), or
// "signal" for one without a name here.
std::string_view ending_call_name(EndingKind kind, int code) noexcept;

// One notice, written with one write: below PIPE_BUF, so it never mixes with
// another.
struct EndingNotice {
    EndingKind kind{};
    std::int32_t code = 0;
    // The ending thread's test (see current_test_token), 0 for none.
    std::uint64_t test = 0;
    // The report the ending thread wrote (the first line of a crash report),
    // for the test's captured output.
    std::uint32_t text_size = 0;
    char text[492]{};
};
// The notice crosses a pipe as raw bytes: no padding, so every byte written
// is one the sender set (an aggregate's initializer leaves padding as it was).
static_assert(sizeof(EndingNotice) == 512);
static_assert(std::has_unique_object_representations_v<EndingNotice>);

// The test the calling thread works for: a token the run gave the test's
// thread (0: none). Threads that a test's thread starts inherit it.
std::uint64_t current_test_token() noexcept;
void set_current_test_token(std::uint64_t token) noexcept;

// Whether runs hand endings over: only a caller that completes the report
// and then ends the process as handed over (runner_main) asks for it; a run
// started any other way leaves endings as they are.
void want_endings_handed_over(bool wanted) noexcept;
bool endings_handed_over_wanted() noexcept;

// Whether a crash report ends with the note that suggests the isolated run
// (on by default; a worker of an isolated run turns it off).
void suggest_isolation_after_crashes(bool suggest) noexcept;
bool isolation_suggested_after_crashes() noexcept;

// The run's side. Not signal-safe.
//   Starts taking notices on `write_fd` (the write end of the run's pipe);
//   only this process takes part (a child of a fork ends as it would).
void listen_for_endings(int write_fd) noexcept;
//   Stops taking notices. False when a notice was taken already: the
//   process is ending, and end_process_as_handed_over must be called once
//   the report is complete.
bool stop_listening_for_endings() noexcept;
//   True once a notice was taken.
bool ending_handed_over() noexcept;
//   The notice taken; only after ending_handed_over() is true.
const EndingNotice& handed_over_ending() noexcept;
//   Lets the thread that handed the ending over go on with it; a signal
//   from outside is raised again on the calling thread with its default
//   action. Never returns.
[[noreturn]] void end_process_as_handed_over() noexcept;

// Gives `signal` its default action back, unblocks it on the calling thread
// and raises it, so that the process ends by it as if nothing had caught it.
// Returns only when the default action does not end the process.
// Async-signal-safe.
void raise_with_default_action(int signal) noexcept;

// The ending thread's side: takes the notice when a run listens, this is
// the process that listens and no other notice was taken; then writes it
// and waits until the runner lets the ending go on. False at once
// otherwise, and the caller ends the process as it would have. A thread
// whose notice was refused because another one was taken first waits for
// good: the process is ending already.
bool hand_over_ending(const EndingNotice& notice) noexcept;

// True when the calling thread works for a test and a run in this process
// listens: an ending now would be handed over (unless another comes first).
bool ending_would_be_handed_over() noexcept;

// Said by a thread about to hand an ending over once it has written its
// crash report (which can take a while, symbolizing its trace): from then
// on no test starts, so that the tests still running are all that the
// ending cuts short, not a run's worth started meanwhile.
void announce_ending_coming() noexcept;
bool ending_coming() noexcept;

}  // namespace ryn::runner
