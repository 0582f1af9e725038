#include "runner/capture/captured_output.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ostream>
#include <sys/mman.h>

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

// Every record starts with a head of two 32-bit numbers: how many bytes
// follow in the record, and how many a block decompresses to (0 for bytes
// as printed, whose record may go on in the next chunks). A head never
// spans chunks, nor does a block; a chunk that the next record does not fit
// into ends with a head that says so (when there is room for one), and the
// rest of it is not used.
constexpr std::size_t record_head = 8;
constexpr std::uint32_t rest_unused = 0xffffffff;
constexpr std::size_t longest_run = rest_unused - 1;

void write_head(char* at, std::uint32_t length, std::uint32_t block) noexcept {
    std::memcpy(at, &length, sizeof length);
    std::memcpy(at + sizeof length, &block, sizeof block);
}

std::uint32_t run_length(const char* head) noexcept {
    std::uint32_t length;
    std::memcpy(&length, head, sizeof length);
    return length;
}

// Where process endings decompress blocks: one ending at a time, at most a
// few (a crash while another thread's dump runs); those map a buffer of
// their own.
alignas(64) char ending_scratch_[CapturedOutput::block_size];
std::atomic<bool> ending_scratch_taken_{false};

}  // namespace

CapturedOutput::Records::Records(const CapturedOutput& output) noexcept {
    if (output.stored_ == 0) return;
    chunk_ = output.chain_->head;
    left_ = output.stored_;
    here_ = std::min(chunk_->capacity, left_);
}

bool CapturedOutput::Records::next(Record& record) noexcept {
    while (chunk_ != nullptr) {
        if (at_ == here_) {
            left_ -= here_;
            if (left_ == 0) {
                chunk_ = nullptr;
                break;
            }
            chunk_ = chunk_->next;
            at_ = 0;
            here_ = std::min(chunk_->capacity, left_);
            continue;
        }
        const char* bytes = chunk_->bytes();
        if (run_left_ != 0) {
            const std::size_t n = std::min(run_left_, here_ - at_);
            record = {std::string_view(bytes + at_, n), 0};
            at_ += n;
            run_left_ -= n;
            return true;
        }
        if (here_ - at_ < record_head) {
            at_ = here_;
            continue;
        }
        std::uint32_t length;
        std::uint32_t block;
        std::memcpy(&length, bytes + at_, sizeof length);
        std::memcpy(&block, bytes + at_ + sizeof length, sizeof block);
        if (length == rest_unused) {
            at_ = here_;
            continue;
        }
        at_ += record_head;
        if (block == 0) {
            run_left_ = length;
            continue;
        }
        const std::size_t n = std::min<std::size_t>(length, here_ - at_);
        record = {std::string_view(bytes + at_, n), block};
        at_ += n;
        return true;
    }
    return false;
}

CapturedOutput::Reader::Reader(const CapturedOutput& output, char* scratch) : records_(output), scratch_(scratch) {
    if (scratch_ == nullptr && output.chain_ && output.chain_->has_blocks) {
        own_scratch_.reset(new char[block_size]);
        scratch_ = own_scratch_.get();
    }
}

bool CapturedOutput::Reader::next(std::string_view& piece) noexcept {
    Record record;
    while (records_.next(record)) {
        if (record.block_size == 0) {
            if (record.stored.empty()) continue;
            piece = record.stored;
            return true;
        }
        // A block that does not decompress was never written by this
        // program: nothing of it can be shown.
        if (scratch_ == nullptr || record.block_size > block_size ||
            !decompress_block(record.stored, std::span<char>(scratch_, record.block_size)))
            continue;
        piece = std::string_view(scratch_, record.block_size);
        return true;
    }
    return false;
}

CapturedOutput::CapturedOutput(std::string_view bytes) { append(bytes); }

void CapturedOutput::prepare_to_append() {
    if (!chain_) {
        chain_ = std::make_shared<Chain>();
        return;
    }
    if (chain_->stored == stored_) return;
    // Another copy appended since this one was made: this one goes on with
    // chunks of its own, its records copied as they are.
    CapturedOutput own;
    own.chain_ = std::make_shared<Chain>();
    Records records(*this);
    Record record;
    while (records.next(record)) {
        if (record.block_size != 0) {
            own.append_compressed(record.stored, record.block_size);
        } else if (!record.stored.empty()) {
            own.append_run(record.stored);
        }
    }
    *this = std::move(own);
}

void CapturedOutput::make_room(std::size_t bytes) {
    Chain& chain = *chain_;
    if (chain.tail != nullptr && chain.tail->capacity - chain.tail_used >= bytes) return;
    const std::size_t wanted = std::clamp(std::max(chain.stored, bytes), first_chunk, largest_chunk);
    detail::OutputChunk* chunk = detail::allocate_output_chunk(std::max(wanted / 2, bytes), std::max(wanted, bytes));
    // Linked only once whole: a reader of a crashing process may follow
    // the link at any moment.
    if (chain.tail != nullptr) {
        const std::size_t rest = chain.tail->capacity - chain.tail_used;
        if (rest >= record_head) write_head(chain.tail->bytes() + chain.tail_used, rest_unused, 0);
        chain.stored += rest;
        chain.tail->next = chunk;
    } else {
        chain.head = chunk;
    }
    chain.tail = chunk;
    chain.tail_used = 0;
    sync_from_chain();
}

