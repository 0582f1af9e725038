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

// Bytes whose characters start and end at every kind of place: ASCII, two-,
// three- and four-byte characters, a truncated one, stray continuation bytes,
// an overlong form and a surrogate.
const std::string mixed_bytes =
    "a\xC3\xA9"
    "b\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x82"
    "c\x80\x80\xC0\xAF\xED\xA0\x80z\xF0\x9F";

// The decoder fed in pieces gives what the whole conversion gives, wherever
// the pieces end, even when a piece is a single byte or the output is full.
TEST(ReportText, LossyDecoderReadsPiecesAsTheWholeWhereverTheyEnd) {
    const std::string expected = text::lossy_utf8(mixed_bytes);
    const std::size_t n = mixed_bytes.size();
    for (std::size_t first = 0; first <= n; ++first) {
        for (std::size_t second = first; second <= n; ++second) {
            for (std::size_t limit : {std::size_t{1}, std::string::npos}) {
                text::LossyUtf8Decoder decoder;
                std::string out;
                std::string joined;
                for (std::string_view piece : {std::string_view(mixed_bytes).substr(0, first),
                                               std::string_view(mixed_bytes).substr(first, second - first),
                                               std::string_view(mixed_bytes).substr(second)}) {
                    while (!piece.empty()) {
                        const std::size_t read = decoder.feed(piece, out, limit);
                        ASSERT_LE(read, piece.size());
                        piece.remove_prefix(read);
                        joined += out;
                        out.clear();
                    }
                    // A full output may still hold back bytes: an empty
                    // piece lets them out.
                    for (int i = 0; i < 4; ++i) {
                        (void)decoder.feed({}, out, limit);
                        joined += out;
                        out.clear();
                    }
                }
                decoder.finish(out);
                joined += out;
                ASSERT_EQ(joined, expected) << "pieces end at " << first << " and " << second << ", limit " << limit;
            }
        }
    }
}

TEST(ReportText, LossyOutputReadsEveryChunkOfACapturedOutput) {
    // Appended byte by byte, the output's chunk edges fall inside characters.
    std::string whole;
    for (int i = 0; i < 200; ++i) whole += mixed_bytes;
    CapturedOutput output;
    for (char c : whole) output.append(std::string_view(&c, 1));
    std::size_t chunks = 0;
    output.for_each_chunk([&](std::string_view) { ++chunks; });
    ASSERT_GT(chunks, 3u);
    for (std::size_t piece : {std::size_t{1}, std::size_t{100}, std::size_t{1} << 16}) {
        std::string joined;
        auto written = text::write_lossy_utf8(
            output,
            [&](std::string_view p) {
                EXPECT_LT(p.size(), piece + 4);
                EXPECT_EQ(text::lossy_utf8(p), p) << "a piece that is not whole UTF-8";
                joined += p;
                return IoResult{};
            },
            piece);
        ASSERT_TRUE(written.has_value());
        EXPECT_EQ(joined, text::lossy_utf8(whole)) << "piece " << piece;
    }
}

}  // namespace
}  // namespace ryn::runner
