#include "runner/text/report_batch.hpp"

#include <atomic>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace ryn::runner {

namespace {

using Clock = std::chrono::steady_clock;

// Who may touch the gathered bytes. The owner moves Idle -> Busy -> Idle
// around each of its own operations; an ending thread takes the batch from
// Idle (never from under a Busy owner) and leaves it Ended for good, after
// which every report byte goes out at once.
enum State : int { Off, Idle, Busy, Ending, Ended };

std::atomic<int> state_{Off};
std::atomic<pid_t> owner_pid_{0};
std::atomic<ReportDescriptorFn> descriptor_{nullptr};
// The bytes [0, size_) are gathered; size_ only grows after its bytes are
// copied in, so an ending on the owner's own thread (a signal handler that
// interrupted it) reads only whole pieces.
std::atomic<std::size_t> size_{0};
char data_[report_batch_capacity];
// The owner's alone.
constinit thread_local bool owner_ = false;
Clock::time_point first_at_{};
std::optional<IoError> error_{};

// How long an ending waits for an owner that is writing, in steps of 1 ms:
// one stuck on a full pipe would otherwise hold the process forever.
constexpr int ending_patience_ms = 2000;

void pause_a_millisecond() noexcept {
    timespec pause{0, 1'000'000};
    nanosleep(&pause, nullptr);
}

int descriptor() noexcept {
    const ReportDescriptorFn fn = descriptor_.load(std::memory_order_acquire);
    return fn != nullptr ? fn() : STDOUT_FILENO;
}

// The owner's way in. False when an ending has taken the batch; its bytes
// have been written out by the time this returns (or the ending has had its
// time), so what the owner writes next comes after them.
bool enter() noexcept {
    int idle = Idle;
    if (state_.compare_exchange_strong(idle, Busy, std::memory_order_acquire)) return true;
    for (int waited = 0; state_.load(std::memory_order_acquire) == Ending && waited < ending_patience_ms; ++waited)
        pause_a_millisecond();
    return false;
}

void leave() noexcept { state_.store(Idle, std::memory_order_release); }

// Writes out [0, size_), with the batch held (Busy, or taken by an ending).
IoResult write_out() noexcept {
    const std::size_t size = size_.load(std::memory_order_relaxed);
    if (size == 0) return {};
    IoResult written = write_all(descriptor(), std::string_view(data_, size));
    size_.store(0, std::memory_order_release);
    return written;
}

}  // namespace

bool start_report_batch(ReportDescriptorFn descriptor) noexcept {
    int off = Off;
    if (!state_.compare_exchange_strong(off, Busy, std::memory_order_acq_rel)) return false;
    owner_ = true;
    owner_pid_.store(::getpid(), std::memory_order_release);
    descriptor_.store(descriptor, std::memory_order_release);
    size_.store(0, std::memory_order_relaxed);
    error_.reset();
    leave();
    return true;
}

IoResult stop_report_batch() {
    if (!owner_) return {};
    IoResult flushed = flush_report_batch();
    owner_ = false;
    // An ending may have taken the batch meanwhile: it stays Ended then.
    int idle = Idle;
    state_.compare_exchange_strong(idle, Off, std::memory_order_acq_rel);
    return flushed;
}

bool report_batch_owned_here() noexcept { return owner_; }

IoResult write_to_report_batch(std::string_view bytes) {
    if (error_) return std::unexpected(*error_);
    if (!enter()) return write_all(descriptor(), bytes);
    IoResult written;
    const Clock::time_point now = Clock::now();
    std::size_t size = size_.load(std::memory_order_relaxed);
    if (size != 0 && (size + bytes.size() > report_batch_capacity || now - first_at_ >= report_batch_delay)) {
        written = write_out();
        size = 0;
    }
    if (written) {
        if (bytes.size() > report_batch_capacity) {
            written = write_all(descriptor(), bytes);
        } else if (!bytes.empty()) {
            if (size == 0) first_at_ = now;
            std::memcpy(data_ + size, bytes.data(), bytes.size());
            size_.store(size + bytes.size(), std::memory_order_release);
        }
    }
    if (!written) error_ = written.error();
    leave();
    return written;
}

IoResult flush_report_batch() {
    if (!owner_) return {};
    if (error_) return std::unexpected(*error_);
    if (!enter()) return {};
    IoResult written = write_out();
    if (!written) error_ = written.error();
    leave();
    return written;
}

std::optional<Clock::time_point> report_batch_due() noexcept {
    if (!owner_ || size_.load(std::memory_order_relaxed) == 0) return std::nullopt;
    return first_at_ + report_batch_delay;
}

void flush_report_batch_for_ending() noexcept {
    if (owner_pid_.load(std::memory_order_acquire) != ::getpid()) return;
    if (owner_) {
        // The owner itself is ending, perhaps inside one of its own
        // operations: what was gathered whole goes out.
        const int state = state_.load(std::memory_order_acquire);
        if (state != Idle && state != Busy) return;
        state_.store(Ending, std::memory_order_release);
        (void)write_out();  // nobody is left to hear of an error
        state_.store(Ended, std::memory_order_release);
        return;
    }
    for (int waited = 0; waited < ending_patience_ms; ++waited) {
        int idle = Idle;
        if (state_.compare_exchange_strong(idle, Ending, std::memory_order_acq_rel)) {
            (void)write_out();  // nobody is left to hear of an error
            state_.store(Ended, std::memory_order_release);
            return;
        }
        // No batch, or another ending has it.
        if (idle != Busy) return;
        pause_a_millisecond();
    }
}

}  // namespace ryn::runner
