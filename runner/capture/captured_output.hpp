// One test's captured bytes as the runner keeps them: a list of chunks from
// the output arena (output_arena.hpp), appended to without reallocation and
// read chunk by chunk, so that neither growing nor reporting an output of
// any size copies it whole.
//
// Copies share the chunks (a copy costs a reference count, not the bytes)
// and each sees the bytes it had when it was made: an append to one copy is
// never seen by another. That holds for copies on one thread; a
// CaptureBuffer, which several threads append to, hands out its bytes only
// by moving them out or by a full copy (capture.hpp).
#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "runner/capture/output_arena.hpp"

namespace ryn::runner {

class CapturedOutput {
public:
    CapturedOutput() noexcept = default;
    // The bytes copied in (for results made outside a test's capture).
    CapturedOutput(std::string_view bytes);
    CapturedOutput(const char* bytes) : CapturedOutput(std::string_view(bytes)) {}
    CapturedOutput(const std::string& bytes) : CapturedOutput(std::string_view(bytes)) {}

    CapturedOutput(const CapturedOutput&) = default;
    CapturedOutput& operator=(const CapturedOutput&) = default;
    CapturedOutput(CapturedOutput&& other) noexcept
        : chain_(std::move(other.chain_)), size_(std::exchange(other.size_, 0)) {}
    CapturedOutput& operator=(CapturedOutput&& other) noexcept {
        chain_ = std::move(other.chain_);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }

    // Throws std::bad_alloc when no memory can be had; the bytes appended
    // before stay.
    void append(std::string_view bytes);
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    void clear() noexcept {
        chain_.reset();
        size_ = 0;
    }

    // Calls `visit(std::string_view)` for each chunk's bytes, in order;
    // none for an empty output. When `visit` returns a value (an IoResult,
    // say), the first one that tests false stops the walk and is returned;
    // else the last one, or a value-initialized one when there was none.
    template <class Visit>
    auto for_each_chunk(Visit&& visit) const {
        using Result = std::invoke_result_t<Visit&, std::string_view>;
        if constexpr (std::is_void_v<Result>) {
            walk([&](std::string_view piece) {
                visit(piece);
                return true;
            });
        } else {
            Result result{};
            walk([&](std::string_view piece) {
                result = visit(piece);
                return static_cast<bool>(result);
            });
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
    // errors. Allocates nothing and takes no lock: safe in a signal handler
    // while no other thread changes this output.
    void write_to_ignoring_errors(int fd) const noexcept;

    friend bool operator==(const CapturedOutput& left, const CapturedOutput& right);

private:
    // The chunks of the outputs that share them. Only the copy whose size is
    // the chain's may append in place; another copies first.
    struct Chain {
        detail::OutputChunk* head = nullptr;
        detail::OutputChunk* tail = nullptr;
        std::size_t tail_used = 0;
        std::size_t size = 0;
        Chain() = default;
        Chain(const Chain&) = delete;
        Chain& operator=(const Chain&) = delete;
        ~Chain() { detail::release_output_chunks(head); }
    };

    // Calls `visit` (returning false to stop) for each chunk; false when
    // stopped. Reads only this copy's bytes, and never a chunk's link
    // beyond them, which an append to another copy may be setting.
    template <class Visit>
    bool walk(Visit&& visit) const noexcept(noexcept(visit(std::string_view()))) {
        std::size_t left = size_;
        for (const detail::OutputChunk* chunk = left != 0 ? chain_->head : nullptr; chunk != nullptr;) {
            const std::size_t here = left < chunk->capacity ? left : chunk->capacity;
            if (!visit(std::string_view(chunk->bytes(), here))) return false;
            left -= here;
            if (left == 0) break;
            chunk = chunk->next;
        }
        return true;
    }

    std::shared_ptr<Chain> chain_;
    std::size_t size_ = 0;
};

// For test tools' failure messages: the bytes, quoted.
void PrintTo(const CapturedOutput& output, std::ostream* out);

}  // namespace ryn::runner
