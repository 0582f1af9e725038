#include "runner/text/utf8.hpp"

#include <cstdint>

namespace ryn::runner {

namespace {

// Sequence length announced by a lead byte (0 for bytes that lead nothing)
// and the range the second byte must lie in, which rules out overlong forms
// (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
struct Lead {
    std::size_t length;
    std::uint8_t low;
    std::uint8_t high;
};

Lead lead_of(std::uint8_t b) {
    if (b < 0x80) return {1, 0x80, 0xBF};
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// How many bytes from `pos` fit the sequence the lead byte announces.
std::size_t matching_prefix(std::string_view bytes, std::size_t pos, const Lead& lead) {
    std::size_t taken = 1;
    while (taken < lead.length && pos + taken < bytes.size()) {
        auto c = static_cast<std::uint8_t>(bytes[pos + taken]);
        std::uint8_t min = taken == 1 ? lead.low : 0x80;
        std::uint8_t max = taken == 1 ? lead.high : 0xBF;
        if (c < min || c > max) break;
        ++taken;
    }
    return taken;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t pos) {
    const Lead lead = lead_of(static_cast<std::uint8_t>(bytes[pos]));
    if (lead.length <= 1) return lead.length;
    return matching_prefix(bytes, pos, lead) == lead.length ? lead.length : 0;
}

std::size_t utf8_invalid_length(std::string_view bytes, std::size_t pos) {
    const Lead lead = lead_of(static_cast<std::uint8_t>(bytes[pos]));
    return lead.length == 0 ? 1 : matching_prefix(bytes, pos, lead);
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        std::size_t length = utf8_sequence_length(bytes, pos);
        if (length == 0) return false;
        pos += length;
    }
    return true;
}

}  // namespace ryn::runner
