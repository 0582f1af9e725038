// The tile exception table: codes, both names, decoding and message forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "lib.hpp"

namespace {

using ryn::driver::DecodeResult;
using ryn::driver::TileException;

// Holds the code, the name that printing gives, and the second name that architecture_name()
// returns.
struct Row {
    std::uint8_t code;
    std::string_view display;
    std::string_view architecture;
};

// The table as the tile's documentation gives it, written independently of
// the library's own tables.
constexpr Row rows[] = {
    {0, "None", "TEXCPT_NONE"},
    {1, "RetirementBreak", "TEXCPT_RBRK"},
    {2, "PatchedBreak0", "TEXCPT_PBRK0"},
    {3, "PatchedBreak1", "TEXCPT_PBRK1"},
    {4, "BreakOnSync", "TEXCPT_BOS"},
    {5, "FloatingPoint", "TEXCPT_FP"},
    {6, "MemoryConflict", "TEXCPT_CONFLICT"},
    {7, "InvalidExchangeConfiguration", "TEXCPT_EXCONF"},
    {8, "InvalidMemoryAddress", "TEXCPT_INVALID_ADDR"},
    {9, "InvalidOperand", "TEXCPT_INVALID_OP"},
    {10, "InvalidProgramCounter", "TEXCPT_INVALID_PC"},
    {11, "DataBreak", "TEXCPT_DBRK"},
    {12, "InvalidInstruction", "TEXCPT_INVALID_INSTR"},
    {13, "ExchangeError", "TEXCPT_EXERR"},
    {14, "MemoryError", "TEXCPT_MEMERR"},
    {15, "InstructionBreak", "TEXCPT_IBRK"},
};

// Goes through the stream operator, so the same helper checks a TileException, a bare enumerator
// and a whole decode result.
template <class T>
std::string message_form(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

TEST(TileException, EveryCodeDecodesToTheTypeOfItsRow) {
    // Comes first because the loop visits just the rows listed here: a type added to the library
    // without a row would otherwise go unnoticed.
    ASSERT_EQ(std::size(rows), TileException::count);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.display);
        const DecodeResult decoded = TileException::from_code(row.code);
        // Must stop the test on failure, since the lines below dereference the result and that
        // needs a value.
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->code(), row.code);
        EXPECT_EQ(decoded->variant_name(), row.display);
        EXPECT_EQ(decoded->architecture_name(), row.architecture);
        EXPECT_EQ(message_form(*decoded), row.display);
        // A whole result wraps the name, as in "Ok(DataBreak)", whereas the type alone prints
        // "DataBreak".
        EXPECT_EQ(message_form(decoded), "Ok(" + std::string(row.display) + ")");
        // The library's array is indexed by code, so entry 11 must be the type with code 11.
        // Reordering the array would break lookups that rely on this.
        EXPECT_EQ(TileException::in_code_order[row.code], *decoded);
        EXPECT_EQ(TileException::in_code_order[row.code].code(), row.code);
    }
}

TEST(TileException, MembersCarryTheirCodesAndPrintByName) {
    // Holds the bare enumerator rather than a TileException, so the conversion to the class and
    // the printing of the enumerator itself are both exercised.
    struct Member {
        TileException::Value value;
        std::uint8_t code;
        std::string_view display;
    };
    const Member members[] = {
        {TileException::None, 0, "None"},
        {TileException::PatchedBreak0, 2, "PatchedBreak0"},
        {TileException::InvalidExchangeConfiguration, 7, "InvalidExchangeConfiguration"},
        {TileException::InstructionBreak, 15, "InstructionBreak"},
    };
    for (const Member& member : members) {
        SCOPED_TRACE(member.display);
        EXPECT_EQ(TileException(member.value).code(), member.code);
        // Comparing whole results also covers the case where decoding gives an error, with no need
        // to dereference first.
        EXPECT_EQ(TileException::from_code(member.code), DecodeResult(member.value));
        // A bare member must not fall back to printing its number.
        EXPECT_EQ(message_form(member.value), member.display);
    }
}

