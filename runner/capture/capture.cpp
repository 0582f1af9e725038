// Capture buffers, the per-thread capture target, and the routing decision
// that the print entry points (capture_stdio.cpp) ask for every print.
#include "runner/capture/capture.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "runner/capture/capture_internal.hpp"
#include "runner/capture/capture_stdio.hpp"
#include "runner/capture/output_staging.hpp"
#include "runner/capture/thread_end.hpp"
#include "runner/text/io.hpp"

namespace ryn::runner {

namespace {

// Set the first time any thread gets a target. Until then a print costs a
// thread exactly this one check before it goes to the C library.
std::atomic<bool> capture_used_{false};

// The target as the print entry points read it: a plain pointer needs no
// thread-local constructor and no reference count on every print.
// `TargetHolder` owns the target and clears the pointer before it lets go at
// thread end (after the thread's thread_local destructors, whose late prints
// still reach the target), so a print after that goes to the real stream
// instead of freed memory.
constinit thread_local CaptureBuffer* target_raw_ = nullptr;

struct TargetHolder {
    std::shared_ptr<CaptureBuffer> target;
    ~TargetHolder() { target_raw_ = nullptr; }
};
using HeldTarget = ThreadEndValue<TargetHolder>;

std::atomic<std::uint64_t> next_buffer_serial_{0};

// A test's first bytes up to this many go straight into its output: a test
// that prints a few lines takes no staging block and compresses nothing.
constexpr std::size_t unstaged_bytes = 1024;
// Fewer staged bytes than this, when the output is taken, go in as they
// are: too few to be worth a compression.
constexpr std::size_t least_compressed = 2048;

// One of the two standard streams as it was when the runner prepared them:
// the C library's FILE object and the file its descriptor referred to.
// Atomics throughout: a thread started by a static constructor may print
// while the runner's thread prepares the streams.
struct StandardStream {
    int fd;
    std::atomic<FILE*> file{nullptr};
    std::atomic<bool> identity_known{false};
    std::atomic<dev_t> device{0};
    std::atomic<ino_t> inode{0};
    // Serial of the buffer whose test reopened this stream onto another file
    // (freopen); 0 when none did.
    std::atomic<std::uint64_t> reopened_by{0};
    // Set by the first freopen of this stream, by anyone.
    std::atomic<bool> ever_reopened{false};

