// The hand-over of a process's ending to the runner (run_ending.hpp), and the
// executable's own exit, quick_exit, _exit and _Exit, which hand an ending
// over when a test's thread calls them during a run and otherwise forward to
// the C library's at once.
//
// The definitions here take the place of the C library's for every call the
// program's own code makes (the linker binds them to the executable's
// definitions, as for the print entry points), which is where a test calls
// them; a call the C library makes inside itself is not seen, and does not
// need to be.
#include "runner/capture/run_ending.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "runner/capture/capture_internal.hpp"
#include "runner/text/report_batch.hpp"

namespace ryn::runner {

namespace {

enum State : int { Idle = 0, Listening, Ending, Released };

std::atomic<int> state_{Idle};
std::atomic<bool> wanted_{false};
std::atomic<bool> suggest_isolation_{true};
// Set by announce_ending_coming; a run that starts listening clears it.
std::atomic<bool> ending_coming_{false};
std::atomic<int> write_fd_{-1};
std::atomic<pid_t> listening_pid_{0};
EndingNotice notice_{};
// Set once notice_ is written: the runner may look at the state before.
std::atomic<bool> notice_ready_{false};

constinit thread_local std::uint64_t current_test_ = 0;

using ExitFn = void (*)(int);

// The C library's functions (or a sanitizer's, which forward to them).
// Looked up before the first run listens, so that _exit and _Exit, which a
// signal handler may call, never look anything up in one; a call before that
// looks it up then.
std::atomic<ExitFn> next_exit_{nullptr};
std::atomic<ExitFn> next_quick_exit_{nullptr};
std::atomic<ExitFn> next_low_exit_{nullptr};
std::atomic<ExitFn> next_low_capital_exit_{nullptr};

void end_at_once(int status) { ::syscall(SYS_exit_group, status); }

ExitFn look_up(std::atomic<ExitFn>& slot, const char* name) noexcept {
    ExitFn found = slot.load(std::memory_order_acquire);
    if (found != nullptr) return found;
    found = reinterpret_cast<ExitFn>(dlsym(RTLD_NEXT, name));
    // Not there (a static link, which the build refuses): the process still
    // ends, with the status asked for, though without atexit work.
    if (found == nullptr) found = end_at_once;
    slot.store(found, std::memory_order_release);
    return found;
}

void look_up_all() noexcept {
    (void)look_up(next_exit_, "exit");
    (void)look_up(next_quick_exit_, "quick_exit");
    (void)look_up(next_low_exit_, "_exit");
    (void)look_up(next_low_capital_exit_, "_Exit");
}

void wait_for_good() noexcept {
    while (true) {
        timespec pause{1, 0};
        nanosleep(&pause, nullptr);
    }
}

// Waits until the runner lets the ending go on.
void wait_for_release() noexcept {
    while (state_.load(std::memory_order_acquire) != Released) {
        timespec pause{0, 1'000'000};
        nanosleep(&pause, nullptr);
    }
}

// The status an exit call ends the process with: the failure status when
// the ending was handed over, since the test failed; its own otherwise.
int status_for(EndingKind kind, int status) noexcept {
    if (current_test_ != 0) {
        EndingNotice notice{};
        notice.kind = kind;
        notice.code = status;
        notice.test = current_test_;
        // The runner has completed its report by the time this returns.
        if (hand_over_ending(notice)) return 101;
    }
    // The process ends here and now: the report's gathered lines go out
    // first (nothing, in a child of a fork or without a batch).
    flush_report_batch_for_ending();
    return status;
}

}  // namespace

std::string_view ending_call_name(EndingKind kind, int code) noexcept {
    switch (kind) {
    case EndingKind::Exit: return "exit";
    case EndingKind::QuickExit: return "quick_exit";
    case EndingKind::LowExit: return "_exit";
    case EndingKind::LowCapitalExit: return "_Exit";
    case EndingKind::Signal:
    case EndingKind::OutsideSignal: break;
    }
    switch (code) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "signal";
    }
}

void suggest_isolation_after_crashes(bool suggest) noexcept {
    suggest_isolation_.store(suggest, std::memory_order_release);
}

bool isolation_suggested_after_crashes() noexcept { return suggest_isolation_.load(std::memory_order_acquire); }

void want_endings_handed_over(bool wanted) noexcept { wanted_.store(wanted, std::memory_order_release); }

