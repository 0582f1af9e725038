/*
 * Parses each text twice, once with a leading plus accepted and once with it refused, and compares
 * both results with the value or error in its row. Together the rows fix which error wins: empty
 * text first, then a bad character at any position, then a value out of range. A separate test
 * pins the message of each error.
 */
#include "runner/text/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <string>

namespace ryn::runner {
namespace {

using Result = std::expected<std::uint64_t, DecimalError>;

TEST(ParseDecimal, ReadsUnsignedNumbersWithOrWithoutALeadingPlus) {
    // The limit applies to the value and not to the number of digits: max with a zero in front
    // still parses, while max + 1, ending in 6, is TooLarge.
    constexpr std::uint64_t max = UINT64_MAX;
    const auto invalid = std::unexpected(DecimalError::InvalidDigit);
    // Kept for text with no characters at all. A lone "+" has a character but no digit, so it is
    // InvalidDigit in both columns.
    const auto empty = std::unexpected(DecimalError::Empty);
    const auto large = std::unexpected(DecimalError::TooLarge);
    struct Row {
        // A std::string, because the row "1\0" must keep its NUL as a second byte; a C string
        // would end after the 1 and parse as a number.
        std::string text;
        Result with_plus;     // PlusSign::Accepted
        // A refused plus is a stray character like others, so "+18446744073709551616" is
        // InvalidDigit here but TooLarge in the column above.
        Result without_plus;  // PlusSign::Refused
    } rows[] = {
        {"0", 0, 0},
        {"7", 7, 7},
        {"007", 7, 7},
        {"18446744073709551615", max, max},
        {"018446744073709551615", max, max},
        {"+0", 0, invalid},
        {"+42", 42, invalid},
        {"+18446744073709551615", max, invalid},
        {"", empty, empty},
        {"+", invalid, invalid},
        {"++1", invalid, invalid},
        {"-1", invalid, invalid},
        {"-0", invalid, invalid},
        {" 1", invalid, invalid},
        {"1 ", invalid, invalid},
        {"1+", invalid, invalid},
        {"0x10", invalid, invalid},
        {"1e3", invalid, invalid},
        {"1.0", invalid, invalid},
        {"\xef\xbc\x91", invalid, invalid},  // a full-width digit one
        {std::string("1\0", 2), invalid, invalid},
        {"18446744073709551616", large, large},
        {"99999999999999999999", large, large},
        {"+18446744073709551616", large, invalid},
        // A stray character is found before the range is looked at.
        {"99999999999999999999x", invalid, invalid},
        {"x99999999999999999999", invalid, invalid},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.text));
        EXPECT_EQ(parse_decimal(row.text, PlusSign::Accepted), row.with_plus);
        EXPECT_EQ(parse_decimal(row.text, PlusSign::Refused), row.without_plus);
    }
    EXPECT_EQ(parse_decimal("+5"), Result(5)) << "a plus sign is accepted unless refused";
}

TEST(ParseDecimal, EachErrorHasItsOwnText) {
    EXPECT_EQ(decimal_error_text(DecimalError::Empty), "cannot parse integer from empty string");
    EXPECT_EQ(decimal_error_text(DecimalError::InvalidDigit), "invalid digit found in string");
    EXPECT_EQ(decimal_error_text(DecimalError::TooLarge), "number too large to fit in target type");
}

}  // namespace
}  // namespace ryn::runner
