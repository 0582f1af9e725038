#include "runner/execution/ending_watch.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <mutex>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

#include "runner/capture/capture_threads.hpp"

namespace ryn::runner {

namespace {

// A notice of this kind (none of EndingKind's) tells the reader to stop.
constexpr auto stop_kind = static_cast<EndingKind>(0);

constexpr std::array outside_signals{SIGTERM, SIGINT, SIGHUP};
std::array<struct sigaction, outside_signals.size()> previous_outside_{};
std::array<bool, outside_signals.size()> outside_installed_{};

// The process whose repeated signals from outside wait (0: none); a child
// of its fork ends at once, as it always does.
std::atomic<pid_t> repeated_outside_signals_wait_in_{0};

void on_outside_signal(int signal) {
    const int saved_errno = errno;
    EndingNotice notice{};
    notice.kind = EndingKind::OutsideSignal;
    notice.code = signal;
    if (!hand_over_ending(notice)) {
        // Nobody completes a report now (a second signal while one is being
        // completed, a child of a fork): the signal's own ending, at once;
        // unless the ending under way is to be waited for.
        const bool waits = repeated_outside_signals_wait_in_.load(std::memory_order_acquire) == ::getpid();
        if (!(waits && ending_handed_over())) raise_with_default_action(signal);
    }
    errno = saved_errno;
}

void install_outside_handlers() {
    for (std::size_t i = 0; i < outside_signals.size(); ++i) {
        struct sigaction current {};
        outside_installed_[i] = false;
        if (sigaction(outside_signals[i], nullptr, &current) != 0) continue;
        // Ignored, or a handler of the program's own: not ours to change.
        if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
        struct sigaction handler {};
        handler.sa_handler = on_outside_signal;
        handler.sa_flags = SA_RESTART;
        sigemptyset(&handler.sa_mask);
        if (sigaction(outside_signals[i], &handler, &previous_outside_[i]) == 0) outside_installed_[i] = true;
    }
}

void remove_outside_handlers() {
    for (std::size_t i = 0; i < outside_signals.size(); ++i) {
        if (outside_installed_[i]) sigaction(outside_signals[i], &previous_outside_[i], nullptr);
        outside_installed_[i] = false;
    }
}

// Reads one whole notice; false at the end of the pipe or on an error.
bool read_notice(int fd, EndingNotice& notice) {
    auto* bytes = reinterpret_cast<char*>(&notice);
    std::size_t have = 0;
    while (have < sizeof notice) {
        ssize_t n = ::read(fd, bytes + have, sizeof notice - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        have += static_cast<std::size_t>(n);
    }
    return true;
}

// The report took too long: the process ends the way the ending would have
// ended it, without the rest of the report.
[[noreturn]] void end_without_report(const EndingNotice& notice) {
    if (notice.kind == EndingKind::Signal || notice.kind == EndingKind::OutsideSignal) {
        raise_with_default_action(notice.code);
    }
    _exit(101);
}

// The tests running now, newest first; a handful at a time (one per thread).
std::mutex running_mutex_;
RunningTest* running_first_ = nullptr;  // guarded by running_mutex_

// The process's initial thread, which runs the program's static
// initialization: told apart without a system call, since every test asks.
const pthread_t initial_thread_ = pthread_self();
bool on_initial_thread() { return pthread_equal(pthread_self(), initial_thread_) != 0; }

}  // namespace

struct EndingWatch::Reader {
    int fd;
    std::function<void(const EndingNotice&)> wake;
};

namespace {

// The watch's thread. It is the runner's own, started past the program's
// pthread_create (capture_threads.cpp), so it gets none of what a test's
// threads are given (an alternate signal stack, a capture target): a thread
// that only waits needs none of it, and every run pays for its start. Nor
// does it allocate: its first allocation would give it a heap of its own.
extern "C" void* read_endings(void* raw) {
    auto& reader = *static_cast<EndingWatch::Reader*>(raw);
    EndingNotice notice{};
    if (!read_notice(reader.fd, notice) || notice.kind == stop_kind) return nullptr;
    try {
        reader.wake(notice);
    } catch (...) {
        // The run loop misses the wake-up; the patience below still ends
        // the process.
    }
    std::this_thread::sleep_for(std::chrono::seconds(ending_patience_seconds));
    end_without_report(notice);
}

int start_reader(pthread_t* thread, EndingWatch::Reader* reader) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // It only waits: a small stack (the sanitizers keep their own state on
    // a thread's stack and get the default).
    pthread_attr_setstacksize(&attributes, std::max<std::size_t>(PTHREAD_STACK_MIN, std::size_t{256} << 10));
#endif
    const int error = detail::create_thread_past_hook(thread, &attributes, read_endings, reader);
    pthread_attr_destroy(&attributes);
    return error;
}

}  // namespace

void let_repeated_outside_signals_wait(bool wait) noexcept {
    repeated_outside_signals_wait_in_.store(wait ? ::getpid() : 0, std::memory_order_release);
}

EndingWatch::EndingWatch(std::function<void(const EndingNotice&)> wake) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;  // no hand-over then: endings stay as they are
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    reader_state_ = std::make_unique<Reader>(Reader{read_fd_, std::move(wake)});
    if (start_reader(&reader_, reader_state_.get()) != 0) {
        // No thread to read notices (the system has none to spare just
        // now): endings stay as they are without a run that listens.
        reader_state_.reset();
        ::close(read_fd_);
        ::close(write_fd_);
        read_fd_ = write_fd_ = -1;
        return;
    }
    install_outside_handlers();
    listen_for_endings(write_fd_);
}

