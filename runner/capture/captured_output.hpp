// One test's captured bytes as the runner keeps them: a list of chunks from
// the output arena (output_arena.hpp), appended to without reallocation and
// read chunk by chunk, so that neither growing nor reporting an output of
// any size copies it whole.
//
// The chunks hold records: runs of bytes as they were printed, and blocks
// of up to block_size bytes kept compressed (block_compression.hpp), which
// a reader decompresses one at a time into a buffer of that size. What a
// test prints in quantity reaches the output as such blocks (the capture
// buffer collects it first, capture.hpp), so megabytes of repetitive log
// lines take kilobytes of memory, and the report state can keep every
// test's output to the end of a run.
//
// Copies share the chunks (a copy costs a reference count, not the bytes)
// and each sees the bytes it had when it was made: an append to one copy is
// never seen by another. That holds for copies on one thread; a
// CaptureBuffer, which several threads append to, hands out its bytes only
// by moving them out or by a full copy (capture.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "runner/capture/output_arena.hpp"
#include "runner/text/block_compression.hpp"

namespace ryn::runner {

namespace detail {

// What compressing one block needs besides the block: kept by whoever
// compresses often (a staging block, output_staging.hpp), so its pages are
// warm.
struct BlockScratch {
    CompressionTable table;
    char compressed[max_compression_block];
};

}  // namespace detail

class CapturedOutput {
public:
    // The most bytes one compressed block holds, and so the buffer a reader
    // decompresses into.
    static constexpr std::size_t block_size = max_compression_block;

    CapturedOutput() noexcept = default;
    // The bytes copied in (for results made outside a test's capture).
    CapturedOutput(std::string_view bytes);
    CapturedOutput(const char* bytes) : CapturedOutput(std::string_view(bytes)) {}
    CapturedOutput(const std::string& bytes) : CapturedOutput(std::string_view(bytes)) {}

    CapturedOutput(const CapturedOutput&) = default;
    CapturedOutput& operator=(const CapturedOutput&) = default;
    CapturedOutput(CapturedOutput&& other) noexcept
        : chain_(std::move(other.chain_)),
          size_(std::exchange(other.size_, 0)),
          stored_(std::exchange(other.stored_, 0)) {}
    CapturedOutput& operator=(CapturedOutput&& other) noexcept {
        chain_ = std::move(other.chain_);
        size_ = std::exchange(other.size_, 0);
        stored_ = std::exchange(other.stored_, 0);
        return *this;
    }

    // Throws std::bad_alloc when no memory can be had; the bytes appended
    // before stay.
    void append(std::string_view bytes);
    // Appends `bytes` (at most block_size of them) compressed when they
    // compress by an eighth at least, else as they are.
    void append_block(std::string_view bytes, detail::BlockScratch& scratch);
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    // The memory the bytes take in the chunks, compressed blocks and the
    // records' heads included.
    std::size_t stored_size() const noexcept { return stored_; }
    void clear() noexcept {
        chain_.reset();
        size_ = 0;
        stored_ = 0;
    }

    // Calls `visit(std::string_view)` for each piece of the bytes, in
    // order: a run of bytes kept as printed, up to a chunk's end, or one
    // block decompressed; none for an empty output, and never an empty
    // piece. A piece's bytes are valid until `visit` returns. When `visit`
    // returns a value (an IoResult, say), the first one that tests false
    // stops the walk and is returned; else the last one, or a
    // value-initialized one when there was none.
    template <class Visit>
    auto for_each_chunk(Visit&& visit) const {
        using Result = std::invoke_result_t<Visit&, std::string_view>;
        Reader reader(*this, nullptr);
        std::string_view piece;
        if constexpr (std::is_void_v<Result>) {
            while (reader.next(piece)) visit(piece);
        } else {
            Result result{};
            while (reader.next(piece)) {
                result = visit(piece);
                if (!static_cast<bool>(result)) break;
            }
            return result;
        }
    }

    // All bytes in one string: for tests and small outputs.
    std::string to_string() const;

    // Only the last `count` bytes are kept.
    void keep_last(std::size_t count);

    // Gives the unused end of the last chunk back to the arena; later
    // appends still work (into new chunks).
    void trim() noexcept;

    // Writes the bytes to `fd`, retrying interrupted writes and dropping
    // errors. Allocates nothing from the heap and takes no lock: safe in a
    // signal handler while no other thread changes this output. Compressed
    // blocks are decompressed into a buffer kept for process endings (or
    // mapped for the call when another ending holds it).
    void write_to_ignoring_errors(int fd) const noexcept;

    friend bool operator==(const CapturedOutput& left, const CapturedOutput& right);

private:
    // The chunks of the outputs that share them. Only the copy whose stored
    // size is the chain's may append in place; another copies first.
    struct Chain {
        detail::OutputChunk* head = nullptr;
        detail::OutputChunk* tail = nullptr;
        std::size_t tail_used = 0;
        std::size_t size = 0;
        // Every byte of the chunks before the tail's unused end: records
        // and the ends of chunks that a record did not fit into.
        std::size_t stored = 0;
        // The head of the last record when it is a run of bytes as
        // printed, which later appends extend; null otherwise.
        char* open_run = nullptr;
        bool has_blocks = false;
        Chain() = default;
        Chain(const Chain&) = delete;
        Chain& operator=(const Chain&) = delete;
        ~Chain() { detail::release_output_chunks(head); }
    };

    // One record, or the part of a run that one chunk holds.
    struct Record {
        std::string_view stored;
        std::size_t block_size = 0;  // 0 for bytes as printed
    };

    // Walks the records of this copy's bytes only, never a chunk's link
    // beyond them, which an append to another copy may be setting.
    class Records {
    public:
        explicit Records(const CapturedOutput& output) noexcept;
        bool next(Record& record) noexcept;

    private:
        const detail::OutputChunk* chunk_ = nullptr;
        std::size_t at_ = 0;    // in the chunk
        std::size_t here_ = 0;  // of the chunk's bytes, those of this copy
        std::size_t left_ = 0;  // of this copy's bytes, from the chunk's start on
        std::size_t run_left_ = 0;
    };

    // Pieces of bytes as for_each_chunk hands them out. `scratch` (of
    // block_size bytes) is where blocks are decompressed; when null, a
    // buffer is allocated once the output has a block.
    class Reader {
    public:
        Reader(const CapturedOutput& output, char* scratch);
        bool next(std::string_view& piece) noexcept;

    private:
        Records records_;
        char* scratch_;
        std::unique_ptr<char[]> own_scratch_;
    };

    void prepare_to_append();
    // Room for `bytes` more in one piece at the tail, starting a chunk when
    // the tail has less.
    void make_room(std::size_t bytes);
    void append_run(std::string_view bytes);
    void append_compressed(std::string_view compressed, std::size_t block_size);
    void sync_from_chain() noexcept {
        size_ = chain_->size;
        stored_ = chain_->stored;
    }

    std::shared_ptr<Chain> chain_;
    std::size_t size_ = 0;
    std::size_t stored_ = 0;
};

// For test tools' failure messages: the bytes, quoted.
void PrintTo(const CapturedOutput& output, std::ostream* out);

}  // namespace ryn::runner