    // True when `descriptor` refers to the file that this stream's
    // descriptor referred to at start-up.
    bool on_original_file(int descriptor) const noexcept {
        struct stat now {};
        if (!identity_known.load(std::memory_order_acquire)) return false;
        if (fstat(descriptor, &now) != 0) return false;
        return now.st_dev == device.load(std::memory_order_relaxed) &&
               now.st_ino == inode.load(std::memory_order_relaxed);
    }
    bool on_original_file(FILE* stream) const noexcept { return on_original_file(fileno(stream)); }
};
StandardStream standard_out_{STDOUT_FILENO};
StandardStream standard_err_{STDERR_FILENO};

StandardStream* standard_stream(FILE* stream) noexcept {
    if (stream == nullptr) return nullptr;
    if (stream == standard_out_.file.load(std::memory_order_relaxed)) return &standard_out_;
    if (stream == standard_err_.file.load(std::memory_order_relaxed)) return &standard_err_;
    return nullptr;
}

void remember(StandardStream& stream, FILE* file) {
    struct stat identity {};
    if (fstat(stream.fd, &identity) == 0) {
        stream.device.store(identity.st_dev, std::memory_order_relaxed);
        stream.inode.store(identity.st_ino, std::memory_order_relaxed);
        stream.identity_known.store(true, std::memory_order_release);
    }
    stream.file.store(file, std::memory_order_release);
}

void forget_target_in_child() noexcept {
    // The child of a fork is a plain process: its prints reach its streams.
    // The buffer stays alone (another thread of the parent may have held
    // its lock at the fork); only the pointer that routes prints goes.
    target_raw_ = nullptr;
}

void prepare_once() {
    // Unbuffered, as standard error already is: text printed without a
    // target (with capture off, or from a thread the runner did not start)
    // reaches the descriptor at once and interleaves with the report's own
    // writes in the order it happened. Pending output goes out first.
    std::fflush(stdout);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    remember(standard_out_, stdout);
    remember(standard_err_, stderr);
    detail::resolve_print_entry_points();
    pthread_atfork(nullptr, nullptr, forget_target_in_child);
}

}  // namespace

CaptureBuffer::CaptureBuffer() : serial_(next_buffer_serial_.fetch_add(1, std::memory_order_relaxed) + 1) {}

CaptureBuffer::~CaptureBuffer() { detail::give_back_staging_block(staging_); }

void CaptureBuffer::append_locked(std::string_view bytes) {
    if (staging_ == nullptr) {
        if (bytes_.size() + bytes.size() <= unstaged_bytes) {
            bytes_.append(bytes);
            return;
        }
        staging_ = detail::take_staging_block();
    }
    constexpr std::size_t block = CapturedOutput::block_size;
    while (!bytes.empty()) {
        // A full block goes into the output only when more bytes come (or
        // the output is taken): if that fails, the block keeps its bytes.
        if (staging_->used == block) {
            bytes_.append_block(std::string_view(staging_->bytes, block), staging_->scratch);
            staging_->used = 0;
        }
        if (staging_->used == 0 && bytes.size() >= block) {
            // A whole block from one print goes in without a copy first.
            bytes_.append_block(bytes.substr(0, block), staging_->scratch);
            bytes.remove_prefix(block);
            continue;
        }
        const std::size_t here = std::min(bytes.size(), block - staging_->used);
        std::memcpy(staging_->bytes + staging_->used, bytes.data(), here);
        staging_->used += here;
        bytes.remove_prefix(here);
    }
}

CaptureBuffer::Appender::Appender(CaptureBuffer& buffer)
    : buffer_(buffer), lock_(buffer.mutex_), exceptions_at_start_(std::uncaught_exceptions()) {}

CaptureBuffer::Appender::~Appender() {
    // Unwinding through here means an append was cut short: the bytes may
    // end mid-write.
    if (std::uncaught_exceptions() > exceptions_at_start_) buffer_.abandoned_.store(true, std::memory_order_release);
}

void CaptureBuffer::Appender::append(std::string_view bytes) { buffer_.append_locked(bytes); }

void CaptureBuffer::append(std::string_view bytes) {
    // Every captured print passes here: no Appender, whose count of
    // exceptions in flight asks the C++ library's thread-local state twice
    // per print. An exception that leaves the append marks the buffer the
    // same way.
    std::lock_guard lock(mutex_);
    try {
        append_locked(bytes);
    } catch (...) {
        abandoned_.store(true, std::memory_order_release);
        throw;
    }
}

std::string CaptureBuffer::contents() const {
    std::lock_guard lock(mutex_);
    std::string text = bytes_.to_string();
    if (staging_ != nullptr) text.append(staging_->bytes, staging_->used);
    return text;
}

bool CaptureBuffer::write_to_for_ending(int fd) const noexcept {
    // Patience of about a fifth of a second: another thread's append is
    // over long before, while a lock that this thread holds never comes.
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (mutex_.try_lock()) {
            bytes_.write_to_ignoring_errors(fd);
            if (staging_ != nullptr) (void)write_all(fd, std::string_view(staging_->bytes, staging_->used));
            mutex_.unlock();
            return true;
        }
        timespec pause{0, 1'000'000};
        nanosleep(&pause, nullptr);
    }
    return false;
}

CapturedOutput CaptureBuffer::take() {
    CapturedOutput taken;
    {
        std::lock_guard lock(mutex_);
        if (staging_ != nullptr) {
            const std::string_view staged(staging_->bytes, staging_->used);
            try {
                if (staged.size() >= least_compressed) {
                    bytes_.append_block(staged, staging_->scratch);
                } else {
                    bytes_.append(staged);
                }
            } catch (const std::bad_alloc&) {
                // Lost, as a print that finds no memory is.
            }
            detail::give_back_staging_block(std::exchange(staging_, nullptr));
        }
        taken = std::move(bytes_);
    }
    taken.trim();
    return taken;
}

