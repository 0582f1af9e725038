#include "runner/report/machine_text.hpp"

#include <charconv>
#include <cstdint>

#include "runner/report/report.hpp"
#include "runner/report/text.hpp"
#include "runner/text/utf8.hpp"

namespace ryn::runner {

namespace {

// Well-formed UTF-8 in, the same text out with every character that XML 1.0
// does not allow replaced by U+FFFD. Test output is full of terminal escape
// sequences; one ESC byte copied through would make the whole document
// unreadable to every XML parser, losing every result in it.
void append_xml_characters(std::string& out, std::string_view utf8) {
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto byte = static_cast<std::uint8_t>(utf8[i]);
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
            out.append(replacement_character);
        } else if (utf8.substr(i, 3) == "\xEF\xBF\xBE" || utf8.substr(i, 3) == "\xEF\xBF\xBF") {
            // U+FFFE and U+FFFF are valid UTF-8 but not XML characters.
            out.append(replacement_character);
            i += 2;
        } else {
            out.push_back(static_cast<char>(byte));
        }
    }
}

std::string xml_characters(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    append_xml_characters(out, utf8);
    return out;
}

// The CDATA form of a text that arrives in pieces (each whole characters),
// the same bytes as one pass over the whole text. Done in one pass rather
// than one replacement after another: removing every "<![CDATA[]]>"
// afterwards would also remove a "<![CDATA[" the test printed itself
// together with the "]]>" in front of its next line feed, losing the printed
// text and turning the reference into literal text.
class CdataWriter {
public:
    explicit CdataWriter(std::string& out) : out_(out) { out_ += "<![CDATA["; }

    void put(std::string_view text) {
        for (const char c : text) {
            if (c == '\n') {
                flush_held();
                // Line feeds leave the sections as references so the
                // document is one line; a run of them shares one close and
                // one reopening, as an empty section between them would
                // carry nothing.
                if (!in_line_feeds_) out_ += "]]>";
                in_line_feeds_ = true;
                out_ += "&#xA;";
                continue;
            }
            if (in_line_feeds_) {
                out_ += "<![CDATA[";
                in_line_feeds_ = false;
            }
            if (c == '>' && brackets_ >= 2) {
                // "]]>" would end the section early: split it across two
                // sections.
                out_ += "]]]]><![CDATA[>";
                brackets_ = 0;
                continue;
            }
            if (c == '?' && angle_) {
                // Split off too, for consumers that scan for processing
                // instructions without parsing CDATA.
                out_ += "<]]><![CDATA[?";
                angle_ = false;
                continue;
            }
            if (c == ']') {
                if (angle_) flush_held();
                // Only the last two brackets can start a "]]>".
                if (brackets_ == 2) out_.push_back(']');
                else
                    ++brackets_;
                continue;
            }
            flush_held();
            if (c == '<') {
                angle_ = true;
                continue;
            }
            out_.push_back(c);
        }
    }

    void finish() {
        flush_held();
        if (in_line_feeds_) out_ += "<![CDATA[";
        out_ += "]]>";
    }

private:
    // Brackets and an angle held back until the next character shows
    // whether they start a sequence that must be split.
    void flush_held() {
        out_.append(static_cast<std::size_t>(brackets_), ']');
        brackets_ = 0;
        if (angle_) out_.push_back('<');
        angle_ = false;
    }

    std::string& out_;
    int brackets_ = 0;
    bool angle_ = false;
    bool in_line_feeds_ = false;
};

void append_escaped_json(std::string& out, std::string_view text) {
    static constexpr char hex_digits[] = "0123456789abcdef";
    for (const char c : text) {
        const auto byte = static_cast<std::uint8_t>(c);
        switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (byte < 0x20 || byte == 0x7F) {
                out += "\\u00";
                out.push_back(hex_digits[byte >> 4]);
                out.push_back(hex_digits[byte & 0xF]);
            } else {
                out.push_back(c);
            }
        }
    }
}

// Calls `use` with the output read as UTF-8, in pieces of whole characters;
// stops at the first error `use` returns.
IoResult for_each_lossy_piece(const CapturedOutput& bytes, const std::function<IoResult(std::string_view)>& use) {
    constexpr std::size_t piece = std::size_t{16} << 10;
    std::string text;
    text::LossyUtf8Decoder decoder;
    IoResult used = bytes.for_each_chunk([&](std::string_view chunk) -> IoResult {
        while (!chunk.empty()) {
            chunk.remove_prefix(decoder.feed(chunk, text, piece));
            if (text.size() >= piece) {
                if (IoResult result = use(std::string_view(text)); !result) return result;
                text.clear();
            }
        }
        return {};
    });
    if (!used) return used;
    decoder.finish(text);
    if (text.empty()) return {};
    return use(std::string_view(text));
}

// `spill` when `out` has gathered enough.
IoResult spill_if_due(std::string& out, const Spill* spill) {
    if (spill == nullptr || out.size() < spill->at) return {};
    return spill->write(out);
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view space = " \t\n\v\f\r";
    const std::size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// Printable ASCII that needs no escape in either document: no quote,
// backslash, "&" or "<", no control byte, nothing at or above 0x7F (which
// could be part of a multi-byte character, or invalid).
bool is_plain_ascii(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<std::uint8_t>(c);
        if (byte < 0x20 || byte >= 0x7F || c == '"' || c == '\\' || c == '&' || c == '<') return false;
    }
    return true;
}

