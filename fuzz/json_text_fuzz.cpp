// escape_json_text: the result, between quotation marks, is one JSON string
// that a strict reader accepts and decodes back to the text it came from.
//
// Reports escape text that is already valid UTF-8 (captured output is decoded
// with replacement characters first), so the input is decoded the same way.
// The strict reader follows the JSON grammar: no raw control byte, only the
// defined escapes, \u with four hexadecimal digits and surrogates in pairs,
// and well-formed UTF-8 everywhere else. The raw bytes are escaped as well, to
// show that the escaping copies every byte it does not have to escape.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "runner/execution/run_options.hpp"
#include "runner/report/machine_text.hpp"
#include "runner/report/report.hpp"
#include "runner/report/text.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "json_text_fuzz: %s\n", what);
    std::abort();
}

std::optional<unsigned> hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
        const char c = text[k];
        value <<= 4;
        if (c >= '0' && c <= '9') {
            value |= static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            value |= static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            value |= static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
    }
    return value;
}

void append_utf8(std::string& out, unsigned code_point) {
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

// Reads one JSON string that must span all of `json`; nothing when it is not
// one. With `strict_utf8` unset, bytes from 0x80 up are taken as they are, so
// that raw (undecoded) bytes can be checked too.
std::optional<std::string> read_json_string(std::string_view json, bool strict_utf8) {
    if (json.size() < 2 || json.front() != '"' || json.back() != '"') return std::nullopt;
    if (strict_utf8 && !ryn::runner::is_valid_utf8(json)) return std::nullopt;
    std::string out;
    std::size_t i = 1;
    const std::size_t end = json.size() - 1;
    while (i < end) {
        const auto c = static_cast<unsigned char>(json[i]);
        if (c == '"') return std::nullopt;  // the string ended before the last byte
        if (c < 0x20) return std::nullopt;
        if (c != '\\') {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        if (i + 1 >= end) return std::nullopt;
        const char e = json[i + 1];
        i += 2;
        switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
            std::optional<unsigned> unit = hex4(json.substr(0, end), i);
            if (!unit) return std::nullopt;
            i += 4;
            unsigned code_point = *unit;
            if (code_point >= 0xDC00 && code_point <= 0xDFFF) return std::nullopt;
            if (code_point >= 0xD800 && code_point <= 0xDBFF) {
                if (json.substr(i, 2) != "\\u") return std::nullopt;
                std::optional<unsigned> low = hex4(json.substr(0, end), i + 2);
                if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
                i += 6;
                code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*low - 0xDC00);
            }
            append_utf8(out, code_point);
            break;
        }
        default: return std::nullopt;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(bytes), size);

    const std::string text = ryn::runner::text::lossy_utf8(raw);
    const std::string escaped = ryn::runner::escape_json_text(text);
    std::optional<std::string> decoded = read_json_string("\"" + escaped + "\"", true);
    if (!decoded) fail("the escaped text, quoted, is not a JSON string");
    if (*decoded != text) fail("the JSON string does not decode to the text");
    // JSON itself would take DEL raw; the escaping promises it never stays so.
    if (escaped.find('\x7f') != std::string::npos) fail("DEL left unescaped");

    const std::string escaped_raw = ryn::runner::escape_json_text(raw);
    std::optional<std::string> decoded_raw = read_json_string("\"" + escaped_raw + "\"", false);
    if (!decoded_raw || *decoded_raw != raw) fail("raw bytes do not come back unchanged");
    return 0;
}
