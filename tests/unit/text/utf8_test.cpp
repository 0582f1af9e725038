/*
 * Feeds the same bytes to the validator and to the lossy converter, so that the two must agree on
 * what is broken: valid rows come back unchanged, and invalid ones have U+FFFD in place of the bad
 * bytes.
 */
#include "runner/text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

#include "runner/report/report.hpp"
#include "runner/report/text.hpp"

namespace ryn::runner {
namespace {

constexpr const char* fffd = "\xEF\xBF\xBD";

// A sequence is broken off at the first byte that cannot continue it. E2 82 is a good start of a
// character, so before "z" it gives one replacement; E0 does not allow 80 next, so E0 80 AF gives
// three.
TEST(Utf8, ValidatesAndDecodesWithOneReplacementPerBrokenSequence) {
    struct Row {
        const char* name;
        std::string bytes;
        bool valid;
        std::string lossy;
    };
    // A std::string so that the rows can join it with +, which two C strings do not allow.
    const std::string r = fffd;
    const Row rows[] = {
        {"empty", "", true, ""},
        {"ascii with NUL", std::string("a\0b", 3), true, std::string("a\0b", 3)},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true,
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"lone continuation byte", "a\x80z", false, "a" + r + "z"},
        {"lead bytes that lead nothing", "\xC0\xC1\xF5\xFF", false, r + r + r + r},
        {"truncated three-byte character counts once", "\xE2\x82z", false, r + "z"},
        {"truncated at the end", "ok\xF0\x9F\x98", false, "ok" + r},
        {"overlong two-byte form", "\xE0\x80\xAF", false, r + r + r},
        {"surrogate", "\xED\xA0\x80", false, r + r + r},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false, r + r + r + r},
        {"largest code point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
        {"a new lead byte ends a broken sequence", "\xE2\x82\xC3\xA9", false, r + "\xC3\xA9"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(is_valid_utf8(row.bytes), row.valid);
        EXPECT_EQ(text::lossy_utf8(row.bytes), row.lossy);
    }
}

}  // namespace
}  // namespace ryn::runner
