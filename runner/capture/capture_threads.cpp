// Every thread the process creates through pthread_create
// (std::thread, std::jthread, std::async and direct calls, from this program
// and from the C++ library alike) or thrd_create starts in
// `run_thread_start_routine`, which gives it its creator's capture target
// and runs the steps that the failure layer installs (thread_start.hpp):
// stack-overflow detection, and ending the thread quietly when a failure
// escapes its start routine.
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
#include "runner/capture/capture_threads.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <pthread.h>
#include <threads.h>

#include "runner/capture/capture.hpp"
#include "runner/capture/capture_internal.hpp"
#include "runner/capture/capture_stdio.hpp"
#include "runner/capture/test_record.hpp"
#include "runner/capture/thread_start.hpp"
#include "runner/capture/run_ending.hpp"

namespace ryn::runner {

namespace {

std::atomic<bool> inheritance_installed_{false};

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

CreateFn next_pthread_create() {
    static const auto next = reinterpret_cast<CreateFn>(detail::next_definition("pthread_create"));
    return next;
}

struct ThreadStart {
    ThreadRoutine routine;
    std::shared_ptr<CaptureBuffer> inherited;
    std::optional<OwnStack> own_stack;
    // The creator's test record, shared whether output is captured or not.
    std::shared_ptr<TestRecord> record{};
    // The test the creating thread works for (run_ending.hpp).
    std::uint64_t test_token = 0;
};

}  // namespace

namespace detail {
void* run_thread_start_routine(void* raw);

int create_thread_past_hook(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                            void* argument) {
    return next_pthread_create()(thread, attributes, routine, argument);
}
}  // namespace detail

namespace {

// Starts `start` through the next pthread_create; takes ownership of it.
int start_thread(pthread_t* thread, const pthread_attr_t* attributes, std::unique_ptr<ThreadStart> start) {
    CreateFn next = next_pthread_create();
    start->test_token = current_test_token();
    if (inheritance_installed_.load(std::memory_order_acquire) && detail::capture_target_raw() != nullptr) {
        start->inherited = current_capture_target();
    }
    if (detail::test_record_raw() != nullptr) start->record = current_test_record();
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
    if (ThreadPreparation prepare = detail::thread_preparation()) prepare(start->own_stack);
    if (start->inherited) set_capture_target(std::move(start->inherited));
    if (start->record) set_current_test_record(std::move(start->record));
    set_current_test_token(start->test_token);
    const ThreadRoutine routine = start->routine;
    start.reset();
    if (ThreadRunner run = detail::thread_runner()) return run(routine);
    return routine();
}

}  // namespace detail

void install_capture_inheritance() { inheritance_installed_.store(true, std::memory_order_release); }

}  // namespace ryn::runner

extern "C" int pthread_create(pthread_t* __restrict thread, const pthread_attr_t* __restrict attributes,
                              void* (*routine)(void*), void* __restrict argument) noexcept {
    using namespace ryn::runner;
    std::unique_ptr<ThreadStart> start(new (std::nothrow) ThreadStart{ThreadRoutine{routine, nullptr, argument},
                                                                      nullptr, detail::announced_own_stack()});
    if (!start) return EAGAIN;
    return start_thread(thread, attributes, std::move(start));
}

extern "C" int thrd_create(thrd_t* thread, thrd_start_t routine, void* argument) {
    using namespace ryn::runner;
    std::unique_ptr<ThreadStart> start(new (std::nothrow) ThreadStart{ThreadRoutine{nullptr, routine, argument},
                                                                      nullptr, std::nullopt});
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
