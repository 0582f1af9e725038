#include "runner/capture/thread_end.hpp"

#include <pthread.h>

namespace ryn::runner {

namespace {

// Enough for every clean-up of the runner's own; past it (or without a key)
// a thread falls back to a thread_local destructor.
constexpr std::size_t slots = 8;

struct Pending {
    ThreadEndFn functions[slots];
    std::size_t count;
};
constinit thread_local Pending pending_{};

void run_pending() noexcept {
    while (pending_.count > 0) {
        const ThreadEndFn clean_up = pending_.functions[--pending_.count];
        clean_up();
    }
}

extern "C" void run_pending_at_key_end(void*) { run_pending(); }

struct Key {
    pthread_key_t key{};
    bool made = false;
    Key() noexcept { made = pthread_key_create(&key, run_pending_at_key_end) == 0; }
};

// Made once for the process, on first use; never deleted, since threads may
// still end after static destructors have run.
const Key& thread_end_key() noexcept {
    static const Key* key = new (std::nothrow) Key();
    static const Key none{};
    return key != nullptr ? *key : none;
}

// The way without a key: a thread_local destructor, registered by the first
// use on a thread.
struct Fallback {
    bool armed = false;
    ~Fallback() { run_pending(); }
};
thread_local Fallback fallback_;

}  // namespace

void run_at_thread_end(ThreadEndFn clean_up) noexcept {
    for (std::size_t i = 0; i < pending_.count; ++i)
        if (pending_.functions[i] == clean_up) return;
    if (pending_.count == slots) {
        // No slot left: run it with the thread_local destructors instead.
        struct Extra {
            ThreadEndFn function = nullptr;
            ~Extra() {
                if (function != nullptr) function();
            }
        };
        static thread_local Extra extras[slots];
        for (Extra& extra : extras) {
            if (extra.function == clean_up) return;
            if (extra.function == nullptr) {
                extra.function = clean_up;
                return;
            }
        }
        return;  // more clean-ups than anyone registers: left undone
    }
    const bool first = pending_.count == 0;
    pending_.functions[pending_.count++] = clean_up;
    if (!first) return;
    const Key& key = thread_end_key();
    // The key's value only has to be set for its destructor to run; a value
    // the key destructor cleared (the thread is ending) is set again here.
    if (!key.made || pthread_setspecific(key.key, &pending_) != 0) fallback_.armed = true;
}

}  // namespace ryn::runner
