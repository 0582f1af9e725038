/*
 * Builds the quoted form in one pass over the text, with the style deciding how far each step
 * reads. Text goes character by character and escapes ill-formed bytes; Bytes takes single bytes.
 */
#include "runner/text/quote.hpp"

#include <cstdio>

#include "runner/text/utf8.hpp"

namespace ryn::runner {

std::string quoted_text(std::string_view text, QuoteStyle style) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t pos = 0; pos < text.size();) {
        // Bytes fixes the length at 1, so the ill-formed and multi-byte branches are never taken
        // and bytes above 0x7F reach the default case unchanged.
        const std::size_t length = style == QuoteStyle::Text ? utf8_sequence_length(text, pos) : 1;
        const auto byte = static_cast<unsigned char>(text[pos]);
        char escape[8];
        if (length == 0) {
            // A byte that is no part of a character: shown by value, so the
            // message itself stays valid text.
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            out += escape;
            ++pos;
            continue;
        }
        if (length > 1) {
            out.append(text.substr(pos, length));
        } else {
            switch (byte) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    std::snprintf(escape, sizeof escape, style == QuoteStyle::Text ? "\\u{%x}" : "\\x%02X", byte);
                    out += escape;
                } else {
                    out += static_cast<char>(byte);
                }
            }
        }
        pos += length;
    }
    out += '"';
    return out;
}

}  // namespace ryn::runner
