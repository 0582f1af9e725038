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
std::string xml_characters(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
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
    return out;
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view space = " \t\n\v\f\r";
    const std::size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

}  // namespace

std::string escape_json_text(std::string_view text) {
    static constexpr char hex_digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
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
    return out;
}

std::string json_seconds(double seconds) {
    // Fixed notation without a precision is the shortest form that reads back
    // as the same double, and it never switches to an exponent, which some
    // consumers of these reports do not accept for times. The longest finite
    // double in this form (the smallest subnormal) needs well under 512 bytes.
    char buffer[512];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
    if (error != std::errc{}) return "0";
    return std::string(buffer, end);
}

std::string json_duration(std::chrono::nanoseconds duration) {
    // Whole seconds and the nanoseconds apart, as the duration form is defined;
    // dividing the total count instead can differ in the last bit.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(duration);
    const auto nanos = (duration - whole).count();
    return json_seconds(static_cast<double>(whole.count()) + static_cast<double>(nanos) / 1e9);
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
    const std::string text = xml_characters(text::lossy_utf8(captured_output));
    // One pass rather than one replacement after another over the whole
    // text: removing every "<![CDATA[]]>" afterwards would also remove a
    // "<![CDATA[" the test printed itself together with the "]]>" in front of
    // its next line feed, losing the printed text and turning the reference
    // into literal text.
    std::string out = "<![CDATA[";
    out.reserve(text.size() + 24);
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, 3, "]]>") == 0) {
            // "]]>" would end the section early: split it across two sections.
            out += "]]]]><![CDATA[>";
            i += 3;
        } else if (text.compare(i, 2, "<?") == 0) {
            // Split off too, for consumers that scan for processing
            // instructions without parsing CDATA.
            out += "<]]><![CDATA[?";
            i += 2;
        } else if (text[i] == '\n') {
            // Line feeds leave the sections as references so the document is
            // one line; a run of them shares one close and one reopening, as
            // an empty section between them would carry nothing.
            out += "]]>";
            for (; i < text.size() && text[i] == '\n'; ++i) out += "&#xA;";
            out += "<![CDATA[";
        } else {
            out.push_back(text[i]);
            ++i;
        }
    }
    out += "]]>";
    return out;
}

JunitName split_class_name(std::string_view test_name, TestKind kind) {
    switch (kind) {
    case TestKind::Unit: {
        // The last separator of a left-to-right split, not the last "::" in
        // the text: "a:::b" is the parts "a" and ":b".
        std::size_t last = std::string_view::npos;
        for (std::size_t at = test_name.find("::"); at != std::string_view::npos; at = test_name.find("::", at + 2)) {
            last = at;
        }
        if (last == std::string_view::npos) return {std::string(unit_class_word), std::string(test_name)};
        return {std::string(test_name.substr(0, last)), std::string(test_name.substr(last + 2))};
    }
    case TestKind::Integration: return {"integration", std::string(test_name)};
    case TestKind::Doc: {
        // Documentation tests are named "path - item"; a name without the
        // separator says nothing about its class.
        const std::size_t at = test_name.find(" - ");
        if (at == std::string_view::npos) return {"unknown", std::string(test_name)};
        return {std::string(trim(test_name.substr(0, at))), std::string(trim(test_name.substr(at + 3)))};
    }
    case TestKind::Unclassified: break;
    }
    return {"unknown", std::string(test_name)};
}

}  // namespace ryn::runner
