#include "runner/capture/thread_start.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <threads.h>


namespace ryn::runner {

namespace {

constinit std::atomic<ThreadPreparation> preparation_{nullptr};
constinit std::atomic<ThreadRunner> thread_runner_{nullptr};

// The stack announced for the threads this thread creates (ScopedOwnStack).
constinit thread_local OwnStack announced_stack_{nullptr, 0, nullptr, 0};

// Only its address is used; its value is never read.
char failed_thread_marker_;

}  // namespace

void set_thread_preparation(ThreadPreparation prepare) noexcept {
    preparation_.store(prepare, std::memory_order_release);
}

void set_thread_runner(ThreadRunner run) noexcept { thread_runner_.store(run, std::memory_order_release); }

void* failed_thread_exit_value() noexcept { return &failed_thread_marker_; }

void* ThreadRoutine::failed_exit_value() const noexcept {
    // Widened through intptr_t just as operator() does with a returned int, so both endings reach
    // the joiner in one form.
    if (c11_routine != nullptr) return reinterpret_cast<void*>(static_cast<std::intptr_t>(thrd_error));
    return failed_thread_exit_value();
}

ScopedOwnStack::ScopedOwnStack(OwnStack stack) noexcept { announced_stack_ = stack; }

ScopedOwnStack::~ScopedOwnStack() { announced_stack_ = OwnStack{nullptr, 0, nullptr, 0}; }

std::optional<OwnStack> detail::announced_own_stack() noexcept {
    // A null `low` alone means none; `size` is not consulted.
    if (announced_stack_.low == nullptr) return std::nullopt;
    return announced_stack_;
}

ThreadPreparation detail::thread_preparation() noexcept { return preparation_.load(std::memory_order_acquire); }

ThreadRunner detail::thread_runner() noexcept { return thread_runner_.load(std::memory_order_acquire); }

}  // namespace ryn::runner
