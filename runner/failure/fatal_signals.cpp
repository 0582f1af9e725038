// The signals that end a process for a fault of its own: telling a stack
// overflow from other faults, and saying which thread it was before the
// process ends.
//
// A thread that runs off the end of its stack touches the guard region below
// it and gets SIGSEGV (or SIGBUS). The handler cannot run on the exhausted
// stack, so every thread gets an alternate signal stack when it starts. Each
// thread records its own stack bounds at start-up, because the handler may
// not ask for them (pthread_getattr_np allocates); a thread whose creator
// mapped its stack is told the bounds. The initial thread is the exception:
// the C library would read /proc/self/maps for its bounds, which cost every
// process more than the rest of its start-up, so the handler reads the one
// line it needs there itself, with plain system calls, when a fault on that
// thread asks for it.
// A fault below the bottom of the stack that the stack pointer has reached
// (the access lies at or just below it) is an overflow, however large the
// frame that took the pointer there; so is any fault in the guard region.
//
// Every other fault, and SIGABRT, gets the crash report described at
// install_fatal_signal_handlers (fatal_signals.hpp) when the signal's disposition
// was the default one; then the default action happens as usual.
#include "runner/failure/fatal_signals.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <string_view>
#include <sys/time.h>
#include <ucontext.h>
#include <unistd.h>
#include <vector>

#include "runner/capture/run_ending.hpp"
#include "runner/capture/capture_internal.hpp"
#include "runner/capture/thread_end.hpp"
#include "runner/capture/thread_start.hpp"
#include "runner/failure/backtrace.hpp"
#include "runner/failure/failure_internal.hpp"
#include "runner/failure/stack_pool.hpp"
#include "runner/failure/thread_name.hpp"
#include "runner/text/report_batch.hpp"

namespace ryn::runner {

namespace {

std::atomic<bool> handler_installed_{false};

// The faulting thread's stack: faults at addresses in [guard_low_,
// guard_high_) are overflows, and so are faults below guard_high_ at or just
// below the stack pointer. Plain values: the handler reads them.
constinit thread_local std::uintptr_t guard_low_ = 0;
constinit thread_local std::uintptr_t guard_high_ = 0;

struct FatalSignal {
    int number;
    std::string_view name;
    std::string_view description;  // as the C library describes it
    bool may_be_overflow;
};

constexpr std::array fatal_signals{
    FatalSignal{SIGSEGV, "SIGSEGV", "Segmentation fault", true},
    FatalSignal{SIGBUS, "SIGBUS", "Bus error", true},
    FatalSignal{SIGFPE, "SIGFPE", "Floating point exception", false},
    FatalSignal{SIGILL, "SIGILL", "Illegal instruction", false},
    FatalSignal{SIGABRT, "SIGABRT", "Aborted", false},
};
std::array<struct sigaction, fatal_signals.size()> previous_actions_{};

// Below the initial thread's stack limit the kernel keeps a gap of at least
// this much unmapped, so a fault there can only be the stack growing into it.
constexpr std::uintptr_t initial_thread_gap = 1 << 20;

// The alternate signal stack of every thread. The crash report collects
// and symbolizes a stack trace there, which takes far more than the
// system's minimum; address space is cheap, and only the pages a handler
// touches cost memory.
constexpr std::size_t alternate_stack_size = std::size_t{1} << 20;

// How long a crash report may take before the process ends without the
// rest of it.
constexpr int crash_report_patience_seconds = 10;

// Never destroyed: threads may still end after static destructors have run.
StackPool& alternate_stack_pool() {
    static StackPool* pool = new StackPool(alternate_signal_stack_size());
    return *pool;
}

// Makes `stack` the calling thread's alternate signal stack unless it has
// one already (a sanitizer's, or the program's own), which stays; whether
// `stack` is in use now.
bool use_alternate_stack(void* low, std::size_t size) noexcept {
    stack_t stack{};
    stack.ss_sp = low;
    stack.ss_size = size;
    // Set and asked in one call: a new thread has none, so the question
    // alone would cost every thread a system call of its own.
    stack_t previous{};
    if (sigaltstack(&stack, &previous) != 0) return false;
    if (!(previous.ss_flags & SS_DISABLE)) {
        previous.ss_flags &= ~SS_ONSTACK;
        sigaltstack(&previous, nullptr);
        return false;
    }
    return true;
}

// The alternate signal stack of one thread, handed back to the pool when the
// thread ends.
class AlternateStack {
public:
    AlternateStack() = default;
    AlternateStack(const AlternateStack&) = delete;
    AlternateStack& operator=(const AlternateStack&) = delete;
    ~AlternateStack() {
        if (stack_ == nullptr) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        alternate_stack_pool().give(stack_);
    }

