// The thread-start hook's side that the layers above see: the steps they
// install into every thread start, the stack a creator announces for the
// threads it creates, and the exit value of a thread that a failure ended.
// The hook itself, the interposed pthread_create and thrd_create, is in
// capture_threads.hpp.
//
// Threading: every operation may be called from any thread; the announced
// stack is per-thread state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace ryn::runner {

// A thread stack that the creating code mapped itself, with an inaccessible
// guard region (at least a page) right below `low`; and, when `alternate` is
// set, an alternate signal stack of `alternate_size` bytes for the thread,
// also with a guard region below it, which the creator keeps as long as the
// stack (until the thread was joined), so the thread need not hand it back
// before it ends.
struct OwnStack {
    void* low;
    std::size_t size;
    void* alternate = nullptr;
    std::size_t alternate_size = 0;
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

// The two steps that the failure layer adds to every thread start. The
// thread-start hook (capture_threads.cpp) runs on each new thread, in this
// order: the preparation, the inherited capture target, the runner.
//
// The preparation gets the stack that the creator announced
// (ScopedOwnStack), if any. It runs before anything else on the thread and
// must not throw.
using ThreadPreparation = void (*)(std::optional<OwnStack> own) noexcept;
// The runner calls the routine and returns its exit value, catching what
// ends only the thread. It is a start marker of short traces, so it must
// keep a frame of its own.
using ThreadRunner = void* (*)(const ThreadRoutine& routine);

// Install a step. Each thread reads the steps once, as it starts; a step not
// installed (null, the initial state) is skipped: without a runner the
// routine is called directly. Installing again replaces a step.
void set_thread_preparation(ThreadPreparation prepare) noexcept;
void set_thread_runner(ThreadRunner run) noexcept;

namespace detail {
// For the thread-start hook (capture_threads.cpp).

// The thread-start steps installed with set_thread_preparation and
// set_thread_runner; null while none is.
ThreadPreparation thread_preparation() noexcept;
ThreadRunner thread_runner() noexcept;

// The stack announced by a live ScopedOwnStack on the calling thread, if any.
// Signal-safe.
std::optional<OwnStack> announced_own_stack() noexcept;
}  // namespace detail

}  // namespace ryn::runner
