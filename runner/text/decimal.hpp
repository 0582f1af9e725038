// Unsigned decimal numbers read from command-line values and settings.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

namespace ryn::runner {

// Why a text is no number.
enum class DecimalError : std::uint8_t {
    Empty,         // the text has no character at all
    InvalidDigit,  // a character other than a digit (a sign alone included)
    TooLarge,      // only digits, but more than 64 bits hold
};

// Whether one leading "+" may stand before the digits. The thread count, the
// shuffle seed, the shard settings and the time limits take one; the stack
// size setting takes digits only.
enum class PlusSign : std::uint8_t { Accepted, Refused };

// The unsigned 64-bit number `text` spells in decimal: at least one digit and
// nothing else but, with `PlusSign::Accepted`, one leading "+". Leading zeros
// are allowed. A stray character makes the text no number at all whatever
// its length, so it is looked for before the range is: "99999999999999999999x"
// is `InvalidDigit`, not `TooLarge`.
[[nodiscard]] std::expected<std::uint64_t, DecimalError> parse_decimal(std::string_view text,
                                                                       PlusSign plus = PlusSign::Accepted);

// The text a command-line error shows after "(error: ": "cannot parse integer
// from empty string", "invalid digit found in string" or "number too large to
// fit in target type".
std::string_view decimal_error_text(DecimalError error);

}  // namespace ryn::runner