void CapturedOutput::append_run(std::string_view bytes) {
    Chain& chain = *chain_;
    while (!bytes.empty()) {
        if (chain.open_run == nullptr || run_length(chain.open_run) == longest_run) {
            make_room(record_head + 1);
            chain.open_run = chain.tail->bytes() + chain.tail_used;
            write_head(chain.open_run, 0, 0);
            chain.tail_used += record_head;
            chain.stored += record_head;
            sync_from_chain();
        }
        // A run goes on in the next chunk once this one is full.
        if (chain.tail_used == chain.tail->capacity) make_room(std::min(bytes.size(), first_chunk));
        const std::uint32_t length = run_length(chain.open_run);
        const std::size_t here = std::min({bytes.size(), chain.tail->capacity - chain.tail_used, longest_run - length});
        std::memcpy(chain.tail->bytes() + chain.tail_used, bytes.data(), here);
        write_head(chain.open_run, static_cast<std::uint32_t>(length + here), 0);
        chain.tail_used += here;
        chain.stored += here;
        chain.size += here;
        sync_from_chain();
        bytes.remove_prefix(here);
    }
}

void CapturedOutput::append_compressed(std::string_view compressed, std::size_t block_size) {
    make_room(record_head + compressed.size());
    Chain& chain = *chain_;
    char* at = chain.tail->bytes() + chain.tail_used;
    write_head(at, static_cast<std::uint32_t>(compressed.size()), static_cast<std::uint32_t>(block_size));
    std::memcpy(at + record_head, compressed.data(), compressed.size());
    chain.tail_used += record_head + compressed.size();
    chain.stored += record_head + compressed.size();
    chain.size += block_size;
    chain.open_run = nullptr;
    chain.has_blocks = true;
    sync_from_chain();
}

void CapturedOutput::append(std::string_view bytes) {
    if (bytes.empty()) return;
    prepare_to_append();
    append_run(bytes);
}

void CapturedOutput::append_block(std::string_view bytes, detail::BlockScratch& scratch) {
    if (bytes.empty()) return;
    prepare_to_append();
    // Kept compressed only when that saves an eighth at least: reading a
    // block back costs a decompression, which a few percent do not pay for.
    const std::size_t limit = bytes.size() - bytes.size() / 8;
    const std::size_t compressed = bytes.size() <= block_size
                                       ? compress_block(bytes, std::span<char>(scratch.compressed, limit),
                                                        scratch.table)
                                       : 0;
    if (compressed != 0) {
        append_compressed(std::string_view(scratch.compressed, compressed), bytes.size());
    } else {
        append_run(bytes);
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
    std::unique_ptr<char[]> scratch;
    Records records(*this);
    Record record;
    while (records.next(record)) {
        const std::size_t size = record.block_size != 0 ? record.block_size : record.stored.size();
        if (skip >= size) {
            skip -= size;
            continue;
        }
        if (record.block_size == 0) {
            kept.append(record.stored.substr(skip));
        } else if (skip == 0) {
            // A whole block stays as it is, compressed.
            kept.prepare_to_append();
            kept.append_compressed(record.stored, record.block_size);
        } else {
            if (!scratch) scratch.reset(new char[block_size]);
            if (record.block_size <= block_size &&
                decompress_block(record.stored, std::span<char>(scratch.get(), record.block_size)))
                kept.append(std::string_view(scratch.get() + skip, record.block_size - skip));
        }
        skip = 0;
    }
    *this = std::move(kept);
}

void CapturedOutput::trim() noexcept {
    if (!chain_ || chain_->stored != stored_ || chain_->tail == nullptr) return;
    detail::trim_output_chunk(chain_->tail, chain_->tail_used);
}

void CapturedOutput::write_to_ignoring_errors(int fd) const noexcept {
    char* scratch = nullptr;
    bool shared_scratch = false;
    if (chain_ && chain_->has_blocks) {
        if (!ending_scratch_taken_.exchange(true, std::memory_order_acquire)) {
            scratch = ending_scratch_;
            shared_scratch = true;
        } else if (void* mapped = ::mmap(nullptr, block_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1,
                                         0);
                   mapped != MAP_FAILED) {
            scratch = static_cast<char*>(mapped);
        }
    }
    Records records(*this);
    Record record;
    while (records.next(record)) {
        if (record.block_size == 0) {
            (void)write_all(fd, record.stored);
        } else if (scratch != nullptr && record.block_size <= block_size &&
                   decompress_block(record.stored, std::span<char>(scratch, record.block_size))) {
            (void)write_all(fd, std::string_view(scratch, record.block_size));
        }
    }
    if (shared_scratch) {
        ending_scratch_taken_.store(false, std::memory_order_release);
    } else if (scratch != nullptr) {
        ::munmap(scratch, block_size);
    }
}

bool operator==(const CapturedOutput& left, const CapturedOutput& right) {
    if (left.size_ != right.size_) return false;
    // Both read at once, piece against piece, where the pieces differ.
    CapturedOutput::Reader left_reader(left, nullptr);
    CapturedOutput::Reader right_reader(right, nullptr);
    std::string_view left_piece;
    std::string_view right_piece;
    while (true) {
        if (left_piece.empty() && !left_reader.next(left_piece))
            return right_piece.empty() && !right_reader.next(right_piece);
        if (right_piece.empty() && !right_reader.next(right_piece)) return false;
        const std::size_t here = std::min(left_piece.size(), right_piece.size());
        if (left_piece.substr(0, here) != right_piece.substr(0, here)) return false;
        left_piece.remove_prefix(here);
        right_piece.remove_prefix(here);
    }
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
