// Stacks for the threads that code creates without attributes (std::thread,
// std::jthread, std::async, thrd_create, pthread_create with none), lent by
// the thread-start hook (capture_threads.cpp) and kept for the next such
// thread once the C library is done with the last one.
//
// The C library keeps only a few stacks of finished threads (40 MiB of them:
// five of the usual 8 MiB) and maps every other one afresh. A test that
// starts a thread while a dozen other tests do the same thus gets a new
// mapping about one time in five, and each new one costs page faults for the
// thread's descriptor and the top of its stack; unmapping the extra ones
// again makes the kernel flush the TLB of every CPU running the process. Here
// a thread gets a stack of the same size, with a guard region of the same
// size below it, and with the process's default attributes otherwise, so
// that it runs as it would on a stack of the C library's: only
// pthread_getattr_np tells them apart, reporting no guard for a stack that
// its creator provided.
//
// A stack comes back when its thread was joined (pthread_join and the
// pthread_*join_np forms, which the hook also defines); a detached thread's
// stack comes back once the kernel no longer knows the thread, which is
// after the thread's last use of it. A thread that is never joined keeps its
// stack; so does one that a join past the hook ended (a shared library's
// call of pthread_tryjoin_np, say): it is only not reused.
//
// Threading: every function may be called from any thread. Not signal-safe.
#pragma once

#include <cstddef>
#include <pthread.h>

namespace ryn::runner::detail {

struct LentStackSlot;

// The attributes for one thread created without any: the process's default
// attributes (pthread_getattr_default_np) with a lent stack of the default
// size. get() is nullptr when no stack could be had (the pool is at its
// limit, the system has no memory for another, or the defaults cannot be
// read): the thread is then created without attributes, as it would be
// without the hook. The stack goes back to the pool on destruction unless
// keep() was called.
class LentStackAttributes {
public:
    LentStackAttributes() noexcept;
    ~LentStackAttributes();
    LentStackAttributes(const LentStackAttributes&) = delete;
    LentStackAttributes& operator=(const LentStackAttributes&) = delete;

    const pthread_attr_t* get() const noexcept { return slot_ != nullptr ? &attributes_ : nullptr; }
    // The stack's lowest usable address and size (the guard lies below).
    void* low() const noexcept { return low_; }
    std::size_t size() const noexcept { return size_; }
    // Where the thread notes itself (note_lent_stack_thread).
    LentStackSlot* slot() const noexcept { return slot_; }
    // A thread was created on the stack: it stays lent until that thread
    // was joined, or has ended detached.
    void keep() noexcept { kept_ = true; }

private:
    pthread_attr_t attributes_{};
    bool initialized_ = false;
    bool kept_ = false;
    LentStackSlot* slot_ = nullptr;
    void* low_ = nullptr;
    std::size_t size_ = 0;
};

// Called by the thread on a lent stack when it starts, before anything
// else: its id lets a detached thread's stack be told free once the thread
// is gone.
void note_lent_stack_thread(LentStackSlot* slot) noexcept;

// After a successful join of `thread`: its stack is free again when lent.
void lent_stack_joined(pthread_t thread) noexcept;
// After a successful detach of `thread`: its stack is free once the
// thread has ended.
void lent_stack_detached(pthread_t thread) noexcept;

// For tests: the stacks mapped for lending now, lent or free.
std::size_t lent_stacks_mapped() noexcept;

}  // namespace ryn::runner::detail