bool endings_handed_over_wanted() noexcept { return wanted_.load(std::memory_order_acquire); }

std::uint64_t current_test_token() noexcept { return current_test_; }

void set_current_test_token(std::uint64_t token) noexcept { current_test_ = token; }

void listen_for_endings(int write_fd) noexcept {
    look_up_all();
    write_fd_.store(write_fd, std::memory_order_release);
    listening_pid_.store(::getpid(), std::memory_order_release);
    int idle = Idle;
    if (state_.compare_exchange_strong(idle, Listening, std::memory_order_acq_rel))
        ending_coming_.store(false, std::memory_order_release);
}

bool stop_listening_for_endings() noexcept {
    int listening = Listening;
    if (state_.compare_exchange_strong(listening, Idle, std::memory_order_acq_rel)) {
        write_fd_.store(-1, std::memory_order_release);
        return true;
    }
    return listening == Idle;
}

bool ending_handed_over() noexcept {
    const int state = state_.load(std::memory_order_acquire);
    return state == Ending || state == Released;
}

const EndingNotice& handed_over_ending() noexcept {
    while (!notice_ready_.load(std::memory_order_acquire)) {
        timespec pause{0, 100'000};
        nanosleep(&pause, nullptr);
    }
    return notice_;
}

void raise_with_default_action(int signal) noexcept {
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    sigaction(signal, &plain, nullptr);
    sigset_t only{};
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
}

[[noreturn]] void end_process_as_handed_over() noexcept {
    (void)handed_over_ending();
    if (notice_.kind == EndingKind::OutsideSignal) {
        raise_with_default_action(notice_.code);
    }
    state_.store(Released, std::memory_order_release);
    wait_for_good();
    std::abort();
}

void announce_ending_coming() noexcept {
    if (ending_would_be_handed_over()) ending_coming_.store(true, std::memory_order_release);
}

bool ending_coming() noexcept { return ending_coming_.load(std::memory_order_acquire); }

bool ending_would_be_handed_over() noexcept {
    return current_test_ != 0 && state_.load(std::memory_order_acquire) == Listening &&
           listening_pid_.load(std::memory_order_acquire) == ::getpid();
}

bool hand_over_ending(const EndingNotice& notice) noexcept {
    if (listening_pid_.load(std::memory_order_acquire) != ::getpid()) return false;
    int listening = Listening;
    if (!state_.compare_exchange_strong(listening, Ending, std::memory_order_acq_rel)) {
        // A signal from outside then ends the process at once (the caller's
        // part); anything else waits for the ending under way.
        if ((listening == Ending || listening == Released) && notice.kind != EndingKind::OutsideSignal) wait_for_good();
        return false;
    }
    notice_ = notice;
    notice_ready_.store(true, std::memory_order_release);
    const int fd = write_fd_.load(std::memory_order_acquire);
    ssize_t written = -1;
    do {
        written = ::write(fd, &notice_, sizeof notice_);
    } while (written < 0 && errno == EINTR);
    if (written != static_cast<ssize_t>(sizeof notice_)) {
        // Nobody will read it: end as if nobody listened.
        notice_ready_.store(false, std::memory_order_release);
        state_.store(Idle, std::memory_order_release);
        return false;
    }
    if (notice.kind == EndingKind::OutsideSignal) return true;
    wait_for_release();
    return true;
}

}  // namespace ryn::runner

using ryn::runner::EndingKind;

extern "C" void exit(int status) noexcept {
    const int final_status = ryn::runner::status_for(EndingKind::Exit, status);
    ryn::runner::look_up(ryn::runner::next_exit_, "exit")(final_status);
    __builtin_unreachable();
}

extern "C" void quick_exit(int status) noexcept {
    const int final_status = ryn::runner::status_for(EndingKind::QuickExit, status);
    ryn::runner::look_up(ryn::runner::next_quick_exit_, "quick_exit")(final_status);
    __builtin_unreachable();
}

extern "C" void _exit(int status) {
    const int final_status = ryn::runner::status_for(EndingKind::LowExit, status);
    ryn::runner::look_up(ryn::runner::next_low_exit_, "_exit")(final_status);
    __builtin_unreachable();
}

extern "C" void _Exit(int status) noexcept {
    const int final_status = ryn::runner::status_for(EndingKind::LowCapitalExit, status);
    ryn::runner::look_up(ryn::runner::next_low_capital_exit_, "_Exit")(final_status);
    __builtin_unreachable();
}
