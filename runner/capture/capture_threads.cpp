// Thread start: every thread the process creates through pthread_create
// (std::thread, std::jthread, std::async and direct calls, from this program
// and from the C++ library alike) or thrd_create starts in
// `run_thread_start_routine`, which gives it its creator's capture target,
// prepares stack-overflow detection and ends the thread quietly when a
// failure escapes its start routine.
//
// The executable defines pthread_create itself and forwards to the next
// definition in the lookup order (the C library's, or a sanitizer's, which in
// turn forwards to the C library). The C++ library's calls reach this
// definition because the executable exports it: the linker does that for a
// symbol that a linked shared library refers to, and libstdc++ does.
// thrd_create is defined here too: the C library's calls pthread_create
// inside itself, past any definition of ours, and the sanitizers do not
// know it. Ours starts the thread through pthread_create; thrd_join and
// thrd_detach are defined on pthread_join and pthread_detach to match, so
// that a sanitizer sees the thread end as it saw it start.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <dlfcn.h>
#include <memory>
#include <optional>
#include <pthread.h>
#include <threads.h>

#include "runner/capture/failure.hpp"
#include "runner/capture/failure_internal.hpp"

namespace ryn::runner {

namespace {

std::atomic<bool> inheritance_installed_{false};

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

CreateFn next_pthread_create() {
    static const CreateFn next = [] {
        auto found = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
        if (found == nullptr) {
            // Without it no thread can ever start; say why before giving up.
            detail::write_ignoring_errors(2, "fatal runtime error: pthread_create not found\n");
            std::abort();
        }
        return found;
    }();
    return next;
}

struct ThreadStart {
    void* (*routine)(void*);
    void* argument;
    std::shared_ptr<CaptureBuffer> inherited;
    std::optional<OwnStack> own_stack;
    // Set instead of `routine` for a thrd_create thread.
    thrd_start_t c11_routine = nullptr;
};

}  // namespace

namespace detail {
void* run_thread_start_routine(void* raw);
}  // namespace detail

namespace {

// Starts `start` through the next pthread_create; takes ownership of it.
int start_thread(pthread_t* thread, const pthread_attr_t* attributes, std::unique_ptr<ThreadStart> start) {
    CreateFn next = next_pthread_create();
    if (inheritance_installed_.load(std::memory_order_acquire) && detail::capture_target_raw() != nullptr) {
        start->inherited = current_capture_target();
    }
    int result = next(thread, attributes, detail::run_thread_start_routine, start.get());
    if (result == 0) start.release();
    return result;
}

}  // namespace

namespace detail {

// A named function (not in an anonymous namespace) because short traces stop
// at its frame: everything outside it belongs to the thread's start-up.
void* run_thread_start_routine(void* raw) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
    prepare_thread_for_overflow_detection(start->own_stack);
    if (start->inherited) set_capture_target(std::move(start->inherited));
    void* (*routine)(void*) = start->routine;
    thrd_start_t c11_routine = start->c11_routine;
    void* argument = start->argument;
    start.reset();
    try {
        // What thrd_join hands back is the int of the thread's exit value.
        if (c11_routine != nullptr) return reinterpret_cast<void*>(static_cast<std::intptr_t>(c11_routine(argument)));
        return routine(argument);
    } catch (Failure&) {
        // Its report was written when it was raised; only this thread ends.
        if (c11_routine != nullptr) return reinterpret_cast<void*>(static_cast<std::intptr_t>(thrd_error));
        return failed_thread_exit_value();
    }
}

}  // namespace detail

void install_capture_inheritance() { inheritance_installed_.store(true, std::memory_order_release); }

}  // namespace ryn::runner

extern "C" int pthread_create(pthread_t* __restrict thread, const pthread_attr_t* __restrict attributes,
                              void* (*routine)(void*), void* __restrict argument) noexcept {
    using namespace ryn::runner;
    std::unique_ptr<ThreadStart> start(
        new (std::nothrow) ThreadStart{routine, argument, nullptr, detail::announced_own_stack()});
    if (!start) return EAGAIN;
    return start_thread(thread, attributes, std::move(start));
}

extern "C" int thrd_create(thrd_t* thread, thrd_start_t routine, void* argument) {
    using namespace ryn::runner;
    std::unique_ptr<ThreadStart> start(new (std::nothrow) ThreadStart{nullptr, argument, nullptr, std::nullopt, routine});
    if (!start) return thrd_nomem;
    // The C library's own mapping of pthread_create's errors.
    switch (start_thread(thread, nullptr, std::move(start))) {
    case 0: return thrd_success;
    case ENOMEM: return thrd_nomem;
    default: return thrd_error;
    }
}

extern "C" int thrd_join(thrd_t thread, int* result) {
    void* value = nullptr;
    if (pthread_join(thread, &value) != 0) return thrd_error;
    // The start wrapper hands back the thread's int as its exit value.
    if (result != nullptr) *result = static_cast<int>(reinterpret_cast<std::intptr_t>(value));
    return thrd_success;
}

extern "C" int thrd_detach(thrd_t thread) { return pthread_detach(thread) == 0 ? thrd_success : thrd_error; }
