#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runner/text/block_compression.hpp"

namespace ryn::runner {
namespace {

constexpr std::size_t block = max_compression_block;

// Bytes that do not repeat: a generator's high bytes.
std::string random_bytes(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    std::uint64_t state = seed * 0x9e3779b97f4a7c15ull + 1;
    for (char& c : bytes) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        c = static_cast<char>(state >> 56);
    }
    return bytes;
}

// Log lines as tests print them: a fixed text and a counter.
std::string numbered_lines(std::size_t size) {
    std::string text;
    for (int i = 0; text.size() < size; ++i) text += "step " + std::to_string(i) + " of the loop: all is well\n";
    text.resize(size);
    return text;
}

std::string repeated(std::string_view line, std::size_t size) {
    std::string text;
    while (text.size() < size) text += line;
    text.resize(size);
    return text;
}

struct Compressed {
    std::size_t size = 0;  // 0: did not fit
    std::string bytes;
};

// Compressed into at most `room` bytes.
Compressed compress(std::string_view input, std::size_t room) {
    CompressionTable table;
    std::vector<char> out(room);
    const std::size_t size = compress_block(input, out, table);
    return {size, std::string(out.data(), size)};
}

TEST(BlockCompression, RoundTripsEveryKindOfBlock) {
    const std::string line = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde\n";
    const struct {
        const char* what;
        std::string input;
        // At most this many bytes for each 1,000 of input when it compresses;
        // 0 when it must not fit into seven eighths of its size.
        std::size_t per_mille;
    } rows[] = {
        {"empty", "", 1000},
        {"one byte", "x", 2000},
        {"too short to search", "abcabcabcab", 2000},
        {"just long enough to search", "abcabcabcabc", 1000},
        {"one byte, a whole block of it", std::string(block, 'z'), 2},
        {"a line, over a whole block", repeated(line, block), 2},
        {"a line, one byte short of a block", repeated(line, block - 1), 2},
        {"a line, across 20 bytes", repeated(line, 20), 2000},
        {"numbered log lines", numbered_lines(block), 300},
        {"random", random_bytes(block, 1), 0},
        {"random, short", random_bytes(100, 2), 0},
        {"random then repetitive", random_bytes(block / 2, 3) + repeated(line, block / 2), 520},
        {"repetitive then random", repeated(line, block / 2) + random_bytes(block / 2, 4), 520},
        {"mixed: random lines between repeated ones",
         [&] {
             std::string mixed;
             for (std::uint32_t i = 0; mixed.size() < block; ++i)
                 mixed += (i % 3 == 0 ? random_bytes(64, 10 + i) : line);
             mixed.resize(block);
             return mixed;
         }(),
         500},
        {"a run longer than any length in a token", "ab" + std::string(5000, 'c') + "ab" + std::string(300, 'c'), 20},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::size_t room = row.input.size() - row.input.size() / 8;
        const Compressed tight = compress(row.input, room);
        if (row.per_mille == 0) {
            EXPECT_EQ(tight.size, 0u) << "random bytes compressed";
        } else if (row.input.size() >= 100) {
            ASSERT_NE(tight.size, 0u) << "did not compress";
            EXPECT_LE(tight.size * 1000, row.input.size() * row.per_mille) << tight.size << " bytes";
        }
        // With room enough every block compresses, and comes back whole.
        const Compressed roomy = compress(row.input, row.input.size() + row.input.size() / 4 + 16);
        ASSERT_NE(roomy.size, 0u);
        std::string back(row.input.size(), '\0');
        ASSERT_TRUE(decompress_block(roomy.bytes, back));
        EXPECT_TRUE(back == row.input) << "the bytes differ";
        if (tight.size != 0) {
            EXPECT_EQ(tight.bytes, roomy.bytes);
        }
        // Any other output size is refused.
        std::string longer(row.input.size() + 1, '\0');
        EXPECT_FALSE(decompress_block(roomy.bytes, longer));
        if (!row.input.empty()) {
            std::string shorter(row.input.size() - 1, '\0');
            EXPECT_FALSE(decompress_block(roomy.bytes, shorter));
        }
        // As is every block cut short.
        for (std::size_t cut = 0; cut < roomy.bytes.size(); ++cut)
            ASSERT_FALSE(decompress_block(std::string_view(roomy.bytes).substr(0, cut), back)) << "cut at " << cut;
    }
}

TEST(BlockCompression, RefusesBlocksNoCompressorWrote) {
    std::string out(16, '\0');
    const struct {
        const char* what;
        std::string input;
    } rows[] = {
        {"no token", ""},
        {"a match before any byte", std::string("\x00\x01\x00", 3)},
        {"a match reaching back too far", std::string("\x10"
                                                      "a"
                                                      "\x02\x00",
                                                      4)},
        {"a match of offset 0", std::string("\x10"
                                            "a"
                                            "\x00\x00",
                                            4)},
        {"literals beyond the input", std::string("\xf0\x05"
                                                  "abc",
                                                  5)},
        {"an extension that never ends", std::string("\xf0\xff\xff\xff\xff", 5)},
        {"the last sequence with a match length", std::string("\x13"
                                                              "a",
                                                              2)},
        {"a match past the output's end", std::string("\x1f"
                                                      "a"
                                                      "\x01\x00\x10",
                                                      5)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_FALSE(decompress_block(row.input, out));
    }
    // The same forms, well made, decode: a byte, then a match of it
    // overlapping itself.
    std::string five(5, '\0');
    ASSERT_TRUE(decompress_block(std::string("\x10"
                                             "a"
                                             "\x01\x00"
                                             "\x00",
                                             5),
                                 five));
    EXPECT_EQ(five, "aaaaa");
    ASSERT_TRUE(decompress_block(std::string("\x00", 1), std::span<char>(five.data(), 0)));
}

}  // namespace
}  // namespace ryn::runner
