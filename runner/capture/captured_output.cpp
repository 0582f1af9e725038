#include "runner/capture/captured_output.hpp"

#include <algorithm>
#include <cstring>
#include <ostream>

#include "runner/text/io.hpp"

namespace ryn::runner {

namespace {

// The first chunk is small (most tests print little or nothing, and a run
// may keep 100,000 outputs); each later one is as large as the output so
// far, so an output of n bytes has about log2(n) chunks, up to chunks of
// this size, from where the count grows linearly and each chunk's unused
// end stays small next to what is kept.
constexpr std::size_t first_chunk = 256 - sizeof(detail::OutputChunk);
// With its header, exactly two huge pages: no slab is left with an end
// that nothing fills.
constexpr std::size_t largest_chunk = (std::size_t{4} << 20) - sizeof(detail::OutputChunk);

}  // namespace

CapturedOutput::CapturedOutput(std::string_view bytes) { append(bytes); }

void CapturedOutput::append(std::string_view bytes) {
    if (bytes.empty()) return;
    if (!chain_) {
        chain_ = std::make_shared<Chain>();
    } else if (chain_->size != size_) {
        // Another copy appended since this one was made: this one goes on
        // with chunks of its own.
        CapturedOutput own;
        for_each_chunk([&](std::string_view piece) { own.append(piece); });
        *this = std::move(own);
        if (!chain_) chain_ = std::make_shared<Chain>();
    }
    Chain& chain = *chain_;
    while (!bytes.empty()) {
        if (chain.tail != nullptr && chain.tail_used < chain.tail->capacity) {
            const std::size_t here = std::min(bytes.size(), chain.tail->capacity - chain.tail_used);
            std::memcpy(chain.tail->bytes() + chain.tail_used, bytes.data(), here);
            chain.tail_used += here;
            chain.size += here;
            size_ += here;
            bytes.remove_prefix(here);
            continue;
        }
        const std::size_t wanted = std::clamp(std::max(chain.size, bytes.size()), first_chunk, largest_chunk);
        detail::OutputChunk* chunk = detail::allocate_output_chunk(wanted / 2, wanted);
        // Linked only once whole: a reader of a crashing process may follow
        // the link at any moment.
        if (chain.tail != nullptr) {
            chain.tail->next = chunk;
        } else {
            chain.head = chunk;
        }
        chain.tail = chunk;
        chain.tail_used = 0;
    }
}

std::string CapturedOutput::to_string() const {
    std::string text;
    text.reserve(size_);
    for_each_chunk([&](std::string_view piece) { text.append(piece); });
    return text;
}

void CapturedOutput::keep_last(std::size_t count) {
    if (count >= size_) return;
    std::size_t skip = size_ - count;
    CapturedOutput kept;
    for_each_chunk([&](std::string_view piece) {
        const std::size_t skipped = std::min(skip, piece.size());
        skip -= skipped;
        kept.append(piece.substr(skipped));
    });
    *this = std::move(kept);
}

void CapturedOutput::trim() noexcept {
    if (!chain_ || chain_->size != size_ || chain_->tail == nullptr) return;
    detail::trim_output_chunk(chain_->tail, chain_->tail_used);
}

void CapturedOutput::write_to_ignoring_errors(int fd) const noexcept {
    walk([fd](std::string_view piece) noexcept {
        (void)write_all(fd, piece);
        return true;
    });
}

bool operator==(const CapturedOutput& left, const CapturedOutput& right) {
    if (left.size_ != right.size_) return false;
    // Both walked at once, piece against piece, where the chunks differ.
    std::string_view rest;
    const detail::OutputChunk* chunk = nullptr;
    std::size_t left_to_read = right.size_;
    bool first = true;
    auto next_right = [&]() {
        chunk = first ? right.chain_->head : chunk->next;
        first = false;
        const std::size_t here = std::min(left_to_read, chunk->capacity);
        left_to_read -= here;
        return std::string_view(chunk->bytes(), here);
    };
    return left.walk([&](std::string_view piece) {
        while (!piece.empty()) {
            if (rest.empty()) rest = next_right();
            const std::size_t here = std::min(piece.size(), rest.size());
            if (piece.substr(0, here) != rest.substr(0, here)) return false;
            piece.remove_prefix(here);
            rest.remove_prefix(here);
        }
        return true;
    });
}

void PrintTo(const CapturedOutput& output, std::ostream* out) {
    *out << '"';
    output.for_each_chunk([&](std::string_view piece) {
        for (const char c : piece) {
            switch (c) {
            case '\n': *out << "\\n"; break;
            case '\t': *out << "\\t"; break;
            case '"': *out << "\\\""; break;
            case '\\': *out << "\\\\"; break;
            default: *out << c;
            }
        }
    });
    *out << '"';
}

}  // namespace ryn::runner