    void install() {
        // Its guard page keeps a handler that overflowed this stack from
        // writing over whatever lies below.
        void* taken = alternate_stack_pool().take();
        if (taken == nullptr) return;
        if (!use_alternate_stack(taken, alternate_stack_pool().stack_size())) {
            alternate_stack_pool().give(taken);
            return;
        }
        stack_ = taken;
    }

private:
    void* stack_ = nullptr;
};
// Handed back when its thread ends, after the thread's thread_local
// destructors, which may still fault.
using ThreadAlternateStack = ThreadEndValue<AlternateStack>;

// A stack mapped by its creator has a guard page (at least) right below it.
void use_own_stack_bounds(const OwnStack& own) {
    const auto bottom = reinterpret_cast<std::uintptr_t>(own.low);
    const std::uintptr_t page = system_page_size();
    guard_low_ = bottom > page ? bottom - page : 0;
    guard_high_ = bottom + page;
}

void record_stack_bounds() {
    // Found by the handler when it needs them (note_initial_stack_bounds).
    if (detail::is_initial_thread()) return;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
    void* low = nullptr;
    std::size_t size = 0;
    std::size_t guard = 0;
    bool known = pthread_attr_getstack(&attributes, &low, &size) == 0;
    pthread_attr_getguardsize(&attributes, &guard);
    pthread_attr_destroy(&attributes);
    if (!known) return;
    const std::uintptr_t page = system_page_size();
    const auto bottom = reinterpret_cast<std::uintptr_t>(low);
    const std::uintptr_t below = std::max<std::uintptr_t>(guard, page);
    // One page above the bottom as well: the reported bottom may be rounded.
    guard_low_ = bottom > below ? bottom - below : 0;
    guard_high_ = bottom + page;
}

// The start address of a line of /proc/self/maps when the line is the
// initial thread's stack ("START-END PERMS ... [stack]"); 0 otherwise.
std::uintptr_t stack_line_start(std::string_view line) noexcept {
    if (!line.ends_with("[stack]")) return 0;
    std::uintptr_t start = 0;
    for (char c : line) {
        if (c == '-') return start;
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        if (digit < 0 || start > (UINTPTR_MAX >> 4)) return 0;
        start = start << 4 | static_cast<std::uintptr_t>(digit);
    }
    return 0;
}

// The bottom of the initial thread's stack as the kernel maps it now, from
// /proc/self/maps read in pieces on the handler's own stack: no allocation,
// no lock. At an overflow the stack has grown as far as it may, so its
// mapping starts where the guard gap begins. 0 when it cannot be told.
std::uintptr_t initial_stack_bottom() noexcept {
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char chunk[4096];
    // The stack's line is short; a longer line is some file's, skipped.
    char line[256];
    std::size_t used = 0;
    bool too_long = false;
    std::uintptr_t bottom = 0;
    while (bottom == 0) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n && bottom == 0; ++i) {
            if (chunk[i] != '\n') {
                if (used < sizeof line) line[used++] = chunk[i];
                else
                    too_long = true;
                continue;
            }
            if (!too_long) bottom = stack_line_start(std::string_view(line, used));
            used = 0;
            too_long = false;
        }
    }
    ::close(fd);
    return bottom;
}

// Called by the handler on the initial thread, whose bounds are not
// recorded at start-up.
void note_initial_stack_bounds() noexcept {
    const std::uintptr_t bottom = initial_stack_bottom();
    if (bottom == 0) return;
    guard_low_ = bottom > initial_thread_gap ? bottom - initial_thread_gap : 0;
    guard_high_ = bottom + system_page_size();
}

