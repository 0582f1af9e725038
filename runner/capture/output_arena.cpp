#include "runner/capture/output_arena.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/mman.h>

namespace ryn::runner::detail {

namespace {

constexpr std::size_t alignment = alignof(std::max_align_t) > 16 ? alignof(std::max_align_t) : 16;
static_assert(sizeof(OutputChunk) % alignment == 0);
constexpr std::size_t header = sizeof(OutputChunk);
// Smaller pieces are not worth a list entry: they go along with the chunk
// they were cut from.
constexpr std::size_t smallest_kept = 256;
constexpr std::size_t huge_page = std::size_t{2} << 20;
// Every region is this large (a chunk larger than that gets a region of its
// own). Regions are address space until written: in a process whose address
// space is limited (ulimit -v) the unused end of the newest one counts
// against the limit, so it is kept small; a mapping costs a few
// microseconds, once per 32 MiB.
constexpr std::size_t region_size = std::size_t{32} << 20;
constexpr int class_count = 64;
// Threads take fresh memory in huge-page slabs of their lane's, so that
// threads printing at once first touch (and so have the system clear)
// different huge pages, side by side, instead of queueing on one. One lane
// is open at first and one more each time an open lane needs another slab:
// a run whose output fits in a huge page
// (compressed output mostly does: a thousand tests printing 200 KiB each
// keep about 1.3 MiB) has the system clear that much, not a slab for each
// of lane_count lanes that its first printing threads fall into, while a
// run that needs fresh memory fast has every lane open after about twice as
// many slabs.
constexpr unsigned lane_count = 8;
constexpr std::size_t slab = huge_page;

std::atomic<unsigned> next_lane_{0};
constinit thread_local unsigned lane_of_thread_ = lane_count;

unsigned my_lane() noexcept {
    if (lane_of_thread_ == lane_count)
        lane_of_thread_ = next_lane_.fetch_add(1, std::memory_order_relaxed) % lane_count;
    return lane_of_thread_;
}

constexpr std::size_t round_up(std::size_t value, std::size_t to) { return (value + to - 1) / to * to; }

// The class of a free piece of `total` bytes (header included): the pieces
// of class c are at least 2^c bytes.
int class_of(std::size_t total) { return std::bit_width(total) - 1; }

// A range of bytes of the arena's.
struct Piece {
    char* at = nullptr;
    std::size_t size = 0;
};

struct Arena {
    std::mutex mutex;
    // Free pieces by class, linked through their headers; guarded by mutex.
    OutputChunk* free_lists[class_count] = {};
    // The unused part of the newest region, handed out in slabs.
    char* bump = nullptr;      // guarded by mutex
    char* bump_end = nullptr;  // guarded by mutex
    struct Lane {
        char* bump = nullptr;
        char* end = nullptr;
        // A fresh slab taken for this lane is being touched (see allocate).
        bool warming = false;
        // The lane had a slab before.
        bool used = false;
    };
    Lane lanes[lane_count];   // guarded by mutex
    unsigned lanes_open = 1;  // guarded by mutex
    // Signalled when a lane's fresh slab is handed over.
    std::condition_variable warmed;
    OutputArenaStats stats{};

    void keep_free(char* at, std::size_t total) noexcept {
        auto* piece = reinterpret_cast<OutputChunk*>(at);
        piece->capacity = total - header;
        const int c = class_of(total);
        piece->next = free_lists[c];
        free_lists[c] = piece;
        stats.free_bytes += total;
    }

    // Hands out the front `total` bytes of `piece` (of `piece_total`
    // bytes), keeping the rest when that is worth it.
    OutputChunk* cut(OutputChunk* piece, std::size_t piece_total, std::size_t total) noexcept {
        stats.free_bytes -= piece_total;
        if (piece_total - total >= smallest_kept) {
            keep_free(reinterpret_cast<char*>(piece) + total, piece_total - total);
            piece->capacity = total - header;
        } else {
            piece->capacity = piece_total - header;
        }
        piece->next = nullptr;
        return piece;
    }

    // A free piece of at least `total` bytes, or null.
    OutputChunk* from_free_lists(std::size_t total) noexcept {
        // Any piece of a class above `total`'s own is large enough.
        for (int c = class_of(total) + 1; c < class_count; ++c) {
            if (OutputChunk* piece = free_lists[c]) {
                free_lists[c] = piece->next;
                return cut(piece, header + piece->capacity, total);
            }
        }
        // In its own class, only some are: look at the first few.
        OutputChunk** link = &free_lists[class_of(total)];
        for (int looked = 0; *link != nullptr && looked < 8; ++looked, link = &(*link)->next) {
            OutputChunk* piece = *link;
            if (header + piece->capacity >= total) {
                *link = piece->next;
                return cut(piece, header + piece->capacity, total);
            }
        }
        return nullptr;
    }

