// Raising failures, failure reports, and per-thread output capture.
//
// A failure carries a payload and the source location where it was raised.
// Raising writes the failure report at once, on the raising thread, before any
// clean-up of the failing code runs: into the thread's capture buffer when it
// has one, to standard error otherwise. Then the failure unwinds as a
// `Failure` exception to the nearest `run_catching`. `Failure` deliberately
// does not derive from std::exception, so test code that catches
// std::exception does not swallow it.
//
// The report, byte for byte:
//   "\nthread 'NAME' (TID) panicked at FILE:LINE:COLUMN:\nMESSAGE\n"
// NAME is the name given with set_current_thread_name, else "main" on the
// process's initial thread, else "<unnamed>"; TID is the kernel's thread id.
// Then, by RYN_BACKTRACE (read once, at the first report): absent or "0",
// backtraces are off and the first report of the process, only that one, ends
// with the note line naming the setting; "full", a full stack trace; any other
// value, the empty one included, a short trace that leaves out the runner's
// frames outside the body. One process-wide lock keeps concurrent reports
// apart; writing a report never raises and drops its write errors.
//
// Threading: every operation may be called from any thread unless its comment
// says otherwise; the capture target and the thread name are per-thread state.
#pragma once

#include <any>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cxxabi.h>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <typeinfo>
#include <variant>
#include <vector>

namespace ryn::runner {

// What a failure carries: a static text, an owned text, or any other value.
class Payload {
public:
    struct Static {
        std::string_view text;
    };
    Payload(Static s) : value_(s) {}
    Payload(std::string owned) : value_(std::move(owned)) {}
    Payload(std::any other) : value_(std::move(other)) {}
    // A bare pointer or view does not say how long its text lives, and would
    // otherwise quietly become an opaque std::any: say of_static or pass a
    // std::string.
    Payload(const char*) = delete;
    Payload(std::string_view) = delete;
    static Payload of_static(std::string_view text) { return Payload(Static{text}); }

    // True for a static or owned text.
    bool is_text() const { return !std::holds_alternative<std::any>(value_); }
    // The text; empty for a non-text payload.
    std::string_view text() const;
    // A readable name of the payload's type, for messages about non-text
    // payloads: the demangled type of the held value ("int"), the type of the
    // thrown object for a foreign exception that is not a std::exception,
    // "std::string_view" / "std::string" for the two text forms.
    std::string type_description() const;
    // The message a failure report shows: the text, or
    // `non_text_payload_message`.
    std::string_view report_message() const;

private:
    std::variant<Static, std::string, std::any> value_;
};

// The message of a report whose payload is not text.
inline constexpr std::string_view non_text_payload_message = "non-text failure payload";

// A place in the source that a failure report names: where a failure was
// raised (std::source_location), the source position of a test, or a throw
// site read from debug information. The file text must outlive the report.
struct ReportPosition {
    std::string_view file;
    std::uint_least32_t line = 0;
    std::uint_least32_t column = 0;

