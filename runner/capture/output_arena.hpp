// The memory that captured output lives in: chunks carved from a few large
// mappings of the runner's own, so that a test's output grows without the C
// library's heap growing, trimming and copying under it.
//
// A mapping asks for transparent huge pages (madvise MADV_HUGEPAGE) where
// the system allows it and is 2 MiB aligned for them: a test printing
// megabytes then costs one page fault per 2 MiB instead of one per 4 KiB,
// and the many small chunks of many tests share the same huge pages. Where
// the system refuses, the mapping stays on ordinary pages.
//
// Chunks are never moved or resized once handed out except that the unused
// end of one can be given back (trim_output_chunk); released chunks and
// given-back ends are kept for later chunks, and the mappings themselves
// stay until the process ends.
//
// Threading: every function may be called from any thread; one lock guards
// the arena, held only for a few list operations (never across a system
// call other than the mapping of a new region). The child of a fork starts
// with empty lists of its own (the chunks it holds stay valid).
#pragma once

#include <cstddef>
#include <cstdint>

namespace ryn::runner::detail {

// One chunk: its header, then `capacity` bytes. `next` links the chunks of
// one output in order; readers of a crashing process follow it, so it is a
// plain pointer written before the chunk is published.
struct OutputChunk {
    OutputChunk* next;
    std::size_t capacity;
    char* bytes() noexcept { return reinterpret_cast<char*>(this + 1); }
    const char* bytes() const noexcept { return reinterpret_cast<const char*>(this + 1); }
};

// A chunk with room for at least `least` bytes, about `wanted` when that is
// more (a free piece a little smaller than `wanted` but at least `least` may
// be handed out whole); `next` is null. When no more memory can be mapped,
// any memory the arena has left, however small (so output is lost only once
// nothing is left); std::bad_alloc when there is none.
OutputChunk* allocate_output_chunk(std::size_t least, std::size_t wanted);

// Gives back every chunk of the list that starts at `first`.
void release_output_chunks(OutputChunk* first) noexcept;

// Shrinks `chunk` to hold `used` bytes, giving the rest back when that is
// worth keeping; `chunk->capacity` is updated.
void trim_output_chunk(OutputChunk* chunk, std::size_t used) noexcept;

// What the arena holds, for tests and diagnostics.
struct OutputArenaStats {
    std::size_t mapped_bytes = 0;  // all regions
    std::size_t free_bytes = 0;    // kept for reuse, in released chunks and trimmed ends
    std::size_t region_count = 0;
    std::size_t huge_page_regions = 0;  // regions the system accepted MADV_HUGEPAGE for
};
OutputArenaStats output_arena_stats() noexcept;

}  // namespace ryn::runner::detail
