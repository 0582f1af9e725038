// to_cdata: the result is CDATA sections joined by line-feed references and
// nothing else; it never holds a line feed, every section is closed, and
// reading the sections back gives the captured text (decoded as UTF-8, with
// characters XML does not allow replaced) unchanged.
//
// Where the text holds no "<![CDATA[" of its own, the result is also compared
// with the five replacement steps of the section layout, applied literally.
//
// The same text kept as captured output, in chunks whose edges the input's
// bytes choose, gives the same bytes through the chunked forms (CDATA and
// JSON text): a sequence to split or a character across an edge included.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "runner/report/machine_text.hpp"
#include "runner/report/report.hpp"
#include "runner/report/text.hpp"

namespace {

constexpr std::string_view open_section = "<![CDATA[";
constexpr std::string_view close_section = "]]>";
constexpr std::string_view line_feed_reference = "&#xA;";
constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "cdata_fuzz: %s\n", what);
    std::abort();
}

// Valid UTF-8 in; every character outside XML 1.0's Char production becomes
// U+FFFD.
std::string xml_text(std::string_view utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        std::uint32_t code_point = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) code_point = (code_point << 6) | (utf8[i + k] & 0x3F);
        const bool allowed = code_point == 0x9 || code_point == 0xA || code_point == 0xD ||
                             (code_point >= 0x20 && code_point <= 0xD7FF) ||
                             (code_point >= 0xE000 && code_point <= 0xFFFD) || code_point >= 0x10000;
        if (allowed) {
            out.append(utf8.substr(i, length));
        } else {
            out.append(replacement_character);
        }
        i += length;
    }
    return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t start = 0;
    for (std::size_t hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, start)) {
        out.append(text.substr(start, hit - start));
        out.append(to);
        start = hit + from.size();
    }
    out.append(text.substr(start));
    return out;
}

std::string literal_steps(std::string text) {
    text = replace_all(text, "]]>", "]]]]><![CDATA[>");
    text = replace_all(text, "<?", "<]]><![CDATA[?");
    text = replace_all(text, "\n", "]]>&#xA;<![CDATA[");
    text = replace_all(text, "<![CDATA[]]>", "");
    return "<![CDATA[" + text + "]]>";
}

// The text the sections and references of `xml` stand for; nothing when
// `xml` is anything else, or a section is left open.
std::optional<std::string> read_sections(std::string_view xml, std::size_t& sections, bool& inner_empty_section) {
    std::string text;
    sections = 0;
    inner_empty_section = false;
    while (!xml.empty()) {
        if (xml.starts_with(line_feed_reference)) {
            text.push_back('\n');
            xml.remove_prefix(line_feed_reference.size());
            continue;
        }
        if (!xml.starts_with(open_section)) return std::nullopt;
        xml.remove_prefix(open_section.size());
        const std::size_t end = xml.find(close_section);
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view content = xml.substr(0, end);
        // A reader that scans for processing instructions must find none.
        if (content.find("<?") != std::string_view::npos) return std::nullopt;
        xml.remove_prefix(end + close_section.size());
        if (content.empty() && sections > 0 && !xml.empty()) inner_empty_section = true;
        ++sections;
        text.append(content);
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(bytes), size);
    const std::string cdata = ryn::runner::to_cdata(raw);
    if (cdata.find('\n') != std::string::npos) fail("a line feed in the result");

    std::size_t sections = 0;
    bool inner_empty_section = false;
    std::optional<std::string> text = read_sections(cdata, sections, inner_empty_section);
    if (!text) fail("not a sequence of closed CDATA sections and line-feed references");
    if (sections == 0) fail("no section at all");
    if (inner_empty_section) fail("an empty section between two others");

    const std::string expected = xml_text(ryn::runner::text::lossy_utf8(raw));
    if (*text != expected) fail("the sections do not read back as the captured text");
    if (expected.find(open_section) == std::string::npos && cdata != literal_steps(expected)) {
        fail("differs from the replacement steps");
    }

    // A first chunk holds a few hundred bytes: plain text in front, as long
    // as the input's first byte says, puts that chunk's end somewhere in the
    // input; appends of 1 to 8 bytes (sizes read from the input too) put
    // later ends anywhere.
    const std::string padded = std::string(raw.empty() ? 0 : static_cast<unsigned char>(raw[0]), 'p') +
                               std::string(raw);
    ryn::runner::CapturedOutput chunked;
    for (std::size_t at = 0; at < padded.size();) {
        const std::size_t step = 1 + static_cast<unsigned char>(padded[at]) % 8;
        chunked.append(std::string_view(padded).substr(at, step));
        at += step;
    }
    std::string chunked_cdata;
    ryn::runner::append_cdata(chunked_cdata, chunked);
    if (chunked_cdata != ryn::runner::to_cdata(padded))
        fail("the chunked output gives other CDATA than the whole text");
    std::string chunked_json;
    ryn::runner::append_json_text(chunked_json, chunked);
    if (chunked_json != ryn::runner::escape_json_text(ryn::runner::text::lossy_utf8(padded)))
        fail("the chunked output gives other JSON text than the whole text");
    return 0;
}
