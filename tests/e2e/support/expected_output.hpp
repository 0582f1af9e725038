// Building the output a test expects, one of each piece: the settings a
// program runs with, the backtrace note, the summary line, the JUnit
// document's fixed parts, the masks for source positions, and positions
// found by the "// @MARKER" comments in the files they come from, so that
// editing a file moves its expectations with it, never a number typed into a
// test.
//
// Header only, so unit tests can use it without the end-to-end support
// library; the marker lookups need RYN_SOURCE_DIR, the repository's root.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ryn::e2e {

// Settings for a program: a name with its value, or with none to remove it.
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The line that ends a process's first failure report without a backtrace.
inline const std::string note = "note: run with `RYN_BACKTRACE=1` environment variable to display a backtrace\n";

// "panicked at FILE:LINE:COLUMN:" with line and column masked ("FILE:<L>:<C>"),
// since they move whenever the file is edited. A position inside the
// runner's own sources is masked whole ("<runner>:<L>:<C>"): which of its
// units checks a setting is the runner's business, and its files move.
inline std::string mask_positions(std::string_view text) {
    static const std::regex position(R"(panicked at ([^:\n]+):[0-9]+:[0-9]+:)");
    std::string masked;
    auto from = text.begin();
    for (std::cregex_iterator at(text.begin(), text.end(), position), end; at != end; ++at) {
        masked.append(from, (*at)[0].first);
        const std::string file = (*at)[1].str();
        masked += "panicked at " + (file.starts_with("runner/") ? std::string("<runner>") : file) + ":<L>:<C>:";
        from = (*at)[0].second;
    }
    masked.append(from, text.end());
    return masked;
}

// The report of a failure that the runner itself raised on the main thread
// (a bad setting or argument), masked as mask_positions masks it.
inline std::string main_failure(const std::string& message) {
    return "\nthread 'main' (TID) panicked at <runner>:<L>:<C>:\n" + message + "\n" + note;
}

// The summary of a console report, the blank line before it included, with
// the duration masked as mask_durations masks it; `verdict` is "ok" or
// "FAILED".
inline std::string summary(std::string_view verdict, int passed, int failed, int ignored, int filtered_out) {
    return "\ntest result: " + std::string(verdict) + ". " + std::to_string(passed) + " passed; " +
           std::to_string(failed) + " failed; " + std::to_string(ignored) + " ignored; 0 measured; " +
           std::to_string(filtered_out) + " filtered out; finished in <T>s\n\n";
}

// Where two long texts first differ, for a message that does not print
// them: their sizes, the offset, and a few dozen bytes of each from a little
// before it.
inline std::string first_difference(std::string_view actual, std::string_view expected) {
    auto [a, e] = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    const std::size_t at = static_cast<std::size_t>(a - actual.begin());
    const std::size_t from = at > 40 ? at - 40 : 0;
    auto excerpt = [&](std::string_view text) {
        return testing::PrintToString(std::string(text.substr(std::min(from, text.size()), 120)));
    };
    return "sizes " + std::to_string(actual.size()) + " and " + std::to_string(expected.size()) +
           ", first difference at byte " + std::to_string(at) + "; from byte " + std::to_string(from) + ": " +
           excerpt(actual) + " vs " + excerpt(expected);
}

// EXPECT_PRED_FORMAT2(same_text, actual, expected): the texts are equal, and
// a mismatch says where (first_difference) instead of printing both whole,
// which a run that goes wrong can make megabytes long.
inline testing::AssertionResult same_text(const char* actual_expression, const char* expected_expression,
                                          std::string_view actual, std::string_view expected) {
    if (actual == expected) return testing::AssertionSuccess();
    return testing::AssertionFailure() << actual_expression << " differs from " << expected_expression << ": "
                                       << first_difference(actual, expected);
}

// A JUnit document's fixed parts: the declaration, the opening of the one
// suite with its counts, and the end after the last test case.
inline constexpr std::string_view junit_declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
inline constexpr std::string_view junit_closing = "<system-out/><system-err/></testsuite></testsuites>\n";
inline std::string junit_suite_start(int failures, int tests, int skipped) {
    return "<testsuites><testsuite name=\"test\" package=\"test\" id=\"0\" errors=\"0\" failures=\"" +
           std::to_string(failures) + "\" tests=\"" + std::to_string(tests) + "\" skipped=\"" +
           std::to_string(skipped) + "\" >";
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
            else if (c == quote)
                quote = 0;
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

#ifdef RYN_SOURCE_DIR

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

// A source position as reports print it: "file:line:column".
struct Where {
    std::string file;
    int line = 0;
    int column = 0;
    std::string text() const { return file + ":" + std::to_string(line) + ":" + std::to_string(column); }
};

// The position a failure report gives for the line marked "// @MARKER": the
// column of an assertion macro's name, or of the opening parenthesis of a
// call to raise_failure or run_catching (where g++ puts a call's position).
inline Where marked(const std::string& file, std::string_view marker) {
    const MarkedLine line = marked_line(file, marker);
    if (std::size_t m = line.text.find("RYN_ASSERT"); m != std::string::npos) {
        return {file, line.number, static_cast<int>(m) + 1};
    }
    for (std::string_view call : {"raise_failure(", "run_catching("}) {
        if (std::size_t c = line.text.find(call); c != std::string::npos) {
            return {file, line.number, static_cast<int>(c + call.size())};
        }
    }
    ADD_FAILURE() << "no assertion or raised failure on the line marked @" << marker << " in " << file;
    return {file, line.number, 0};
}

// The position of the check registered on the line marked "// @MARKER": the
// column of its name, right after the macro's parenthesis, and the column
// just past the name.
struct TestPosition : Where {
    int end_column = 0;
};
inline TestPosition marked_test(const std::string& file, std::string_view marker) {
    const MarkedLine line = marked_line(file, marker);
    const std::size_t open = line.text.find('(');
    const std::size_t end = line.text.find_first_of(",)", open);
    if (open == std::string::npos || end == std::string::npos) {
        ADD_FAILURE() << "no check on the line marked @" << marker << " in " << file;
        return {};
    }
    TestPosition position;
    position.file = file;
    position.line = line.number;
    position.column = static_cast<int>(open) + 2;
    position.end_column = static_cast<int>(end) + 1;
    return position;
}

#endif

}  // namespace ryn::e2e
