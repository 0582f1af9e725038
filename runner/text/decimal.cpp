/*
 * Parses unsigned decimal text in two passes, first the characters and then the range, and
 * supplies the wording for each failure.
 */
#include "runner/text/decimal.hpp"

#include <algorithm>
#include <limits>

namespace ryn::runner {

std::expected<std::uint64_t, DecimalError> parse_decimal(std::string_view text, PlusSign plus) {
    if (text.empty()) return std::unexpected(DecimalError::Empty);
    std::string_view digits = text;
    if (plus == PlusSign::Accepted && digits.front() == '+') digits.remove_prefix(1);
    // all_of holds for an empty range, so a lone "+" needs the separate empty test.
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
        return std::unexpected(DecimalError::InvalidDigit);
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (char c : digits) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, because unsigned overflow would wrap silently. With value at
        // 1844674407370955161, digit 5 still fits and gives the maximum; digit 6 lowers the bound
        // to 1844674407370955160 and is refused.
        if (value > (max - digit) / 10) return std::unexpected(DecimalError::TooLarge);
        value = value * 10 + digit;
    }
    return value;
}

std::string_view decimal_error_text(DecimalError error) {
    switch (error) {
    case DecimalError::Empty: return "cannot parse integer from empty string";
    case DecimalError::InvalidDigit: return "invalid digit found in string";
    case DecimalError::TooLarge: break;
    }
    return "number too large to fit in target type";
}

}  // namespace ryn::runner
