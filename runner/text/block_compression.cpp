#include "runner/text/block_compression.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace ryn::runner {

namespace {

constexpr std::size_t min_match = 4;
constexpr unsigned table_bits = 12;
static_assert(sizeof(CompressionTable::slots) / sizeof(CompressionTable::slots[0]) == std::size_t{1} << table_bits);
// Below this many bytes a block is literals only: a match would not pay
// for its token and offset.
constexpr std::size_t least_worth_searching = 12;
// An extension has at most this many bytes: 21 bits, more than a block.
constexpr int max_extension_bytes = 3;
// After every this many positions in a row that match nothing, the scan
// steps one byte further between probes.
constexpr unsigned misses_per_step = 32;

std::uint32_t load32(const char* at) noexcept {
    std::uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

std::uint64_t load64(const char* at) noexcept {
    std::uint64_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

unsigned slot_of(std::uint32_t four_bytes) noexcept { return (four_bytes * 2654435761u) >> (32 - table_bits); }

// How many bytes from `ahead` on equal those from `behind` on (behind <
// ahead), reading no further than `end`.
std::size_t common_length(const char* behind, const char* ahead, const char* end) noexcept {
    const char* const start = ahead;
    while (end - ahead >= 8) {
        if (const std::uint64_t differ = load64(behind) ^ load64(ahead); differ != 0) {
            const int bits = std::endian::native == std::endian::little ? std::countr_zero(differ)
                                                                        : std::countl_zero(differ);
            return static_cast<std::size_t>(ahead - start) + static_cast<std::size_t>(bits / 8);
        }
        behind += 8;
        ahead += 8;
    }
    while (ahead < end && *behind == *ahead) {
        ++behind;
        ++ahead;
    }
    return static_cast<std::size_t>(ahead - start);
}

class Writer {
public:
    Writer(std::span<char> output) noexcept : at_(output.data()), end_(output.data() + output.size()) {}

    std::size_t room() const noexcept { return static_cast<std::size_t>(end_ - at_); }
    char* at() const noexcept { return at_; }

    // One sequence; false (nothing useful written) when it does not fit.
    // A match length of 0 makes it the last sequence, literals only.
    bool sequence(const char* literals, std::size_t literal_count, std::size_t offset,
                  std::size_t match_length) noexcept {
        const std::size_t worst = 1 + max_extension_bytes + literal_count +
                                  (match_length != 0 ? 2 + max_extension_bytes : 0);
        if (room() < worst) {
            // The exact size, for the last few bytes of a tight output.
            std::size_t exact = 1 + extension_size(literal_count, 15) + literal_count;
            if (match_length != 0) exact += 2 + extension_size(match_length - min_match, 15);
            if (room() < exact) return false;
        }
        const std::size_t match_code = match_length != 0 ? match_length - min_match : 0;
        *at_++ = static_cast<char>((std::min<std::size_t>(literal_count, 15) << 4) |
                                   std::min<std::size_t>(match_code, 15));
        extension(literal_count, 15);
        std::memcpy(at_, literals, literal_count);
        at_ += literal_count;
        if (match_length == 0) return true;
        *at_++ = static_cast<char>(offset & 0xff);
        *at_++ = static_cast<char>(offset >> 8);
        extension(match_code, 15);
        return true;
    }

private:
    static std::size_t extension_size(std::size_t value, std::size_t in_token) noexcept {
        if (value < in_token) return 0;
        std::size_t rest = value - in_token;
        std::size_t bytes = 1;
        for (; rest >= 128; rest >>= 7) ++bytes;
        return bytes;
    }

    void extension(std::size_t value, std::size_t in_token) noexcept {
        if (value < in_token) return;
        std::size_t rest = value - in_token;
        for (; rest >= 128; rest >>= 7) *at_++ = static_cast<char>((rest & 127) | 128);
        *at_++ = static_cast<char>(rest);
    }

    char* at_;
    char* end_;
};

// Reads an extension and adds it to `value`; false when it runs past the
// input or is longer than any the compressor writes.
bool read_extension(const unsigned char*& at, const unsigned char* end, std::size_t& value) noexcept {
    std::size_t extra = 0;
    for (int i = 0; i < max_extension_bytes; ++i) {
        if (at == end) return false;
        const unsigned byte = *at++;
        extra |= std::size_t{byte & 127} << (7 * i);
        if ((byte & 128) == 0) {
            value += extra;
            return true;
        }
    }
    return false;
}

}  // namespace

std::size_t compress_block(std::string_view input, std::span<char> output, CompressionTable& table) noexcept {
    if (input.size() > max_compression_block) return 0;
    Writer out(output);
    const char* const begin = input.data();
    const char* const end = begin + input.size();
    const char* anchor = begin;
    if (input.size() >= least_worth_searching) {
        std::memset(table.slots, 0, sizeof table.slots);
        const char* at = begin;
        unsigned misses = 0;
        while (end - at >= static_cast<std::ptrdiff_t>(min_match)) {
            const std::uint32_t four = load32(at);
            std::uint16_t& slot = table.slots[slot_of(four)];
            const char* candidate = begin + slot;
            slot = static_cast<std::uint16_t>(at - begin);
            if (candidate >= at || load32(candidate) != four) {
                // Nothing repeats here: probe ever more sparsely, so that
                // bytes that never repeat cost a fraction of a scan.
                ++misses;
                at += 1 + misses / misses_per_step;
                continue;
            }
            // Found: the match may start earlier than the probe that saw it.
            while (at > anchor && candidate > begin && at[-1] == candidate[-1]) {
                --at;
                --candidate;
            }
            const std::size_t length = min_match + common_length(candidate + min_match, at + min_match, end);
            if (!out.sequence(anchor, static_cast<std::size_t>(at - anchor), static_cast<std::size_t>(at - candidate),
                              length))
                return 0;
            at += length;
            anchor = at;
            misses = 0;
            // A line that repeats is found again right where the match ended.
            if (end - at >= static_cast<std::ptrdiff_t>(min_match) && at - begin >= 2)
                table.slots[slot_of(load32(at - 2))] = static_cast<std::uint16_t>(at - 2 - begin);
        }
    }
    if (!out.sequence(anchor, static_cast<std::size_t>(end - anchor), 0, 0)) return 0;
    return static_cast<std::size_t>(out.at() - output.data());
}

bool decompress_block(std::string_view input, std::span<char> output) noexcept {
    const auto* in = reinterpret_cast<const unsigned char*>(input.data());
    const unsigned char* const in_end = in + input.size();
    char* out = output.data();
    char* const out_begin = out;
    char* const out_end = out + output.size();
    while (true) {
        if (in == in_end) return false;
        const unsigned token = *in++;
        std::size_t literals = token >> 4;
        if (literals == 15 && !read_extension(in, in_end, literals)) return false;
        if (literals > static_cast<std::size_t>(in_end - in) || literals > static_cast<std::size_t>(out_end - out))
            return false;
        if (literals != 0) std::memcpy(out, in, literals);
        out += literals;
        in += literals;
        if (in == in_end) return (token & 15) == 0 && out == out_end;
        if (in_end - in < 2) return false;
        const std::size_t offset = std::size_t{in[0]} | std::size_t{in[1]} << 8;
        in += 2;
        std::size_t length = (token & 15) + min_match;
        if ((token & 15) == 15 && !read_extension(in, in_end, length)) return false;
        if (offset == 0 || offset > static_cast<std::size_t>(out - out_begin)) return false;
        if (length > static_cast<std::size_t>(out_end - out)) return false;
        // Copied in pieces that never overlap: the first is `offset` bytes,
        // each later one as long as all copied so far, so a match that
        // repeats a short line over a whole block takes a few copies.
        const char* from = out - offset;
        while (length != 0) {
            const std::size_t piece = std::min(length, static_cast<std::size_t>(out - from));
            std::memcpy(out, from, piece);
            out += piece;
            length -= piece;
        }
    }
}

}  // namespace ryn::runner
