#include "runner/failure/stack_pool.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <sys/mman.h>
#include <unistd.h>

namespace ryn::runner {

std::uintptr_t system_page_size() noexcept {
    long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::uintptr_t>(size) : 4096;
}

namespace {

std::size_t whole_pages(std::size_t bytes) {
    const std::size_t page = system_page_size();
    // Rounds up: with 4096-byte pages, 5000 gives 9095 / 4096 = 2 pages, 8192 bytes; 0 stays 0.
    return (bytes + page - 1) / page * page;
}

}  // namespace

StackPool::StackPool(std::size_t size, std::size_t guard, std::size_t alternate)
    : size_(whole_pages(size)),
      guard_(std::max<std::size_t>(whole_pages(guard), system_page_size())),
      alternate_(whole_pages(alternate)) {}

// Below each stack: its guard region, and with an alternate region that
// region with a guard page of its own below it.
std::size_t StackPool::below() const noexcept {
    return guard_ + (alternate_ != 0 ? alternate_ + system_page_size() : 0);
}

void* StackPool::alternate_of(void* stack) const noexcept {
    if (alternate_ == 0) return nullptr;
    return static_cast<char*>(stack) - guard_ - alternate_;
}

void* StackPool::take() {
    {
        std::lock_guard lock(mutex_);
        if (!free_.empty()) {
            void* stack = free_.back();
            free_.pop_back();
            return stack;
        }
    }
    // The guard regions are reserved address space: no memory, no commit charge.
    void* mapping = mmap(nullptr, below() + size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    void* stack = static_cast<char*>(mapping) + below();
    if (!make_usable(stack)) {
        const int error = errno;
        munmap(mapping, below() + size_);
        errno = error;
        return nullptr;
    }
    return stack;
}

bool StackPool::make_usable(void* stack) const noexcept {
    return mprotect(stack, size_, PROT_READ | PROT_WRITE) == 0 &&
           (alternate_ == 0 || mprotect(alternate_of(stack), alternate_, PROT_READ | PROT_WRITE) == 0);
}

// One mapping for all the stacks missing: side by side, each stack's top
// meets the guard page below the next one's alternate region, so every stack
// and alternate region keeps an inaccessible region right below it.
bool StackPool::reserve(std::size_t count) {
    std::size_t missing = 0;
    {
        std::lock_guard lock(mutex_);
        if (count <= free_.size()) return true;
        missing = count - free_.size();
    }
    const std::size_t slot = below() + size_;
    if (missing > std::numeric_limits<std::size_t>::max() / slot) return false;
    void* mapping = mmap(nullptr, slot * missing, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) return false;
    std::vector<void*> stacks;
    try {
        stacks.reserve(missing);
    } catch (...) {
        munmap(mapping, slot * missing);
        return false;
    }
    char* const first = static_cast<char*>(mapping);
    for (std::size_t i = 0; i < missing; ++i) {
        void* stack = first + i * slot + below();
        if (!make_usable(stack)) {
            munmap(first + i * slot, slot * (missing - i));
            break;
        }
        stacks.push_back(stack);
    }
    const bool all = stacks.size() == missing;
    // Taken from the back: the lowest stack first.
    for (auto it = stacks.rbegin(); it != stacks.rend(); ++it) give(*it);
    return all;
}

void StackPool::give(void* stack) noexcept {
    try {
        std::lock_guard lock(mutex_);
        free_.push_back(stack);
    } catch (...) {
        munmap(static_cast<char*>(stack) - below(), below() + size_);
    }
}

}  // namespace ryn::runner
