// The options block of the help text, rendered from the declarations. No
// header of its own: it defines OptionSet::render_usage, which
// option_parser.hpp declares with the rest of OptionSet.
//
// Widths are counted in bytes: every text the runner declares is ASCII, where
// bytes and display columns agree.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "runner/cli/option_parser.hpp"

namespace ryn::runner {

namespace {

// Descriptions start in column 25; a names column that reaches it pushes the
// description onto the next line.
constexpr std::size_t names_width = 24;
// The longest description row, so rows stay within 78 columns on a terminal.
constexpr std::size_t description_width = 54;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> split_words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && is_space(line[pos])) ++pos;
        std::size_t start = pos;
        while (pos < line.size() && !is_space(line[pos])) ++pos;
        if (pos > start) words.push_back(line.substr(start, pos - start));
    }
    return words;
}

// The description as rows of at most `description_width` bytes. Each line of
// the description is filled greedily on its own, so the author's line breaks
// survive while indentation, runs of spaces and blank lines do not; a word is
// never split, so an overlong one stands alone on its row.
std::vector<std::string> description_rows(std::string_view description) {
    std::vector<std::string> rows;
    std::string_view rest = trim(description);
    while (true) {
        std::size_t newline = rest.find('\n');
        std::string_view line = rest.substr(0, newline);
        std::string row;
        for (std::string_view word : split_words(line)) {
            std::size_t joined = row.empty() ? word.size() : row.size() + 1 + word.size();
            if (joined <= description_width) {
                if (!row.empty()) row += ' ';
                row += word;
                continue;
            }
            if (!row.empty()) rows.push_back(std::move(row));
            row = std::string(word);
        }
        if (!row.empty()) rows.push_back(std::move(row));
        if (newline == std::string_view::npos) break;
        rest.remove_prefix(newline + 1);
    }
    return rows;
}

std::string render_row(const OptionSpec& declaration, bool any_short_name) {
    std::string row = "    ";
    if (!declaration.short_name.empty()) {
        row += '-';
        row += declaration.short_name;
        row += declaration.long_name.empty() ? " " : ", ";
    } else if (any_short_name) {
        // Keeps long names in one column when some options have short names.
        row += "    ";
    }
    if (!declaration.long_name.empty()) {
        row += "--";
        row += declaration.long_name;
        row += ' ';
    }
    if (declaration.kind != OptionKind::Flag) row += declaration.hint;

    const std::string indent(names_width, ' ');
    if (row.size() < names_width) {
        row.resize(names_width, ' ');
    } else {
        // The trailing space left by the names stays before the break.
        row += '\n';
        row += indent;
    }

    std::vector<std::string> rows = description_rows(declaration.description);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) {
            row += '\n';
            row += indent;
        }
        row += rows[i];
    }
    return row;
}

}  // namespace

std::string OptionSet::render_usage(std::string_view brief) const {
    bool any_short_name = false;
    for (const OptionSpec& declaration : options_) any_short_name = any_short_name || !declaration.short_name.empty();

    std::string text(brief);
    text += "\n\nOptions:\n";
    for (std::size_t i = 0; i < options_.size(); ++i) {
        if (i > 0) text += '\n';
        text += render_row(options_[i], any_short_name);
    }
    text += '\n';
    return text;
}

}  // namespace ryn::runner
