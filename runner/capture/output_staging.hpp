// Staging blocks: where a capture buffer collects what its test prints
// before it goes to the test's output, one block at a time, compressed
// (captured_output.hpp). A few pages that are written over and over, so
// that printing megabytes touches no fresh memory for bytes that end up
// compressed; a test that prints a little never takes one (capture.hpp).
//
// Blocks are pooled: one is taken when a test's output outgrows its first
// few lines and given back when the runner takes the output, so a run
// holds about as many as it runs tests at once, each warm from the tests
// before. They come from the output arena and stay in the pool until the
// process ends.
//
// Threading: both functions may be called from any thread; one lock guards
// the pool, held for a list operation. The child of a fork starts with an
// empty pool of its own (the blocks it holds stay valid).
#pragma once

#include <cstddef>

#include "runner/capture/captured_output.hpp"

namespace ryn::runner::detail {

struct StagingBlock {
    StagingBlock* next_free = nullptr;
    std::size_t used = 0;
    BlockScratch scratch;
    char bytes[CapturedOutput::block_size];
};

// An empty block (`used` is 0); std::bad_alloc when no memory can be had.
StagingBlock* take_staging_block();

// Returns `block` to the pool; null is ignored.
void give_back_staging_block(StagingBlock* block) noexcept;

}  // namespace ryn::runner::detail