std::uintptr_t stack_pointer(const void* context) noexcept {
    const auto* user = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(user->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(user->uc_mcontext.sp);
#else
    (void)user;
    return 0;  // unknown here: only the guard region tells
#endif
}

std::uintptr_t instruction_pointer(const void* context) noexcept {
    const auto* user = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(user->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(user->uc_mcontext.pc);
#else
    (void)user;
    return 0;
#endif
}

// A fault below the stack's bottom is an overflow when it lies in the guard
// region, or when the access was at or just below the stack pointer (a
// frame's own memory lies above it; a call writes just below): a frame
// larger than the guard region moves the pointer past the guard at once,
// and its first access may land anywhere below the stack.
bool is_overflow(const FatalSignal& fatal, const siginfo_t* info, const void* context) noexcept {
    // si_code > 0: raised by the kernel for a real access, so si_addr means something.
    if (!fatal.may_be_overflow || info->si_code <= 0) return false;
    if (guard_high_ == 0 && detail::is_initial_thread()) note_initial_stack_bounds();
    if (guard_high_ == 0) return false;
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    if (address >= guard_high_) return false;
    if (address >= guard_low_) return true;
    const std::uintptr_t sp = stack_pointer(context);
    return sp != 0 && address + system_page_size() >= sp;
}

// Crash reports show the short trace unless the backtrace setting asks for
// the full one.
BacktraceStyle crash_trace_style() noexcept {
    return backtrace_style() == BacktraceStyle::Full ? BacktraceStyle::Full : BacktraceStyle::Short;
}

// Signal-safe text output: pieces, straight to the descriptor.
void say(std::string_view text) noexcept { detail::write_ignoring_errors(STDERR_FILENO, text); }

// The last line of a crash report: how to have the run go on past a crash.
void suggest_isolation() noexcept {
    if (isolation_suggested_after_crashes()) say("note: run with `RYN_TEST_ISOLATE=1` to keep running after a crash\n");
}

[[noreturn]] void report_overflow() noexcept {
    // Nothing is handed over to the runner for an overflow: the report's
    // lines so far go out here, before the process ends.
    flush_report_batch_for_ending();
    detail::emit_thread_head(say, detail::thread_name_in_reports("<unknown>"));
    say(" has overflowed its stack\nfatal runtime error: stack overflow, aborting\n");
    detail::abort_quietly();
}

// Raised by the thread's own code: by the kernel for what an instruction
// did, or sent to this very thread by the process (raise, abort,
// pthread_kill). A signal sent by kill from anywhere says nothing about
// the thread that happens to receive it.
bool raised_by_own_code(const siginfo_t* info) noexcept {
    return info->si_code > 0 || (info->si_code == SI_TKILL && info->si_pid == getpid());
}

// The thread that is writing a crash report; 0 while none is.
std::atomic<long> reporting_thread_{0};
// The signal being reported, for the watchdog.
volatile std::sig_atomic_t reported_signal_ = 0;

// Ends the process with the reported signal's default action when the report
// takes too long. It may run on any thread.
void on_report_timeout(int) {
    const int signal = reported_signal_;
    raise_with_default_action(signal);
    _exit(128 + signal);
}

void arm_report_timeout(int signal) noexcept {
    reported_signal_ = signal;
    struct sigaction timeout {};
    timeout.sa_handler = on_report_timeout;
    sigemptyset(&timeout.sa_mask);
    sigaction(SIGALRM, &timeout, nullptr);
    sigset_t alarm_only{};
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr);
    itimerval once{};
    once.it_value.tv_sec = crash_report_patience_seconds;
    setitimer(ITIMER_REAL, &once, nullptr);
}

void disarm_report_timeout() noexcept {
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
}

// The first line of a crash report, in pieces to `out`.
template <class Out>
void emit_crash_head(Out&& out, const FatalSignal& fatal) noexcept {
    detail::emit_thread_head(out, detail::thread_name_in_reports("<unnamed>"));
    out(" received signal ");
    out(fatal.name);
    out(" (");
    out(fatal.description);
    out(")\n");
}

void report_crash(const FatalSignal& fatal, const void* context) noexcept {
    emit_crash_head(say, fatal);
    detail::dump_captured_output_for_ending();
    // From the interrupted instruction outwards: the frames of this handler
    // and of the kernel's signal trampoline are left out.
    write_backtrace_for_signal(STDERR_FILENO, instruction_pointer(context), crash_trace_style());
    suggest_isolation();
}

// The crash report of a test's thread while a run listens for endings: the
// same lines on standard error, but what the test captured stays in its
// buffer, for the runner to put into the test's result with the first line
// of this report; then the runner completes its report, and only then does
// the signal take its course. False, with nothing written, when the ending
// cannot be handed over after all (another thread's came first, and this
// one waits for good).
bool report_crash_to_runner(const FatalSignal& fatal, const void* context) noexcept {
    announce_ending_coming();
    EndingNotice notice{};
    notice.kind = EndingKind::Signal;
    notice.code = fatal.number;
    notice.test = current_test_token();
    std::size_t size = 0;
    auto put = [&](std::string_view text) noexcept {
        const std::size_t n = std::min(text.size(), sizeof notice.text - size);
        std::copy_n(text.data(), n, notice.text + size);
        size += n;
    };
    emit_crash_head(put, fatal);
    notice.text_size = static_cast<std::uint32_t>(size);
    say(std::string_view(notice.text, size));
    write_backtrace_for_signal(STDERR_FILENO, instruction_pointer(context), crash_trace_style());
    suggest_isolation();
    return hand_over_ending(notice);
}

void on_fatal_signal(int signal, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    std::size_t which = 0;
    while (which + 1 < fatal_signals.size() && fatal_signals[which].number != signal) ++which;
    const FatalSignal& fatal = fatal_signals[which];
    if (is_overflow(fatal, info, context)) report_overflow();

    struct sigaction& previous = previous_actions_[which];
    const bool default_before = (previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler == SIG_DFL;
    if (default_before && raised_by_own_code(info)) {
        const long self = detail::current_thread_id();
        long expected = 0;
        // One report at a time; a thread that crashes while another one
        // reports waits for the process to end.
        while (!reporting_thread_.compare_exchange_strong(expected, self)) {
            if (expected == self) break;
            expected = 0;
            timespec pause{0, 10'000'000};
            nanosleep(&pause, nullptr);
        }
        arm_report_timeout(signal);
        if (!ending_would_be_handed_over() || !report_crash_to_runner(fatal, context)) report_crash(fatal, context);
        disarm_report_timeout();
        reporting_thread_.store(0);
    } else if (default_before) {
        // Sent from outside: no report, but the process ends by it, and the
        // report's lines so far go out before it does.
        flush_report_batch_for_ending();
    }

    // Put back what was there and let the signal take its course: a fault
    // happens again when the handler returns; a signal that was sent does
    // not recur by itself, so send it again (it arrives once the handler
    // has returned, since it is blocked until then).
    sigaction(signal, &previous, nullptr);
    if (info->si_code <= 0) raise(signal);
    errno = saved_errno;
}

}  // namespace

void detail::prepare_thread_for_overflow_detection(std::optional<OwnStack> own) noexcept {
    if (!handler_installed_.load(std::memory_order_acquire)) return;
    try {
        if (own) {
            use_own_stack_bounds(*own);
        } else {
            record_stack_bounds();
        }
        // One its creator mapped with the stack stays the thread's until it
        // ends, and goes when its creator has joined it: nothing to hand
        // back, no system call to turn it off at the end.
        if (own && own->alternate != nullptr && own->alternate_size >= alternate_signal_stack_size() &&
            use_alternate_stack(own->alternate, own->alternate_size))
            return;
        ThreadAlternateStack::get().install();
    } catch (...) {
        // Without it the thread still runs; an overflow then ends the
        // process by the plain SIGSEGV.
    }
}

std::size_t alternate_signal_stack_size() noexcept {
    static const std::size_t size = [] {
        const long minimum = sysconf(_SC_SIGSTKSZ);
        return std::max<std::size_t>(minimum > 0 ? static_cast<std::size_t>(minimum) : 0, alternate_stack_size);
    }();
    return size;
}

void install_fatal_signal_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_sigaction = on_fatal_signal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        // While one is handled the others wait: a second fault inside the
        // report then ends the process at once, by that signal.
        sigemptyset(&action.sa_mask);
        for (const FatalSignal& fatal : fatal_signals) sigaddset(&action.sa_mask, fatal.number);
        // Every thread that starts from now on prepares itself; this thread
        // first: the handler must find its bounds and stack ready.
        set_thread_preparation(detail::prepare_thread_for_overflow_detection);
        handler_installed_.store(true, std::memory_order_release);
        detail::prepare_thread_for_overflow_detection();
        for (std::size_t i = 0; i < fatal_signals.size(); ++i) {
            sigaction(fatal_signals[i].number, &action, &previous_actions_[i]);
        }
    });
}

}  // namespace ryn::runner
