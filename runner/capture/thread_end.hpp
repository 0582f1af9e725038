// Clean-up that runs when a thread ends, for the runner's per-thread state
// (a thread's capture target, its test record, its alternate signal stack).
//
// A thread_local object with a destructor would do the same, but every
// thread that touches one registers its destructor with the C library,
// which allocates a list entry and takes the dynamic loader's process-wide
// lock; for a test of nothing, three such registrations were a tenth of what
// its thread cost, and the lock is shared by every thread starting at once.
// Here a thread's clean-up is a slot of one thread-specific key: setting it
// allocates nothing and takes no lock, and the key's destructor runs the
// thread's clean-up once its thread_local destructors have run, so state a
// thread_local destructor may still use (a capture target it prints into)
// is there for it.
//
// The process's initial thread runs no key destructors when the process
// exits: its clean-up is left undone then, as the memory goes anyway.
#pragma once

#include <cstddef>
#include <new>

namespace ryn::runner {

using ThreadEndFn = void (*)() noexcept;

// Runs `clean_up` on the calling thread when it ends, after the thread's
// thread_local destructors; later calls with the same function on the same
// thread add nothing. Functions run in the reverse order of their first
// call. A clean-up that arms another (or itself again) gets it run too.
void run_at_thread_end(ThreadEndFn clean_up) noexcept;

// One T per thread, made on first use and destroyed by run_at_thread_end:
// a thread_local T without the cost of its destructor's registration. `Tag`
// tells apart two variables of the same type.
template <class T, class Tag = T>
class ThreadEndValue {
public:
    // This thread's T, made now if it has none (T's default constructor
    // must not throw).
    static T& get() noexcept {
        if (!live_) {
            ::new (static_cast<void*>(storage_)) T();
            live_ = true;
            run_at_thread_end(&destroy);
        }
        return *std::launder(reinterpret_cast<T*>(storage_));
    }
    // This thread's T, or nullptr when it has none.
    static T* get_if() noexcept { return live_ ? std::launder(reinterpret_cast<T*>(storage_)) : nullptr; }

private:
    static void destroy() noexcept {
        if (!live_) return;
        // Marked gone first: what T's destructor does on this thread finds
        // no half-destroyed T (a use then makes a fresh one, cleaned up in
        // its turn).
        live_ = false;
        std::launder(reinterpret_cast<T*>(storage_))->~T();
    }

    alignas(T) static inline constinit thread_local unsigned char storage_[sizeof(T)]{};
    static inline constinit thread_local bool live_ = false;
};

}  // namespace ryn::runner