    static ReportPosition of(const std::source_location& where) noexcept {
        return {where.file_name(), where.line(), where.column()};
    }
};

// The exception that carries a raised failure up to `run_catching`.
struct Failure {
    Payload payload;
    std::source_location where;
};

// Writes the failure report for `payload` at `where` and unwinds.
//
// When the failure cannot be handed back because this thread is already
// unwinding from another exception (std::uncaught_exceptions() > 0), the
// process ends instead: standard output and standard error are locked for
// good, the thread's capture target is removed and, with the abort-dump hook
// installed, its bytes are written to standard output; then the report with a
// full trace and "thread caused non-unwinding panic. aborting.\n" go to
// standard error, and the process aborts (SIGABRT).
//
// The same ending applies when a `Failure` reaches std::terminate, as it does
// at a noexcept boundary. Its report was already written when it was raised
// (so, with capture on, the dump carries it); the report that follows on
// standard error names the same location with the message
// `cannot_unwind_message` and a full trace of where terminate was called.
//
// A failure that nothing catches on a thread started through pthread_create
// (std::thread, std::jthread, std::async and direct calls alike) or
// thrd_create ends that thread only: the thread-start wrapper catches it, its
// report is already written, and the thread's exit value is
// `failed_thread_exit_value()` (thrd_error for a thrd_create thread). On the
// initial thread the command line catches it around everything and exits with
// status 101.
[[noreturn]] void raise_failure(Payload payload, std::source_location where = std::source_location::current());

// Writes the failure report for a failure that is handed back instead of
// raised (a test body that returns an error text) naming `where`, as raising
// it would; returns the payload.
Payload report_failure(Payload payload, ReportPosition where);

// The message of the second report when a failure reaches std::terminate.
inline constexpr std::string_view cannot_unwind_message = "failure cannot unwind out of a noexcept function";

// What pthread_join reports for a thread whose start routine ended with a
// failure that nothing caught. A fixed address, distinct from PTHREAD_CANCELED
// and from anything a start routine allocates.
void* failed_thread_exit_value() noexcept;

namespace detail {
// Reports and converts an exception that is not a `Failure`: a std::exception
// gives an owned text payload with its what() text; anything else a non-text
// payload holding the exception. The report names the throw expression when
// it can be found (throw_sites.hpp), else `fallback`.
Payload payload_from_foreign_exception(std::exception_ptr e, ReportPosition fallback);

// The frame where a body starts. Short traces stop below it, so this must stay
// a real call with a frame of its own: never inlined, never a tail call.
template <class F>
[[gnu::noinline]] void begin_short_backtrace(F& body) {
    body();
    asm volatile("" ::: "memory");
}
}  // namespace detail

// Runs `body`; returns nothing when it returns normally, else the payload of
// the failure it raised. Any other C++ exception escaping the body becomes a
// failure too: its report is written here, at the moment it is caught, naming
// the throw expression when it can be found, else `fallback` (by default the
// caller of run_catching), and its payload is what
// payload_from_foreign_exception makes of it. Thread cancellation
// (abi::__forced_unwind) and exceptions that are not C++ ones are never
// swallowed: they pass on.
template <class F>
std::optional<Payload> run_catching(F&& body, ReportPosition fallback);
template <class F>
std::optional<Payload> run_catching(F&& body, std::source_location catcher = std::source_location::current()) {
    return run_catching(std::forward<F>(body), ReportPosition::of(catcher));
}

// One test's captured bytes: what its threads print and its failure reports.
// Shared (through std::shared_ptr) by the test's thread, the threads it starts
// and the runner, which takes its bytes after the body. Every append, copy
// and take holds the lock; a failure report holds it for the whole report.
//
// A thread that unwinds while holding the lock (an exception escaping an
// append) releases it as it goes, so the buffer always stays usable; the
// buffer remembers it (`abandoned`), and the dump before an abort then leaves
// the possibly half-written bytes alone.
class CaptureBuffer {
public:
    CaptureBuffer();
    CaptureBuffer(const CaptureBuffer&) = delete;
    CaptureBuffer& operator=(const CaptureBuffer&) = delete;

    void append(std::string_view bytes);
    std::string contents() const;
    // The bytes, moved out: the buffer is empty afterwards. What the runner
    // uses once the body has ended, to hand the bytes on without a copy.
    std::string take();
    // True once a thread unwound while holding the lock.
    bool abandoned() const { return abandoned_.load(std::memory_order_acquire); }
    // Distinct for every buffer the process ever creates (never 0), unlike
    // an address, which a later buffer may reuse.
    std::uint64_t serial() const { return serial_; }
    // For a process's last words, also from a signal handler: writes the
    // bytes to `fd` without copying them, when the lock can be had within
    // a fraction of a second; false, and nothing written, when it cannot
    // (the calling thread itself may hold it, cut short by a signal).
    // Allocates nothing; write errors are dropped.
    bool write_to_for_ending(int fd) const noexcept;

    // Holds the lock across several appends, e.g. the pieces of one report.
    class Appender {
    public:
        explicit Appender(CaptureBuffer& buffer);
        Appender(const Appender&) = delete;
        Appender& operator=(const Appender&) = delete;
        ~Appender();
        void append(std::string_view bytes);

