// Telling a stack overflow from other segmentation faults, and ending the
// process with a clear message when it is one.
//
// A thread that runs off the end of its stack touches the guard area below
// it and gets SIGSEGV (or SIGBUS). The handler cannot run on the exhausted
// stack, so every thread gets an alternate signal stack when it starts. Each
// thread records its own stack bounds at start-up, because the handler may
// not ask for them (pthread_getattr_np allocates, and for the initial thread
// reads /proc); a thread whose creator mapped its stack is told the bounds. A fault inside the guard area is an overflow; any other fault
// gets back the action that was in place before and happens again as usual.
#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "runner/capture/failure.hpp"
#include "runner/capture/failure_internal.hpp"

namespace ryn::runner {

namespace {

std::atomic<bool> handler_installed_{false};

// Faults at addresses in [guard_low_, guard_high_) of the faulting thread are
// stack overflows. Plain values: the handler reads them.
constinit thread_local std::uintptr_t guard_low_ = 0;
constinit thread_local std::uintptr_t guard_high_ = 0;

constexpr std::array handled_signals{SIGSEGV, SIGBUS};
std::array<struct sigaction, handled_signals.size()> previous_actions_{};

// Below the initial thread's stack limit the kernel keeps a gap of at least
// this much unmapped, so a fault there can only be the stack growing into it.
constexpr std::uintptr_t initial_thread_gap = 1 << 20;

std::uintptr_t page_size() {
    long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::uintptr_t>(size) : 4096;
}

// Never destroyed: threads may still end after static destructors have run.
StackPool& alternate_stack_pool() {
    static StackPool* pool = [] {
        long minimum = sysconf(_SC_SIGSTKSZ);
        return new StackPool(std::max<std::size_t>(minimum > 0 ? static_cast<std::size_t>(minimum) : 0, 64 * 1024));
    }();
    return *pool;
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
        stack_t current{};
        if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;  // someone else's
        // Its guard page keeps a handler that overflowed this stack from
        // writing over whatever lies below.
        void* taken = alternate_stack_pool().take();
        if (taken == nullptr) return;
        stack_t stack{};
        stack.ss_sp = taken;
        stack.ss_size = alternate_stack_pool().stack_size();
        if (sigaltstack(&stack, nullptr) != 0) {
            alternate_stack_pool().give(taken);
            return;
        }
        stack_ = taken;
    }

private:
    void* stack_ = nullptr;
};
thread_local AlternateStack alternate_stack_;

// The stack announced for the threads this thread creates (ScopedOwnStack).
constinit thread_local OwnStack announced_stack_{nullptr, 0};

// A stack mapped by its creator has its guard page right below it.
void use_own_stack_bounds(const OwnStack& own) {
    const auto bottom = reinterpret_cast<std::uintptr_t>(own.low);
    const std::uintptr_t page = page_size();
    guard_low_ = bottom > page ? bottom - page : 0;
    guard_high_ = bottom + page;
}

void record_stack_bounds() {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
    void* low = nullptr;
    std::size_t size = 0;
    std::size_t guard = 0;
    bool known = pthread_attr_getstack(&attributes, &low, &size) == 0;
    pthread_attr_getguardsize(&attributes, &guard);
    pthread_attr_destroy(&attributes);
    if (!known) return;
    const std::uintptr_t page = page_size();
    const auto bottom = reinterpret_cast<std::uintptr_t>(low);
    const std::uintptr_t below = detail::is_initial_thread() ? initial_thread_gap : std::max<std::uintptr_t>(guard, page);
    // One page above the bottom as well: the reported bottom may be rounded.
    guard_low_ = bottom > below ? bottom - below : 0;
    guard_high_ = bottom + page;
}

// Signal-safe text output: pieces, straight to the descriptor.
void say(std::string_view text) noexcept { detail::write_ignoring_errors(STDERR_FILENO, text); }

void on_fault(int signal, siginfo_t* info, void* context) {
    (void)context;
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    // si_code > 0: raised by the kernel for a real access, so si_addr means something.
    if (info->si_code > 0 && guard_low_ <= address && address < guard_high_) {
        std::string_view name = "<unknown>";
        if (auto given = detail::given_thread_name()) {
            name = *given;
        } else if (detail::is_initial_thread()) {
            name = "main";
        }
        std::array<char, 24> digits{};
        auto end = std::to_chars(digits.data(), digits.data() + digits.size(), detail::current_thread_id()).ptr;
        say("\nthread '");
        say(name);
        say("' (");
        say(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
        say(") has overflowed its stack\nfatal runtime error: stack overflow, aborting\n");
        std::abort();
    }
    // Not ours: put back what was there and let the fault happen again
    // (a signal sent by kill does not recur by itself, so send it again).
    for (std::size_t i = 0; i < handled_signals.size(); ++i) {
        if (handled_signals[i] == signal) sigaction(signal, &previous_actions_[i], nullptr);
    }
    if (info->si_code <= 0) raise(signal);
}

}  // namespace

StackPool::StackPool(std::size_t size) : size_((size + page_size() - 1) / page_size() * page_size()) {}

void* StackPool::take() {
    {
        std::lock_guard lock(mutex_);
        if (!free_.empty()) {
            void* stack = free_.back();
            free_.pop_back();
            return stack;
        }
    }
    const std::size_t page = page_size();
    void* mapping = mmap(nullptr, page + size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    if (mprotect(mapping, page, PROT_NONE) != 0) {
        munmap(mapping, page + size_);
        return nullptr;
    }
    return static_cast<char*>(mapping) + page;
}

void StackPool::give(void* stack) noexcept {
    try {
        std::lock_guard lock(mutex_);
        free_.push_back(stack);
    } catch (...) {
        munmap(static_cast<char*>(stack) - page_size(), page_size() + size_);
    }
}

ScopedOwnStack::ScopedOwnStack(OwnStack stack) noexcept { announced_stack_ = stack; }

ScopedOwnStack::~ScopedOwnStack() { announced_stack_ = OwnStack{nullptr, 0}; }

std::optional<OwnStack> detail::announced_own_stack() noexcept {
    if (announced_stack_.low == nullptr) return std::nullopt;
    return announced_stack_;
}

void detail::prepare_thread_for_overflow_detection(std::optional<OwnStack> own) noexcept {
    if (!handler_installed_.load(std::memory_order_acquire)) return;
    try {
        if (own) {
            use_own_stack_bounds(*own);
        } else {
            record_stack_bounds();
        }
        alternate_stack_.install();
    } catch (...) {
        // Without it the thread still runs; an overflow then ends the
        // process by the plain SIGSEGV.
    }
}

void install_stack_overflow_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_sigaction = on_fault;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        // This thread first: the handler must find its bounds and stack ready.
        handler_installed_.store(true, std::memory_order_release);
        detail::prepare_thread_for_overflow_detection();
        for (std::size_t i = 0; i < handled_signals.size(); ++i) {
            sigaction(handled_signals[i], &action, &previous_actions_[i]);
        }
    });
}

}  // namespace ryn::runner