CapturedOutput keep_as_captured(std::string_view bytes) {
    CaptureBuffer buffer;
    buffer.append(bytes);
    return buffer.take();
}

void prepare_standard_streams() {
    static std::once_flag once;
    std::call_once(once, prepare_once);
}

std::shared_ptr<CaptureBuffer> set_capture_target(std::shared_ptr<CaptureBuffer> target) {
    prepare_standard_streams();
    if (target) capture_used_.store(true, std::memory_order_relaxed);
    // A thread that never had a target and gets none keeps no holder.
    TargetHolder* holder = target ? &HeldTarget::get() : HeldTarget::get_if();
    if (holder == nullptr) return nullptr;
    target_raw_ = target.get();
    return std::exchange(holder->target, std::move(target));
}

std::shared_ptr<CaptureBuffer> current_capture_target() {
    const TargetHolder* holder = HeldTarget::get_if();
    return holder != nullptr ? holder->target : nullptr;
}

CaptureBuffer* detail::capture_target_raw() noexcept { return target_raw_; }

CaptureBuffer* detail::capture_destination(FILE* stream) noexcept {
    if (!capture_used_.load(std::memory_order_relaxed)) return nullptr;
    CaptureBuffer* target = target_raw_;
    if (target == nullptr) return nullptr;
    StandardStream* standard = standard_stream(stream);
    if (standard == nullptr) return nullptr;
    // A test that pointed the stream at a file of its own writes there, as
    // any program would, until the stream is back on the original file.
    const std::uint64_t reopened_by = standard->reopened_by.load(std::memory_order_acquire);
    if (reopened_by == target->serial() && !standard->on_original_file(stream)) return nullptr;
    return target;
}

void detail::note_stream_reopened(FILE* stream) noexcept {
    StandardStream* standard = standard_stream(stream);
    if (standard == nullptr) return;
    standard->ever_reopened.store(true, std::memory_order_release);
    // A reopened stream gets the C library's default buffering; stdout stays
    // unbuffered, or text printed without capture would wait in its buffer
    // (and be lost when a failing run ends).
    if (standard == &standard_out_) std::setvbuf(stream, nullptr, _IONBF, 0);
    CaptureBuffer* target = target_raw_;
    if (target == nullptr) return;
    if (standard->on_original_file(stream)) {
        std::uint64_t mine = target->serial();
        standard->reopened_by.compare_exchange_strong(mine, 0, std::memory_order_acq_rel);
    } else {
        standard->reopened_by.store(target->serial(), std::memory_order_release);
    }
}

int report_output_descriptor() noexcept {
    if (!standard_out_.ever_reopened.load(std::memory_order_acquire)) return STDOUT_FILENO;
    // Reopened in place (same file, new mode) the report follows descriptor
    // 1, as the test's own prints do; reopened elsewhere, it stays on the
    // file the run started with.
    return standard_out_.on_original_file(STDOUT_FILENO) ? STDOUT_FILENO : standard_output_descriptor();
}

void detail::write_ignoring_errors(int fd, std::string_view bytes) noexcept { (void)write_all(fd, bytes); }

CaptureBuffer* detail::take_capture_target_for_ending() noexcept { return std::exchange(target_raw_, nullptr); }

void detail::lock_standard_streams_for_good() noexcept {
    // Same order on every path (output before error) so two threads ending
    // the process at once cannot hold one each.
    FILE* out = stdout;
    FILE* err = stderr;
    if (out != nullptr) flockfile(out);
    if (err != nullptr && err != out) flockfile(err);
    // A test may have given stdout a buffer of its own: its text goes out
    // before the process ends.
    if (out != nullptr) fflush_unlocked(out);
}

}  // namespace ryn::runner
