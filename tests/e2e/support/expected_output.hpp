// Building the output a test expects: source positions found by the
// "// @MARKER" comments in the files they come from, so that editing a file
// moves its expectations with it, never a number typed into a test.
//
// Header only. Needs RYN_SOURCE_DIR, the repository's root.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>

#ifndef RYN_SOURCE_DIR
#error "RYN_SOURCE_DIR must name the repository's root"
#endif

namespace ryn::e2e {

// A line of a repository file that ends in the comment "// @MARKER" (spaces
// after it aside): its number, counted from 1, and its text.
struct MarkedLine {
    int number = 0;
    std::string text;
};

// The line marked "// @MARKER" in `file` (relative to the repository's
// root); a failure of the calling test, and number 0, when there is none.
inline MarkedLine marked_line(const std::string& file, std::string_view marker) {
    std::ifstream in(std::string(RYN_SOURCE_DIR) + "/" + file);
    const std::string comment = "// @" + std::string(marker);
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
        ++number;
        const std::size_t at = text.find(comment);
        if (at == std::string::npos) continue;
        if (text.find_first_not_of(' ', at + comment.size()) != std::string::npos) continue;
        return {number, text};
    }
    ADD_FAILURE() << "no line marked @" << marker << " in " << file;
    return {};
}

// The column (from 1) that the compiler building this test gives the use of
// the macro `macro` on the line `text`, as its source position: g++ the
// column of the macro's name, clang the column of the parenthesis that
// closes it (skipping parentheses in string and character literals). 0 when
// the macro is not on the line or not closed there.
inline int macro_column(std::string_view text, std::string_view macro) {
    const std::size_t at = text.find(std::string(macro) + "(");
    if (at == std::string_view::npos) return 0;
#if defined(__clang__)
    int depth = 0;
    char quote = 0;
    for (std::size_t i = at + macro.size(); i < text.size(); ++i) {
        const char c = text[i];
        if (quote != 0) {
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')' && --depth == 0) {
            return static_cast<int>(i) + 1;
        }
    }
    return 0;
#else
    return static_cast<int>(at) + 1;
#endif
}

}  // namespace ryn::e2e
