#include "runner/capture/output_staging.hpp"

#include <mutex>
#include <new>
#include <pthread.h>

#include "runner/capture/output_arena.hpp"

namespace ryn::runner::detail {

namespace {

static_assert(alignof(StagingBlock) <= 16, "arena chunks are 16-byte aligned");

struct Pool {
    std::mutex mutex;
    StagingBlock* free = nullptr;  // guarded by mutex
};

Pool* pool_ = nullptr;

// Another thread of the parent may have held the lock at the fork; the
// blocks in the list belong to nobody in the child, which forgets them and
// takes new ones.
void start_afresh_in_child() noexcept {
    if (pool_ == nullptr) return;
    new (&pool_->mutex) std::mutex();
    pool_->free = nullptr;
}

Pool& pool() {
    // Never destroyed: buffers may give their blocks back from static
    // destructors and from threads still running at exit.
    static Pool* const instance = [] {
        auto* made = new Pool();
        pool_ = made;
        pthread_atfork(nullptr, nullptr, start_afresh_in_child);
        return made;
    }();
    return *instance;
}

}  // namespace

StagingBlock* take_staging_block() {
    Pool& p = pool();
    {
        std::lock_guard lock(p.mutex);
        if (StagingBlock* block = p.free) {
            p.free = block->next_free;
            block->next_free = nullptr;
            block->used = 0;
            return block;
        }
    }
    // From the arena, where its pages are huge ones when the system allows:
    // the first blocks of a run share a page or two.
    OutputChunk* chunk = allocate_output_chunk(sizeof(StagingBlock), sizeof(StagingBlock));
    // Default-initialized: its arrays are written before they are read, and
    // clearing them would touch every page now.
    return new (chunk->bytes()) StagingBlock;
}

void give_back_staging_block(StagingBlock* block) noexcept {
    if (block == nullptr) return;
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    block->next_free = p.free;
    p.free = block;
}

}  // namespace ryn::runner::detail