    private:
        CaptureBuffer& buffer_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_start_;
    };

private:
    const std::uint64_t serial_;
    mutable std::mutex mutex_;
    std::string bytes_;  // guarded by mutex_
    std::atomic<bool> abandoned_{false};
};

// Output capture.
//
// stdout and stderr stay the C library's own streams on descriptors 1 and 2:
// fileno, isatty, freopen, setvbuf, fflush, fork and exec keep their meaning
// in a test body. Capture happens one step earlier, at the print entry points
// themselves. The executable defines the C library's output functions for
// streams (printf, vprintf, fprintf, vfprintf, puts, fputs, fputc, putc,
// putchar, fwrite, perror, their _unlocked forms, the __*printf_chk forms
// that _FORTIFY_SOURCE builds call, __overflow, which the inline
// putc_unlocked and putchar_unlocked call, and the wide forms wprintf,
// vwprintf, fwprintf, vfwprintf, fputws, fputwc, putwc, putwchar with their
// _chk and _unlocked forms). Each decides at the moment of the call, on the
// calling thread: when the thread has a capture target and the stream is
// stdout or stderr, the text is formatted by the C library into a stream of
// the thread's own and appended to the target; otherwise the call goes on
// to the next definition (the C library's, or a sanitizer's that forwards
// to it). The C++ library's calls reach these definitions too, since the
// executable exports them, so std::cout, std::cerr and std::clog (which
// write through putc and fwrite while synchronized with stdio) and their
// wide forms are captured in order with stdio. Each print appends to the
// target of the thread that makes it, so threads never wait on a lock that
// another test holds, and whatever buffering a test gives stdout, captured
// text never sits in the stream's buffer.
//
// Not captured, by design: writes to descriptors (write(1, ...), dprintf,
// a dup of descriptor 1), output of child processes (system, posix_spawn,
// the child of a fork: its inherited target is dropped in the child, and
// the C library resets its stream locks there), and text written by a test
// whose own freopen pointed stdout or stderr at another file: that goes to
// the file, as in any program, while other tests keep capturing; once the
// descriptor is back on the original file its prints are captured again.
// Also not captured: the C library's own messages that it writes without
// calling these entry points (assert, err, warn, error, psignal), and the
// inline putc_unlocked / putchar_unlocked while a test has given stdout a
// full buffer of its own (they then write into that buffer without a call).
//
// std::ios::sync_with_stdio(false) is recorded (later calls return it) but
// leaves the standard iostreams synchronized with stdio, so they stay
// captured: unsynchronized, they would write past capture into one buffer
// shared by every test, and a failed run ends before that buffer is flushed.
//
// A static link cannot work this way (nothing to forward to), and the build
// refuses one.

// Makes `target` (or none) the current thread's capture target and returns the
// previous one. While a thread has a target, what it prints to stdout and
// stderr (see above) is appended to the target, in the order written, and its
// failure reports go there too. The first call anywhere in the process calls
// prepare_standard_streams.
std::shared_ptr<CaptureBuffer> set_capture_target(std::shared_ptr<CaptureBuffer> target);
std::shared_ptr<CaptureBuffer> current_capture_target();

// Sets the current thread's capture target for one scope and puts the
// previous one back at its end.
class ScopedCaptureTarget {
public:
    explicit ScopedCaptureTarget(std::shared_ptr<CaptureBuffer> target)
        : previous_(set_capture_target(std::move(target))) {}
    ScopedCaptureTarget(const ScopedCaptureTarget&) = delete;
    ScopedCaptureTarget& operator=(const ScopedCaptureTarget&) = delete;
    ~ScopedCaptureTarget() { set_capture_target(std::move(previous_)); }

private:
    std::shared_ptr<CaptureBuffer> previous_;
};

// Makes stdout unbuffered (stderr already is), flushing what it holds, so
// that text printed without a target reaches descriptor 1 at once and
// interleaves correctly with the report's direct writes; the command line
// calls this at start-up for that reason, in every mode. Also notes which
// file each standard stream is on, resolves the C library's print functions,
// and makes the child of a fork drop its capture target and find the report
// lock free. Idempotent; safe while other threads print.
void prepare_standard_streams();

// The descriptor that reports and the dump before an abort write standard
// output to: 1, except while a test has reopened stdout (freopen) onto
// another file, when it is the copy of descriptor 1 taken at start-up
// (standard_output_descriptor in runner/text/io.hpp), so the report is not
// taken along into the test's file. Costs one check per write until some
// test reopens stdout, a file status query per write after that.
int report_output_descriptor() noexcept;

// Names the current thread for failure reports (full name) and for the OS
// (first 15 bytes, the system's limit). Test threads are named after their test.
void set_current_thread_name(std::string_view full_name);

// Installed by the command line before a run when capture is on:
// new threads (pthread_create, thrd_create, and everything built on them)
// inherit their creator's capture target (stays installed), and a
// failure that ends the process first dumps the failing thread's captured
// bytes to standard output (removed again after the run).
void install_capture_inheritance();
void install_abort_dump_hook();
void remove_abort_dump_hook();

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

// Stacks of one size, each mapped with an inaccessible guard region right
// below it (at least one page), kept for the next thread once no thread runs on them any more. Mapping,
// protecting and unmapping a stack for every thread costs more than the
// thread itself once several run at once: each unmap or protection change
// (and the C library's release of a finished thread's stack pages) makes the
// kernel interrupt every CPU that runs one of the process's threads to flush
// its TLB. A pool holds at most as many stacks as were ever in use at once,
// each with the pages its last thread touched. Safe to use from any thread.
class StackPool {
public:
    // Stacks of `size` bytes, rounded up to whole pages, with a guard region
    // of `guard` bytes (rounded up to whole pages, at least one page). The
    // caller keeps size plus guard within the address space.
    explicit StackPool(std::size_t size, std::size_t guard = 0);
    StackPool(const StackPool&) = delete;
    StackPool& operator=(const StackPool&) = delete;