// `seconds` in the json_seconds form, appended.
void append_json_seconds(std::string& out, double seconds) {
    // Fixed notation without a precision is the shortest form that reads back
    // as the same double, and it never switches to an exponent, which some
    // consumers of these reports do not accept for times. The longest finite
    // double in this form (the smallest subnormal) needs well under 512 bytes.
    char buffer[512];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
    if (error != std::errc{}) {
        out += '0';
        return;
    }
    out.append(buffer, end);
}

}  // namespace

void append_lossy_json_text(std::string& out, std::string_view text) {
    if (is_plain_ascii(text)) {
        out += text;
        return;
    }
    out += escape_json_text(text::lossy_utf8(text));
}

void append_json_duration(std::string& out, std::chrono::nanoseconds duration) {
    // Whole seconds and the nanoseconds apart, as the duration form is defined;
    // dividing the total count instead can differ in the last bit.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(duration);
    const auto nanos = (duration - whole).count();
    append_json_seconds(out, static_cast<double>(whole.count()) + static_cast<double>(nanos) / 1e9);
}

void append_xml_attribute(std::string& out, std::string_view text) {
    if (is_plain_ascii(text)) {
        out += text;
        return;
    }
    out += escape_xml_attribute(text);
}

std::string escape_json_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_escaped_json(out, text);
    return out;
}

IoResult json_text_into(std::string& out, const CapturedOutput& captured_output, const Spill* spill) {
    out.reserve(out.size() + std::min(captured_output.size(), spill ? spill->at : captured_output.size()) + 2);
    return for_each_lossy_piece(captured_output, [&](std::string_view text) {
        append_escaped_json(out, text);
        return spill_if_due(out, spill);
    });
}

void append_json_text(std::string& out, const CapturedOutput& captured_output) {
    (void)json_text_into(out, captured_output, nullptr);
}

IoResult append_json_text(std::string& out, const CapturedOutput& captured_output, const Spill& spill) {
    return json_text_into(out, captured_output, &spill);
}

std::string json_seconds(double seconds) {
    std::string out;
    append_json_seconds(out, seconds);
    return out;
}

std::string json_duration(std::chrono::nanoseconds duration) {
    std::string out;
    append_json_duration(out, duration);
    return out;
}

std::string escape_xml_attribute(std::string_view text) {
    std::string out;
    const std::string checked = xml_characters(text::lossy_utf8(text));
    out.reserve(checked.size());
    for (const char c : checked) {
        switch (c) {
        case '&': out += "&#x26;"; break;
        case '<': out += "&#x3C;"; break;
        case '"': out += "&#x22;"; break;
        // A parser turns a literal line feed in an attribute into a space;
        // the reference keeps it and keeps the document on one line.
        case '\n': out += "&#xA;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

std::string to_cdata(std::string_view captured_output) {
    std::string out;
    out.reserve(captured_output.size() + 24);
    CdataWriter writer(out);
    writer.put(xml_characters(text::lossy_utf8(captured_output)));
    writer.finish();
    return out;
}

IoResult cdata_into(std::string& out, const CapturedOutput& captured_output, const Spill* spill) {
    out.reserve(out.size() + std::min(captured_output.size(), spill ? spill->at : captured_output.size()) + 24);
    CdataWriter writer(out);
    std::string checked;
    IoResult written = for_each_lossy_piece(captured_output, [&](std::string_view text) {
        // Whole characters in every piece: U+FFFE and U+FFFF are never
        // split between two.
        checked.clear();
        append_xml_characters(checked, text);
        writer.put(checked);
        return spill_if_due(out, spill);
    });
    writer.finish();
    return written;
}

void append_cdata(std::string& out, const CapturedOutput& captured_output) {
    (void)cdata_into(out, captured_output, nullptr);
}

IoResult append_cdata(std::string& out, const CapturedOutput& captured_output, const Spill& spill) {
    return cdata_into(out, captured_output, &spill);
}

JunitNameView split_class_name_view(std::string_view test_name, TestKind kind) {
    switch (kind) {
    case TestKind::Unit: {
        // The last separator of a left-to-right split, not the last "::" in
        // the text: "a:::b" is the parts "a" and ":b".
        std::size_t last = std::string_view::npos;
        for (std::size_t at = test_name.find("::"); at != std::string_view::npos; at = test_name.find("::", at + 2)) {
            last = at;
        }
        if (last == std::string_view::npos) return {unit_class_word, test_name};
        return {test_name.substr(0, last), test_name.substr(last + 2)};
    }
    case TestKind::Integration: return {"integration", test_name};
    case TestKind::Doc: {
        // Documentation tests are named "path - item"; a name without the
        // separator says nothing about its class.
        const std::size_t at = test_name.find(" - ");
        if (at == std::string_view::npos) return {"unknown", test_name};
        return {trim(test_name.substr(0, at)), trim(test_name.substr(at + 3))};
    }
    case TestKind::Unclassified: break;
    }
    return {"unknown", test_name};
}

JunitName split_class_name(std::string_view test_name, TestKind kind) {
    const JunitNameView parts = split_class_name_view(test_name, kind);
    return {std::string(parts.class_name), std::string(parts.name)};
}

}  // namespace ryn::runner
