#include "runner/capture/thread_stacks.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ryn::runner::detail {

enum class SlotState : unsigned char { Unmapped, Mapping, Free, Lent, Detached };

struct LentStackSlot {
    // The stack's lowest usable address and size, while mapped, and the
    // size of its guard below.
    char* low = nullptr;
    std::size_t size = 0;
    std::size_t guard = 0;
    // The kernel's id of the thread running on it, once that thread noted
    // itself; 0 before.
    std::atomic<pid_t> thread_id{0};
    SlotState state = SlotState::Unmapped;
};

namespace {

// At most this many stacks are mapped for lending at once; further threads
// get the C library's. Each join looks through the slots in use.
constexpr std::size_t max_slots = 256;
// Free stacks beyond this many are unmapped: after a test that ran hundreds
// of threads at once, no more than this many stay behind.
constexpr std::size_t max_free = 64;

struct Pool {
    std::mutex mutex;
    // Slots [0, used) have been used; the others are unmapped.
    std::size_t used = 0;
    std::size_t free_count = 0;
    std::size_t detached_count = 0;
    std::size_t mapped = 0;
    LentStackSlot slots[max_slots];
};

// Never destroyed, nothing to destroy: threads end after static destructors.
constinit Pool pool_;

std::size_t page_size() noexcept {
    static const std::size_t size = [] {
        const long value = sysconf(_SC_PAGESIZE);
        return value > 0 ? static_cast<std::size_t>(value) : std::size_t{4096};
    }();
    return size;
}

std::size_t whole_pages(std::size_t bytes) noexcept {
    const std::size_t page = page_size();
    return (bytes + page - 1) / page * page;
}

// A fork copies the pool in whatever state another thread left it: the
// child must find the lock free to create threads of its own.
void register_fork_handlers() noexcept {
    static std::once_flag once;
    try {
        std::call_once(once, [] {
            pthread_atfork([] { pool_.mutex.lock(); }, [] { pool_.mutex.unlock(); }, [] { pool_.mutex.unlock(); });
        });
    } catch (...) {
    }
}

// The kernel no longer knows the thread: it has made its last use of its
// stack (the C library's last step on it comes before the thread's exit,
// after which the kernel forgets it). A thread id reused by another thread
// of this process keeps the stack lent a while longer, no more.
bool thread_gone(pid_t id) noexcept { return id != 0 && syscall(SYS_tgkill, getpid(), id, 0) != 0 && errno == ESRCH; }

// With the lock held: the stacks of detached threads that have ended are
// free again.
void reclaim_detached() noexcept {
    for (std::size_t i = 0; i < pool_.used && pool_.detached_count > 0; ++i) {
        LentStackSlot& slot = pool_.slots[i];
        if (slot.state != SlotState::Detached || !thread_gone(slot.thread_id.load(std::memory_order_acquire))) continue;
        slot.state = SlotState::Free;
        --pool_.detached_count;
        ++pool_.free_count;
    }
}

// With the lock held: a free slot of the sizes asked for made lent, or
// nullptr. (The sizes change only when the program changes its default
// attributes.)
LentStackSlot* take_free(std::size_t size, std::size_t guard) noexcept {
    if (pool_.free_count == 0) return nullptr;
    for (std::size_t i = 0; i < pool_.used; ++i) {
        LentStackSlot& slot = pool_.slots[i];
        if (slot.state != SlotState::Free || slot.size != size || slot.guard != guard) continue;
        slot.state = SlotState::Lent;
        --pool_.free_count;
        return &slot;
    }
    return nullptr;
}

// A slot lent with a stack of `size` bytes above a guard of `guard` bytes,
// or nullptr.
LentStackSlot* take(std::size_t size, std::size_t guard) noexcept {
    LentStackSlot* mapping = nullptr;
    {
        std::lock_guard lock(pool_.mutex);
        if (LentStackSlot* slot = take_free(size, guard)) return slot;
        if (pool_.detached_count > 0) {
            reclaim_detached();
            if (LentStackSlot* slot = take_free(size, guard)) return slot;
        }
        for (std::size_t i = 0; i < pool_.used && mapping == nullptr; ++i)
            if (pool_.slots[i].state == SlotState::Unmapped) mapping = &pool_.slots[i];
        if (mapping == nullptr && pool_.used < max_slots) mapping = &pool_.slots[pool_.used++];
        if (mapping == nullptr) return nullptr;
        mapping->state = SlotState::Mapping;
    }
    // As the C library maps its own stacks (MAP_STACK: no huge pages for
    // it), with the guard at the bottom of the same mapping.
    const int saved_errno = errno;
    char* low = nullptr;
    void* memory = mmap(nullptr, guard + size, guard != 0 ? PROT_NONE : PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory != MAP_FAILED) {
        low = static_cast<char*>(memory) + guard;
        if (guard != 0 && mprotect(low, size, PROT_READ | PROT_WRITE) != 0) {
            munmap(memory, guard + size);
            low = nullptr;
        }
    }
    errno = saved_errno;
    std::lock_guard lock(pool_.mutex);
    if (low == nullptr) {
        mapping->state = SlotState::Unmapped;
        return nullptr;
    }
    mapping->low = low;
    mapping->size = size;
    mapping->guard = guard;
    mapping->state = SlotState::Lent;
    ++pool_.mapped;
    return mapping;
}

// Hands back a lent slot: kept for the next thread, or unmapped when
// enough are kept already.
void give(LentStackSlot& slot) noexcept {
    char* unmap = nullptr;
    std::size_t size = 0;
    std::size_t guard = 0;
    {
        std::lock_guard lock(pool_.mutex);
        if (slot.state == SlotState::Detached) --pool_.detached_count;
        slot.thread_id.store(0, std::memory_order_relaxed);
        if (pool_.free_count < max_free) {
            slot.state = SlotState::Free;
            ++pool_.free_count;
            return;
        }
        unmap = slot.low;
        size = slot.size;
        guard = slot.guard;
        slot.low = nullptr;
        slot.state = SlotState::Unmapped;
        --pool_.mapped;
    }
    const int saved_errno = errno;
    munmap(unmap - guard, guard + size);
    errno = saved_errno;
}

// With the lock held: the lent slot whose stack holds `thread`'s descriptor
// (the C library keeps it at the top of a stack its creator provided), or
// nullptr.
LentStackSlot* slot_of(pthread_t thread) noexcept {
    const auto address = reinterpret_cast<std::uintptr_t>(thread);
    for (std::size_t i = 0; i < pool_.used; ++i) {
        LentStackSlot& slot = pool_.slots[i];
        if (slot.state != SlotState::Lent && slot.state != SlotState::Detached) continue;
        const auto low = reinterpret_cast<std::uintptr_t>(slot.low);
        if (address >= low && address - low < slot.size) return &slot;
    }
    return nullptr;
}

}  // namespace