    std::size_t stack_size() const noexcept { return size_; }
    std::size_t guard_size() const noexcept { return guard_; }
    // The lowest usable address of a stack (the guard region lies below it),
    // reused or newly mapped; nullptr, with errno set, when the system has no
    // memory for one.
    void* take();
    // Keeps `stack`, taken from this pool and no longer run on, for later.
    void give(void* stack) noexcept;

private:
    std::size_t size_;
    std::size_t guard_;
    std::mutex mutex_;
    std::vector<void*> free_;  // guarded by mutex_
};

// A thread stack that the creating code mapped itself, with an inaccessible
// guard region (at least a page) right below `low`.
struct OwnStack {
    void* low;
    std::size_t size;
};

// While alive, the threads that the calling thread creates are told their
// stack is `stack`, so they know their bounds for overflow detection without
// asking the C library (which costs system calls at every thread start).
// Only for a pthread_create whose attributes carry exactly that stack.
class ScopedOwnStack {
public:
    explicit ScopedOwnStack(OwnStack stack) noexcept;
    ~ScopedOwnStack();
    ScopedOwnStack(const ScopedOwnStack&) = delete;
    ScopedOwnStack& operator=(const ScopedOwnStack&) = delete;
};

// Name of the environment setting that selects backtraces.
inline constexpr std::string_view backtrace_setting = "RYN_BACKTRACE";

template <class F>
std::optional<Payload> run_catching(F&& body, ReportPosition fallback) {
    try {
        detail::begin_short_backtrace(body);
        return std::nullopt;
    } catch (Failure& f) {
        return std::move(f.payload);
    } catch (...) {
        // Thread cancellation (a forced unwind) carries no C++ exception
        // object, and neither does an exception of another language: for
        // both std::current_exception() is empty, and both must pass on.
        // Catching abi::__forced_unwind& instead would bind a reference to
        // no object, which UndefinedBehaviorSanitizer rightly reports.
        std::exception_ptr current = std::current_exception();
        if (!current) throw;
        return detail::payload_from_foreign_exception(std::move(current), fallback);
    }
}

}  // namespace ryn::runner
