#include "runner/text/quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ryn::runner {
namespace {

TEST(QuotedText, EscapesQuotesBackslashesAndControlBytesInEitherStyle) {
    struct Row {
        std::string text;
        std::string as_text;   // QuoteStyle::Text
        std::string as_bytes;  // QuoteStyle::Bytes
    } rows[] = {
        {"", "\"\"", "\"\""},
        {"plain", "\"plain\"", "\"plain\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\"", "\"back\\\\slash\""},
        {"a\nb\rc\td", "\"a\\nb\\rc\\td\"", "\"a\\nb\\rc\\td\""},
        {std::string("nul\0byte", 8), "\"nul\\0byte\"", "\"nul\\0byte\""},
        {"\x1b[0m", "\"\\u{1b}[0m\"", "\"\\x1B[0m\""},
        {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\"", "\"\\x01\\x1F\\x7F\""},
        {"caf\xc3\xa9 'single'", "\"caf\xc3\xa9 'single'\"", "\"caf\xc3\xa9 'single'\""},
        // Bytes that are no part of a character: shown by value as text,
        // passed through as bytes.
        {"caf\xE9", "\"caf\\xE9\"", "\"caf\xE9\""},
        {"\xC3", "\"\\xC3\"", "\"\xC3\""},
        {"\xE2\x82x", "\"\\xE2\\x82x\"", "\"\xE2\x82x\""},
        {"\xED\xA0\x80", "\"\\xED\\xA0\\x80\"", "\"\xED\xA0\x80\""},
        {"a\x01\xff", "\"a\\u{1}\\xFF\"", "\"a\\x01\xff\""},
        // A broken sequence before a quotation mark does not swallow it.
        {"\xE2\"", "\"\\xE2\\\"\"", "\"\xE2\\\"\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.text));
        EXPECT_EQ(quoted_text(row.text, QuoteStyle::Text), row.as_text);
        EXPECT_EQ(quoted_text(row.text, QuoteStyle::Bytes), row.as_bytes);
    }
}

}  // namespace
}  // namespace ryn::runner
