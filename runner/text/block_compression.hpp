// A small LZ-style compressor for blocks of up to 64 KiB, made for what
// tests print: log lines that repeat, whole or in part, compress to a few
// bytes each and fast; bytes that do not repeat are found out after a
// quick, thinning scan, and the caller keeps them as they are.
//
// The format, one block on its own (nothing refers outside it): a list of
// sequences, each a token byte, literals, and a match that copies earlier
// bytes of the block.
//   token        high 4 bits: literal count, 15 meaning 15 + an extension;
//                low 4 bits: match length - 4, 15 meaning 19 + an extension
//   extension    7 bits per byte, least significant first, the top bit
//                set on every byte but the last (at most 3 bytes)
//   literals     that many bytes, copied as they are
//   match        2 bytes little-endian: how far back the match starts
//                (1 .. bytes decoded so far), then the length's extension
// The last sequence is literals only: the block ends right after them
// (its token's low bits are 0). A block that is literals only is a single
// such sequence.
//
// Threading: no state of its own; the table belongs to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ryn::runner {

// The largest block compress_block takes: match offsets are 16 bits.
inline constexpr std::size_t max_compression_block = std::size_t{64} << 10;

// Where compress_block remembers the positions of 4-byte groups it saw.
// Large-ish (8 KiB): the caller keeps one warm, one per compressing thread
// at a time.
struct CompressionTable {
    std::uint16_t slots[std::size_t{1} << 12];
};

// Compresses `input` (at most max_compression_block bytes) into `output`.
// Returns the compressed size, or 0 when the result would not be at most
// `output.size()` bytes (incompressible bytes stop early, after a scan
// that probes ever fewer positions while nothing repeats).
std::size_t compress_block(std::string_view input, std::span<char> output, CompressionTable& table) noexcept;

// Decompresses `input` into `output`, which must come out exactly filled.
// False for bytes that are not such a block (never a read outside
// `input` nor a write outside `output`, whatever the bytes).
// Allocates nothing and takes no lock: safe in a signal handler.
bool decompress_block(std::string_view input, std::span<char> output) noexcept;

}  // namespace ryn::runner