TEST(TileException, CodesAboveFifteenAreErrorsCarryingTheCode) {
    // The counter is wider than the code on purpose: an 8-bit counter would wrap from 255 to 0 and
    // the loop would not end.
    for (unsigned code = TileException::count; code <= 255; ++code) {
        SCOPED_TRACE(code);
        const DecodeResult decoded = TileException::from_code(static_cast<std::uint8_t>(code));
        // 16, 32, ... must not be masked down to a valid code such as None.
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error(), code);
        // The code must appear as a decimal number, as in "Err(16)". Streaming an 8-bit integer
        // directly would write it as a character instead.
        EXPECT_EQ(message_form(decoded), "Err(" + std::to_string(code) + ")");
    }
}

TEST(TileException, EqualityComparesKindThenCode) {
    // Both sides are full decode results, so one row can set a type against an error.
    struct Case {
        const char* what;
        DecodeResult left;
        DecodeResult right;
        bool equal;
    };
    const Case cases[] = {
        {"same type", TileException::PatchedBreak0, TileException::PatchedBreak0, true},
        {"neighbouring types", TileException::PatchedBreak0, TileException::PatchedBreak1, false},
        {"same error", std::unexpected(std::uint8_t{16}), std::unexpected(std::uint8_t{16}), true},
        {"different errors", std::unexpected(std::uint8_t{16}), std::unexpected(std::uint8_t{255}), false},
        // Same number on both sides, but one is a type and one an error.
        {"type against error", TileException::None, std::unexpected(std::uint8_t{0}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.left == c.right, c.equal);
        // The swapped comparison checks that equality is symmetric, above all for the row that
        // mixes a type with an error.
        EXPECT_EQ(c.right == c.left, c.equal);
    }
    // Here the right side is a bare enumerator, which covers comparison without a decode result
    // around either operand.
    EXPECT_TRUE(TileException(TileException::DataBreak) == TileException::DataBreak);
    EXPECT_FALSE(TileException(TileException::DataBreak) == TileException::MemoryError);
}

TEST(TileException, MessageFormsOfAFailedComparison) {
    struct Case {
        DecodeResult result;
        std::string_view text;
    };
    // Covers both sides of the valid limit: 0 is a real type and prints "Ok(None)", while 16 is
    // the first code that gives an error and 255 the last.
    const Case cases[] = {
        {TileException::from_code(2), "Ok(PatchedBreak0)"}, {TileException::from_code(3), "Ok(PatchedBreak1)"},
        {TileException::from_code(0), "Ok(None)"},          {TileException::from_code(16), "Err(16)"},
        {TileException::from_code(255), "Err(255)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(message_form(c.result), c.text);
    }
}

TEST(TileException, NameLengthExtremes) {
    const auto& all = TileException::in_code_order;
    // Orders by length, not alphabetically, so the searches below find the longest and shortest
    // names.
    const auto by_display = [](TileException a, TileException b) {
        return a.variant_name().size() < b.variant_name().size();
    };
    const auto by_architecture = [](TileException a, TileException b) {
        return a.architecture_name().size() < b.architecture_name().size();
    };

    // The search returns an iterator, and dereferencing it is valid because the table is not
    // empty. No other display name has 28 characters, so a tie cannot change the result.
    const TileException longest_display = *std::ranges::max_element(all, by_display);
    EXPECT_EQ(longest_display, TileException::InvalidExchangeConfiguration);
    EXPECT_EQ(longest_display.variant_name().size(), 28u);

    const TileException longest_architecture = *std::ranges::max_element(all, by_architecture);
    EXPECT_EQ(longest_architecture, TileException::InvalidInstruction);
    EXPECT_EQ(longest_architecture.architecture_name(), "TEXCPT_INVALID_INSTR");
    EXPECT_EQ(longest_architecture.architecture_name().size(), 20u);

    const TileException shortest_architecture = *std::ranges::min_element(all, by_architecture);
    EXPECT_EQ(shortest_architecture, TileException::FloatingPoint);
    EXPECT_EQ(shortest_architecture.architecture_name(), "TEXCPT_FP");
}

}  // namespace