EndingWatch::~EndingWatch() {
    if (write_fd_ < 0) return;
    if (!stop_listening_for_endings()) {
        // The process is ending; the reader guards it, with what it reads.
        pthread_detach(reader_);
        (void)reader_state_.release();
        return;
    }
    remove_outside_handlers();
    EndingNotice stop{};
    stop.kind = stop_kind;
    ssize_t written = 0;
    do {
        written = ::write(write_fd_, &stop, sizeof stop);
    } while (written < 0 && errno == EINTR);
    if (written == static_cast<ssize_t>(sizeof stop)) {
        pthread_join(reader_, nullptr);
        reader_state_.reset();
        ::close(read_fd_);
    } else {
        pthread_detach(reader_);
        (void)reader_state_.release();
    }
    ::close(write_fd_);
}

RunningTest::RunningTest(std::size_t run_index, std::shared_ptr<CaptureBuffer> buffer) {
    if (on_initial_thread()) return;
    token_ = test_token_of(run_index);
    buffer_ = std::move(buffer);
    {
        std::lock_guard lock(running_mutex_);
        next_ = running_first_;
        if (next_ != nullptr) next_->previous_ = this;
        running_first_ = this;
    }
    set_current_test_token(token_);
}

RunningTest::~RunningTest() {
    if (token_ == 0) return;
    set_current_test_token(0);
    std::lock_guard lock(running_mutex_);
    if (previous_ != nullptr) previous_->next_ = next_;
    else
        running_first_ = next_;
    if (next_ != nullptr) next_->previous_ = previous_;
}

CapturedOutput captured_while_running(std::size_t run_index) {
    std::shared_ptr<CaptureBuffer> buffer;
    {
        std::lock_guard lock(running_mutex_);
        const std::uint64_t token = test_token_of(run_index);
        for (const RunningTest* running = running_first_; running != nullptr; running = running->next_) {
            if (running->token_ == token) {
                buffer = running->buffer_.lock();
                break;
            }
        }
    }
    if (!buffer) return {};
    // Read through a memory file, with the buffer's own patient lock: the
    // test's thread may have crashed while it held the lock.
    const int fd = ::memfd_create("ryn-captured", MFD_CLOEXEC);
    if (fd < 0) return {};
    // Kept as the test's capture kept it, compressed where it compresses.
    CaptureBuffer bytes;
    if (buffer->write_to_for_ending(fd)) {
        const off_t size = ::lseek(fd, 0, SEEK_CUR);
        char piece[16 << 10];
        for (off_t have = 0; have < size;) {
            ssize_t n = ::pread(fd, piece, sizeof piece, have);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            bytes.append(std::string_view(piece, static_cast<std::size_t>(n)));
            have += n;
        }
    }
    ::close(fd);
    return bytes.take();
}

namespace {

// What ended the process: "signal 11 (SIGSEGV)", "exit(3)".
std::string ending_cause(const EndingNotice& notice) {
    const std::string name(ending_call_name(notice.kind, notice.code));
    switch (notice.kind) {
    case EndingKind::Signal:
    case EndingKind::OutsideSignal: return "signal " + std::to_string(notice.code) + " (" + name + ")";
    case EndingKind::Exit:
    case EndingKind::QuickExit:
    case EndingKind::LowExit:
    case EndingKind::LowCapitalExit: break;
    }
    return name + "(" + std::to_string(notice.code) + ")";
}

}  // namespace

std::string ending_message(const EndingNotice& notice) {
    if (notice.kind == EndingKind::OutsideSignal)
        return "the run was ended by " + ending_cause(notice) + " while the test was running";
    return "the test ended the process with " + ending_cause(notice);
}

std::string cut_short_message(const EndingNotice& notice, std::optional<std::string_view> culprit) {
    return "the test was cut short when " + (culprit ? std::string(*culprit) : std::string("another thread")) +
           " ended the process with " + ending_cause(notice);
}

}  // namespace ryn::runner
