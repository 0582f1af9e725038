// Texts shown between double quotation marks inside messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ryn::runner {

// Both styles write \" and \\ for the quotation mark and the backslash, and
// \n, \r, \t and \0 for line feed, carriage return, tab and NUL. They differ
// in the other control bytes and in bytes above 0x7F.
enum class QuoteStyle : std::uint8_t {
    // For messages that must stay valid UTF-8 whatever the text holds: the
    // verdict messages of expected failures and the error for an argument
    // that is not valid Unicode. Other ASCII control bytes and DEL become
    // \u{XX} (lower-case hexadecimal, no leading zeros); each byte that is no
    // part of a well-formed UTF-8 character becomes \xNN (upper-case);
    // characters pass unchanged.
    Text,
    // For the texts inside the values that assertion messages print (the
    // fallback printer of assertions.hpp), which are bytes, not necessarily
    // text: other ASCII control bytes and DEL become \xNN (upper-case), and
    // every byte above 0x7F passes unchanged, so the text of a value reads
    // as its own bytes would.
    Bytes,
};

// `text` between double quotation marks, escaped by `style`. On "a\x01\xff"
// `Text` gives "a\u{1}\xFF" and `Bytes` gives "a\x01" and the raw 0xFF byte.
std::string quoted_text(std::string_view text, QuoteStyle style);

}  // namespace ryn::runner
