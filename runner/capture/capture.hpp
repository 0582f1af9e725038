// Per-thread output capture and the thread-start hook.
//
// Each thread may have a capture target, a buffer that what it prints to
// stdout and stderr goes to instead of the descriptors; threads that the
// process starts inherit their creator's target. The layers above add their
// own steps to every thread start through `ThreadStartHooks`.
//
// Threading: every operation may be called from any thread unless its comment
// says otherwise; the capture target is per-thread state.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ryn::runner {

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
// and makes the child of a fork drop its capture target. Idempotent; safe
// while other threads print.
void prepare_standard_streams();

// The descriptor that reports and the dump before an abort write standard
// output to: 1, except while a test has reopened stdout (freopen) onto
// another file, when it is the copy of descriptor 1 taken at start-up
// (standard_output_descriptor in runner/text/io.hpp), so the report is not
// taken along into the test's file. Costs one check per write until some
// test reopens stdout, a file status query per write after that.
int report_output_descriptor() noexcept;


// Installed by the command line before a run when capture is on (and stays
// installed): new threads (pthread_create, thrd_create, and everything built
// on them) inherit their creator's capture target.
void install_capture_inheritance();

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


// What pthread_join reports for a thread whose start routine ended with a
// failure that nothing caught. A fixed address, distinct from PTHREAD_CANCELED
// and from anything a start routine allocates.
void* failed_thread_exit_value() noexcept;

// A thread's start routine as pthread_create or thrd_create received it.
struct ThreadRoutine {
    void* (*routine)(void*) = nullptr;
    // Set instead of `routine` for a thrd_create thread.
    int (*c11_routine)(void*) = nullptr;
    void* argument = nullptr;

    // Runs the routine and returns the thread's exit value; for a thrd_create
    // thread that is the int it returned, which thrd_join hands back.
    void* operator()() const {
        if (c11_routine != nullptr) return reinterpret_cast<void*>(static_cast<std::intptr_t>(c11_routine(argument)));
        return routine(argument);
    }
    // The exit value of the thread when a failure ends it: thrd_error for a
    // thrd_create thread, else failed_thread_exit_value().
    void* failed_exit_value() const noexcept;
};

// What the failure layer adds to every thread start. The thread-start hook
// (capture_threads.cpp) runs on each new thread, in this order: the
// preparation, given the stack that the creator announced (ScopedOwnStack),
// if any; the inherited capture target; the runner, which calls the routine
// and returns its exit value, catching what ends only the thread. Each thread
// reads the hooks once, as it starts; one that is not installed (null, the
// initial state) is skipped, and then the routine is called directly.
// Installing again replaces a hook.
using ThreadPreparation = void (*)(std::optional<OwnStack> own) noexcept;
// A start marker of short traces, so it must keep a frame of its own.
using ThreadRunner = void* (*)(const ThreadRoutine& routine);
void set_thread_preparation(ThreadPreparation prepare) noexcept;
void set_thread_runner(ThreadRunner run) noexcept;

}  // namespace ryn::runner
