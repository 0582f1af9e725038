/*
 * Runs the lossy UTF-8 writer against a sink that collects pieces and a sink that fails. The first
 * test cuts each input at several piece sizes, checks each piece alone, then joins them and
 * compares the result with lossy_utf8 of the whole input. The second counts sink calls to show
 * that a sink error ends the writing and reaches the caller.
 */
#include "runner/report/text.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace ryn::runner {
namespace {

// Output shown in pieces: never a character cut in two, never a piece much
// over the size asked for, and together exactly what the whole conversion
// gives, invalid bytes at the piece edges included.
TEST(ReportText, LossyOutputGoesOutInBoundedPiecesThatKeepCharactersWhole) {
    const std::string euro = "\xE2\x82\xAC";
    const struct {
        const char* what;
        std::string bytes;
    } rows[] = {
        {"empty", ""},
        {"ascii", std::string(1000, 'a')},
        {"three-byte characters across every edge",
         [&] {
             std::string s;
             for (int i = 0; i < 400; ++i) s += euro;
             return s;
         }()},
        {"invalid bytes among them",
         [&] {
             std::string s;
             for (int i = 0; i < 300; ++i) s += (i % 3 == 0 ? std::string("\xFF") : euro) + "x";
             return s;
         }()},
        {"a character cut at the end", std::string(99, 'b') + "\xE2\x82"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{100}, std::size_t{1} << 16}) {
            std::vector<std::string> pieces;
            auto written = text::write_lossy_utf8(
                row.bytes,
                [&](std::string_view p) {
                    pieces.emplace_back(p);
                    return IoResult{};
                },
                piece);
            ASSERT_TRUE(written.has_value());
            std::string joined;
            for (const std::string& p : pieces) {
                // For the empty row this means the sink is not called at all, and joined stays
                // empty.
                EXPECT_FALSE(p.empty());
                // Up to three bytes over the size are allowed, since a character may not be split:
                // at piece 1 a euro sign still goes out as 3 bytes, under the limit of 5.
                EXPECT_LT(p.size(), piece + 4);
                EXPECT_EQ(text::lossy_utf8(p), p) << "a piece that is not whole UTF-8";
                joined += p;
            }
            EXPECT_EQ(joined, text::lossy_utf8(row.bytes));
        }
    }
}

TEST(ReportText, LossyOutputStopsAtTheFirstWriteError) {
    int calls = 0;
    auto written = text::write_lossy_utf8(
        std::string(1000, 'a'),
        [&](std::string_view) {
            ++calls;
            // At 100 bytes a piece, 1000 bytes need more than two calls, so a final count of 2
            // proves the rest was dropped.
            return calls == 2 ? IoResult(std::unexpected(IoError{EPIPE})) : IoResult{};
        },
        100);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), IoError{EPIPE});
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace ryn::runner
