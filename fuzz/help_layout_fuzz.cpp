// render_usage over random declarations that pass validation, against a
// model of the help layout written from its rules: names column, padding to
// 24 bytes or a line break, descriptions filled greedily into rows of at most
// 54 bytes per line of the description. Beyond the byte-for-byte comparison,
// a few properties are checked on their own, so that a wrong model cannot
// hide a wrong layout: no description word is lost, split or reordered, and
// no row but a single overlong word passes 54 bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runner/cli/option_parser.hpp"

namespace {

using ryn::runner::OptionKind;
using ryn::runner::OptionSet;
using ryn::runner::OptionSpec;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "help_layout_fuzz: %s\n", what);
    std::abort();
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (is_space(c)) {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// Names are what a programmer declares: printable ASCII without spaces.
std::string printable(FuzzedDataProvider& data, std::size_t min, std::size_t max) {
    const std::size_t length = data.ConsumeIntegralInRange<std::size_t>(min, max);
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text.push_back(data.ConsumeIntegralInRange<char>('!', '~'));
    return text;
}

// Descriptions are prose: any bytes, with white space of every kind and
// line breaks made likely.
std::string description(FuzzedDataProvider& data) {
    const std::size_t length = data.ConsumeIntegralInRange<std::size_t>(0, 200);
    std::string text;
    for (std::size_t i = 0; i < length && data.remaining_bytes() > 0; ++i) {
        switch (data.ConsumeIntegralInRange<int>(0, 9)) {
        case 0: text.push_back(' '); break;
        case 1: text.push_back('\n'); break;
        case 2: text += "\r\n"; break;
        case 3: text.push_back(data.PickValueInArray({'\t', '\v', '\f', '\r'})); break;
        case 4: text.append(data.ConsumeIntegralInRange<std::size_t>(50, 60), 'w'); break;
        case 5: text.push_back(static_cast<char>(data.ConsumeIntegral<std::uint8_t>())); break;
        default: text.push_back(data.ConsumeIntegralInRange<char>('a', 'z'));
        }
    }
    return text;
}

// Bytes before the description: indentation, names and hint.
std::size_t names_width(const OptionSpec& declaration, bool any_short_name) {
    std::size_t width = 4;
    if (!declaration.short_name.empty()) {
        width += declaration.long_name.empty() ? 3 : 4;
    } else if (any_short_name) {
        width += 4;
    }
    if (!declaration.long_name.empty()) width += declaration.long_name.size() + 3;
    if (declaration.kind != OptionKind::Flag) width += declaration.hint.size();
    return width;
}

std::string model_row(const OptionSpec& declaration, bool any_short_name) {
    std::string row = "    ";
    if (!declaration.short_name.empty()) {
        row += "-" + declaration.short_name + (declaration.long_name.empty() ? " " : ", ");
    } else if (any_short_name) {
        row += "    ";
    }
    if (!declaration.long_name.empty()) row += "--" + declaration.long_name + " ";
    if (declaration.kind != OptionKind::Flag) row += declaration.hint;
    if (row.size() < 24) {
        row.append(24 - row.size(), ' ');
    } else {
        row += "\n" + std::string(24, ' ');
    }
    std::vector<std::string> rows;
    std::string_view rest = declaration.description;
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    while (!rest.empty() && is_space(rest.back())) rest.remove_suffix(1);
    for (std::size_t start = 0; start <= rest.size();) {
        std::size_t end = rest.find('\n', start);
        if (end == std::string_view::npos) end = rest.size();
        std::string current;
        for (const std::string& word : words_of(rest.substr(start, end - start))) {
            if (!current.empty() && current.size() + 1 + word.size() > 54) {
                rows.push_back(current);
                current.clear();
            }
            if (!current.empty()) current += ' ';
            current += word;
        }
        if (!current.empty()) rows.push_back(current);
        start = end + 1;
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) row += "\n" + std::string(24, ' ');
        row += rows[i];
    }
    return row;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider data(bytes, size);
    const std::string brief = printable(data, 0, 30);
    OptionSet set;
    std::vector<OptionSpec> declared;
    std::set<std::string> shorts, longs;
    const std::size_t count = data.ConsumeIntegralInRange<std::size_t>(0, 12);
    for (std::size_t i = 0; i < count && data.remaining_bytes() > 0; ++i) {
        OptionSpec declaration;
        if (data.ConsumeBool()) declaration.short_name = printable(data, 1, 1);
        if (declaration.short_name.empty() || data.ConsumeBool()) declaration.long_name = printable(data, 2, 26);
        declaration.hint = data.ConsumeBool() ? printable(data, 0, 24) : std::string();
        declaration.kind = data.PickValueInArray({OptionKind::Flag, OptionKind::Value, OptionKind::Multi});
        declaration.description = description(data);
        // A name declared twice is refused (the program stops); only sets that
        // pass validation are of interest here.
        if ((!declaration.short_name.empty() && shorts.contains(declaration.short_name)) ||
            (!declaration.long_name.empty() && longs.contains(declaration.long_name))) {
            continue;
        }
        if (!declaration.short_name.empty()) shorts.insert(declaration.short_name);
        if (!declaration.long_name.empty()) longs.insert(declaration.long_name);
        declared.push_back(declaration);
        set.add_option(declaration);
    }

    const std::string usage = set.render_usage(brief);

    bool any_short_name = !shorts.empty();
    std::string expected = brief + "\n\nOptions:\n";
    for (std::size_t i = 0; i < declared.size(); ++i) {
        if (i > 0) expected += '\n';
        expected += model_row(declared[i], any_short_name);
    }
    expected += '\n';
    if (usage != expected) fail("differs from the model of the layout");

    // The same output read back. A line that does not start with 24 spaces
    // begins an option's row; its description starts in column 25 unless the
    // names filled those columns, in which case the line holds names alone.
    std::vector<std::string> rendered_words;
    std::string_view body = std::string_view(usage).substr(brief.size() + 11);
    const std::string indent(24, ' ');
    std::size_t option = 0;
    // Without options the block is empty: the header's line break, then the final one.
    if (declared.empty() && body != "\n") fail("rows without options");
    for (std::size_t start = declared.empty() ? body.size() : 0; start < body.size();) {
        std::size_t end = body.find('\n', start);
        if (end == std::string_view::npos) fail("the help does not end with a line break");
        const std::string_view line = body.substr(start, end - start);
        start = end + 1;
        std::string_view row;
        if (line.starts_with(indent)) {
            row = line.substr(24);
        } else {
            if (option >= declared.size()) fail("more rows than options");
            const std::size_t names = names_width(declared[option++], any_short_name);
            if (names < 24) {
                if (line.size() < 24) fail("a names column not padded to 24 bytes");
                row = line.substr(24);
            } else if (line.size() != names) {
                fail("text after a names column of 24 bytes or more");
            }
        }
        if (row.size() > 54 && words_of(row).size() > 1) fail("a row of several words is wider than 54 bytes");
        for (std::string& word : words_of(row)) rendered_words.push_back(std::move(word));
    }
    if (option != declared.size()) fail("fewer rows than options");
    std::vector<std::string> declared_words;
    for (const OptionSpec& declaration : declared) {
        for (std::string& word : words_of(declaration.description)) declared_words.push_back(std::move(word));
    }
    if (rendered_words != declared_words) fail("description words lost, split or reordered");
    return 0;
}
