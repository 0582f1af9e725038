// Reading bytes as UTF-8: the one decoder that validation, lossy display and
// quoting share, so they agree on what counts as a character.
#pragma once

#include <cstddef>
#include <string_view>

namespace ryn::runner {

// Length of the well-formed UTF-8 sequence that starts at `pos`, or 0 when
// none does (a stray continuation byte, an overlong form, a surrogate, a code
// point above U+10FFFF, or a sequence cut short).
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t pos);

// When no sequence starts at `pos`: how many bytes one replacement character
// stands for, the longest prefix of a sequence there (at least 1), so that a
// truncated character costs one replacement and the next byte is read afresh.
std::size_t utf8_invalid_length(std::string_view bytes, std::size_t pos);

bool is_valid_utf8(std::string_view bytes);

// U+FFFD REPLACEMENT CHARACTER in UTF-8: what stands for bytes that are no
// character, or characters a format cannot carry.
inline constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

}  // namespace ryn::runner