    // Maps a region of at least `total` bytes and makes it the bump range.
    // Returns what was left of the previous one (untouched memory, which
    // the caller keeps for smaller chunks once the lock is given back).
    Piece map_region(std::size_t total) {
        std::size_t size = std::max(region_size, round_up(total, huge_page));
        void* mapped = MAP_FAILED;
        while (true) {
            // One huge page more than asked, so that the region can start
            // on a huge-page boundary; the ends outside it are given back.
            mapped = ::mmap(nullptr, size + huge_page, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (mapped != MAP_FAILED) break;
            // A smaller region may still be had.
            const std::size_t least = round_up(total, huge_page);
            if (size <= least) throw std::bad_alloc();
            size = std::max(least, size / 2);
        }
        auto* start = static_cast<char*>(mapped);
        auto* aligned = reinterpret_cast<char*>(round_up(reinterpret_cast<std::uintptr_t>(start), huge_page));
        if (aligned != start) ::munmap(start, static_cast<std::size_t>(aligned - start));
        if (const std::size_t after = huge_page - static_cast<std::size_t>(aligned - start); after != 0)
            ::munmap(aligned + size, after);
        ++stats.region_count;
        // Ordinary pages where the system has no huge pages to give.
        if (::madvise(aligned, size, MADV_HUGEPAGE) == 0) ++stats.huge_page_regions;
        stats.mapped_bytes += size;
        Piece rest{};
        if (bump != nullptr && static_cast<std::size_t>(bump_end - bump) >= smallest_kept)
            rest = {bump, static_cast<std::size_t>(bump_end - bump)};
        bump = aligned;
        bump_end = aligned + size;
        return rest;
    }

    // When no region can be mapped: any memory left, so that output is kept
    // as long as there is some (a lane's rest, then any free piece).
    OutputChunk* from_what_is_left() noexcept {
        for (Lane& lane : lanes) {
            if (static_cast<std::size_t>(lane.end - lane.bump) >= smallest_kept) {
                auto* chunk = reinterpret_cast<OutputChunk*>(lane.bump);
                chunk->next = nullptr;
                chunk->capacity = static_cast<std::size_t>(lane.end - lane.bump) - header;
                lane.bump = lane.end;
                return chunk;
            }
        }
        for (int c = class_count - 1; c >= 0; --c) {
            if (OutputChunk* piece = free_lists[c]) {
                free_lists[c] = piece->next;
                stats.free_bytes -= header + piece->capacity;
                piece->next = nullptr;
                return piece;
            }
        }
        return nullptr;
    }

    OutputChunk* allocate(std::size_t least, std::size_t wanted) {
        const std::size_t wanted_total = round_up(header + std::max(least, wanted), alignment);
        const std::size_t least_total = round_up(header + least, alignment);
        char* start = nullptr;
        std::size_t total = 0;
        // Fresh memory taken for this chunk: the slab it starts, and what was
        // left of the previous region when a new one was mapped.
        std::size_t slab_total = 0;
        Piece old_rest{};
        // The lane this thread took fresh memory for.
        unsigned lane_index = 0;
        {
            std::unique_lock lock(mutex);
            while (true) {
                // Memory given back earlier comes first: it was touched already.
                if (OutputChunk* piece = from_free_lists(wanted_total)) return piece;
                if (least_total < wanted_total)
                    if (OutputChunk* piece = from_free_lists(least_total)) return piece;
                lane_index = my_lane() % lanes_open;
                Lane& lane = lanes[lane_index];
                if (static_cast<std::size_t>(lane.end - lane.bump) >= wanted_total) {
                    start = lane.bump;
                    lane.bump += wanted_total;
                    // A sliver too small to keep goes with this chunk.
                    if (static_cast<std::size_t>(lane.end - lane.bump) < smallest_kept) lane.bump = lane.end;
                    total = static_cast<std::size_t>(lane.bump - start);
                    break;
                }
                // The lane's next slab is being touched already: it soon
                // serves this chunk too.
                if (lane.warming) {
                    // Not a cancellation point, as printing into a capture
                    // never was: a cancelled thread unwinding from here would
                    // be stopped by the print entry points, which turn any
                    // exception into a failed print.
                    int cancel_state = 0;
                    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
                    warmed.wait(lock);
                    pthread_setcancelstate(cancel_state, nullptr);
                    continue;
                }
                slab_total = round_up(wanted_total, slab);
                // May throw: the lane is left as it was.
                if (bump == nullptr || static_cast<std::size_t>(bump_end - bump) < slab_total) {
                    try {
                        old_rest = map_region(slab_total);
                    } catch (const std::bad_alloc&) {
                        if (OutputChunk* piece = from_what_is_left()) return piece;
                        throw;
                    }
                }
                start = bump;
                bump += slab_total;
                total = slab_total - wanted_total < smallest_kept ? slab_total : wanted_total;
                if (slab_total > total) {
                    lane.warming = true;
                    if (lane.used && lanes_open < lane_count) ++lanes_open;
                    lane.used = true;
                }
                break;
            }
        }
        // The first write to a fresh page makes the system clear it (2 MiB
        // at once for a huge page), which must not happen while every other
        // printing thread waits for the lock. Nor may two threads write to
        // the same fresh huge page at once: each would have the system
        // clear a page of its own, and all but one would be thrown away. So
        // a fresh slab goes to the lane, for the lane's other threads to
        // carve from, only once this thread has touched it; until then they
        // wait for it (a slab of their own each would be megabytes of
        // memory for a few lines each when many threads start printing
        // together). A slab found too late, when the lane got another
        // meanwhile, goes to the free lists whole or in the lane's place.
        auto* chunk = reinterpret_cast<OutputChunk*>(start);
        chunk->next = nullptr;
        chunk->capacity = total - header;
        if (old_rest.size != 0) keep_fresh_free(old_rest);
        if (slab_total > total) {
            // Past a chunk of more than one huge page, the rest begins on
            // another, which the chunk's header did not touch.
            Piece rest{start + total, slab_total - total};
            touch(rest);
            {
                std::lock_guard lock(mutex);
                Lane& lane = lanes[lane_index];
                const std::size_t lane_left = static_cast<std::size_t>(lane.end - lane.bump);
                if (lane_left < rest.size) {
                    if (lane_left >= smallest_kept) keep_free(lane.bump, lane_left);
                    lane.bump = rest.at;
                    lane.end = rest.at + rest.size;
                } else {
                    keep_free(rest.at, rest.size);
                }
                lane.warming = false;
            }
            warmed.notify_all();
        }
        return chunk;
    }

    // Writes to the first byte of `piece`, so that the system maps (and
    // clears) its page on this thread, with no lock held.
    static void touch(Piece piece) noexcept { *static_cast<volatile char*>(piece.at) = 0; }

    // Keeps fresh memory that no other thread knows of for later chunks,
    // touching it first (see allocate).
    void keep_fresh_free(Piece piece) noexcept {
        touch(piece);
        std::lock_guard lock(mutex);
        keep_free(piece.at, piece.size);
    }
};

Arena* arena_ = nullptr;

// The child of a fork gets an arena of its own: another thread of the parent
// may have held the lock at the fork, and the lists may be half changed. The
// memory stays where it is (a copy of the parent's), so what the child
// already holds stays readable and may be given back; the lists it was in
// are forgotten, and the child maps fresh regions for new chunks. Taking the
// lock around the fork instead would order it before every lock held while
// appending (a failure report's among them), which a fork in the middle of
// a report turns into a deadlock.
void start_afresh_in_child() noexcept {
    Arena* a = arena_;
    if (a == nullptr) return;
    new (&a->mutex) std::mutex();
    new (&a->warmed) std::condition_variable();
    for (OutputChunk*& list : a->free_lists) list = nullptr;
    a->bump = a->bump_end = nullptr;
    for (Arena::Lane& lane : a->lanes) lane = {};
    a->lanes_open = 1;
    a->stats.free_bytes = 0;
}

Arena& arena() {
    // Never destroyed: output may be released by static destructors and
    // by threads still running at exit.
    static Arena* const instance = [] {
        auto* made = new Arena();
        arena_ = made;
        pthread_atfork(nullptr, nullptr, start_afresh_in_child);
        return made;
    }();
    return *instance;
}

}  // namespace

OutputChunk* allocate_output_chunk(std::size_t least, std::size_t wanted) { return arena().allocate(least, wanted); }

void release_output_chunks(OutputChunk* first) noexcept {
    if (first == nullptr) return;
    Arena& a = arena();
    std::lock_guard lock(a.mutex);
    while (first != nullptr) {
        OutputChunk* next = first->next;
        a.keep_free(reinterpret_cast<char*>(first), header + first->capacity);
        first = next;
    }
}

void trim_output_chunk(OutputChunk* chunk, std::size_t used) noexcept {
    const std::size_t kept = round_up(used, alignment);
    if (kept >= chunk->capacity || chunk->capacity - kept < smallest_kept) return;
    Arena& a = arena();
    // The unused end may lie on a page that nothing has written to yet: its
    // header's first write maps it here, before the lock is taken.
    Arena::touch({chunk->bytes() + kept, chunk->capacity - kept});
    std::lock_guard lock(a.mutex);
    a.keep_free(chunk->bytes() + kept, chunk->capacity - kept);
    chunk->capacity = kept;
}

OutputArenaStats output_arena_stats() noexcept {
    Arena& a = arena();
    std::lock_guard lock(a.mutex);
    return a.stats;
}

}  // namespace ryn::runner::detail
