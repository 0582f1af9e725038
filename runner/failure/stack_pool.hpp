// Thread stacks mapped by the runner, each with a guard region below it:
// the alternate signal stacks of fatal-signal reports and the stacks of test
// threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace ryn::runner {

// The system's page size (4096 when it cannot be asked). Safe from a signal
// handler.
std::uintptr_t system_page_size() noexcept;

// Stacks of one size, each mapped with an inaccessible guard region right
// below it (at least one page), kept for the next thread once no thread runs
// on them any more. Mapping, protecting and unmapping a stack for every
// thread costs more than the thread itself once several run at once: each
// unmap or protection change (and the C library's release of a finished
// thread's stack pages) makes the kernel interrupt every CPU that runs one
// of the process's threads to flush its TLB. A pool holds at most as many
// stacks as were ever in use at once, each with the pages its last thread
// touched (or as many as were reserved). Safe to use from any thread.
class StackPool {
public:
    // Stacks of `size` bytes, rounded up to whole pages, with a guard region
    // of `guard` bytes (rounded up to whole pages, at least one page). The
    // caller keeps size plus guard within the address space.
    // With `alternate`, each stack comes with a region of that many bytes
    // (whole pages) for the alternate signal stack of its thread, below the
    // guard region and with a guard page below it (alternate_of).
    explicit StackPool(std::size_t size, std::size_t guard = 0, std::size_t alternate = 0);
    StackPool(const StackPool&) = delete;
    StackPool& operator=(const StackPool&) = delete;

    std::size_t stack_size() const noexcept { return size_; }
    std::size_t guard_size() const noexcept { return guard_; }
    std::size_t alternate_size() const noexcept { return alternate_; }
    // The lowest address of the alternate region of `stack` (from take), or
    // nullptr for a pool without one.
    void* alternate_of(void* stack) const noexcept;
    // The lowest usable address of a stack (the guard region lies below it),
    // reused or newly mapped; nullptr, with errno set, when the system has no
    // memory for one.
    void* take();
    // Keeps `stack`, taken from this pool and no longer run on, for later.
    void give(void* stack) noexcept;
    // Makes sure the pool holds at least `count` stacks, those it lacks
    // mapped together in one mapping (a mapping per stack is a system call
    // and an address-space change each, on the path to every new thread).
    // False when not all could be mapped; the pool keeps those that could.
    bool reserve(std::size_t count);

private:
    // Bytes mapped below each stack.
    std::size_t below() const noexcept;
    // Opens `stack` and its alternate region, mapped inaccessible, for use.
    bool make_usable(void* stack) const noexcept;

    std::size_t size_;
    std::size_t guard_;
    std::size_t alternate_;
    std::mutex mutex_;
    std::vector<void*> free_;  // guarded by mutex_
};

}  // namespace ryn::runner
