// Per-thread output capture: capture buffers, each thread's capture target,
// and the standard streams that capture watches.
//
// Each thread may have a capture target, a buffer that what it prints to
// stdout and stderr goes to instead of the descriptors (the print entry
// points that do it: capture_stdio.hpp); threads that the process starts
// inherit their creator's target (thread_start.hpp).
//
// Threading: every operation may be called from any thread unless its comment
// says otherwise; the capture target is per-thread state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "runner/capture/captured_output.hpp"

namespace ryn::runner {

namespace detail {
struct StagingBlock;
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
//
// The first kibibyte goes straight into the output, as printed. Past it,
// the bytes collect in a staging block (output_staging.hpp) and go into the
// output a block at a time, compressed when they compress; the rest of the
// block follows when the bytes are taken. Every way of reading the buffer
// reads both.
class CaptureBuffer {
public:
    CaptureBuffer();
    ~CaptureBuffer();
    CaptureBuffer(const CaptureBuffer&) = delete;
    CaptureBuffer& operator=(const CaptureBuffer&) = delete;

    void append(std::string_view bytes);
    // A copy of the bytes so far, in one string.
    std::string contents() const;
    // The bytes, moved out: the buffer is empty afterwards. What the runner
    // uses once the body has ended, to hand the bytes on without a copy;
    // the staged bytes go into the output first (compressed when there are
    // enough of them to be worth it, else as they are), the staging block
    // back to its pool, and the unused end of the last chunk to the arena.
    // Staged bytes that find no memory then are lost, as a print that finds
    // none is.
    CapturedOutput take();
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
    // With mutex_ held.
    void append_locked(std::string_view bytes);

    const std::uint64_t serial_;
    mutable std::mutex mutex_;
    CapturedOutput bytes_;                     // guarded by mutex_
    detail::StagingBlock* staging_ = nullptr;  // guarded by mutex_; the bytes after bytes_'s
    std::atomic<bool> abandoned_{false};
};

// `bytes` kept as a capture buffer keeps what a test prints: compressed a
// block at a time past the first kibibyte. For output that reaches the
// runner in one piece (from a worker process).
CapturedOutput keep_as_captured(std::string_view bytes);

// Makes `target` (or none) the current thread's capture target and returns the
// previous one. While a thread has a target, what it prints to stdout and
// stderr (see capture_stdio.hpp) is appended to the target, in the order written, and its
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

}  // namespace ryn::runner