LentStackAttributes::LentStackAttributes() noexcept {
    if (pthread_getattr_default_np(&attributes_) != 0) return;
    initialized_ = true;
    std::size_t size = 0;
    std::size_t guard = 0;
    if (pthread_attr_getstacksize(&attributes_, &size) != 0 || pthread_attr_getguardsize(&attributes_, &guard) != 0)
        return;
    size = whole_pages(size);
    guard = whole_pages(guard);
    if (size == 0 || guard + size < size) return;
    register_fork_handlers();
    LentStackSlot* slot = take(size, guard);
    if (slot == nullptr) return;
    if (pthread_attr_setstack(&attributes_, slot->low, size) != 0) {
        give(*slot);
        return;
    }
    slot_ = slot;
    low_ = slot->low;
    size_ = size;
}

LentStackAttributes::~LentStackAttributes() {
    if (slot_ != nullptr && !kept_) give(*slot_);
    if (initialized_) pthread_attr_destroy(&attributes_);
}

void note_lent_stack_thread(LentStackSlot* slot) noexcept {
    slot->thread_id.store(static_cast<pid_t>(syscall(SYS_gettid)), std::memory_order_release);
}

void lent_stack_joined(pthread_t thread) noexcept {
    LentStackSlot* slot = nullptr;
    {
        std::lock_guard lock(pool_.mutex);
        slot = slot_of(thread);
    }
    if (slot != nullptr) give(*slot);
}

void lent_stack_detached(pthread_t thread) noexcept {
    std::lock_guard lock(pool_.mutex);
    LentStackSlot* slot = slot_of(thread);
    if (slot == nullptr || slot->state != SlotState::Lent) return;
    slot->state = SlotState::Detached;
    ++pool_.detached_count;
}

std::size_t lent_stacks_mapped() noexcept {
    std::lock_guard lock(pool_.mutex);
    return pool_.mapped;
}

}  // namespace ryn::runner::detail
