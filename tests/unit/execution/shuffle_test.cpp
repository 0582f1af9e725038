/*
 * Tests the seeded shuffle and the SipHash beneath it. The hash is checked against fixed vectors
 * and against a second implementation that takes one byte at a time. That second hash also drives
 * reference_shuffle, which works out the expected order on plain names for comparison with
 * shuffle_permutation and shuffle_order. Two seeds are compared with orders written out in full as
 * well, so a misreading shared by both sides would still show.
 */
#include "runner/execution/shuffle.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runner/execution/execution.hpp"

namespace ryn::runner {
namespace {

// A second SipHash, written the other way round (bytes fed one at a time into
// a streaming state, as the reference code's incremental form does), so that
// a fault in the block loop, the tail or the length byte of the runner's
// version does not show up in both.
class StreamingSipHash {
public:
    // c is the number of rounds after each absorbed word, d the number of closing rounds; the
    // shuffle uses 1 and 3.
    StreamingSipHash(int c, int d) : c_(c), d_(d) {}
    // Bytes fill pending_ from the low end, so writing 01 and then 02 leaves 0x0201. The eighth
    // byte completes the word, which is absorbed and cleared.
    void write(std::uint8_t byte) {
        pending_ |= std::uint64_t{byte} << (8 * (length_ % 8));
        ++length_;
        if (length_ % 8 == 0) {
            absorb(pending_);
            pending_ = 0;
        }
    }
    void write_u64(std::uint64_t value) {
        // Low byte first whatever the host's byte order. The value need not start on a word
        // boundary: after a 3-byte text, five of its bytes complete the pending word and three
        // open the next.
        for (int i = 0; i < 8; ++i) write(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    void write_text(const std::string& text) {
        for (unsigned char ch : text) write(ch);
    }
    std::uint64_t finish() {
        // At most seven bytes are pending here, so the top byte is free for the length: a 15-byte
        // message closes with its last seven bytes and 0x0f above them. Closing changes the state,
        // so a hasher is finished once and then dropped.
        absorb(pending_ | (std::uint64_t(length_) << 56));
        v_[2] ^= 0xff;
        for (int i = 0; i < d_; ++i) sip_round();
        return v_[0] ^ v_[1] ^ v_[2] ^ v_[3];
    }

private:
    static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
    void sip_round() {
        std::uint64_t* v = v_;
        v[0] += v[1];
        v[1] = rotl(v[1], 13);
        v[1] ^= v[0];
        v[0] = rotl(v[0], 32);
        v[2] += v[3];
        v[3] = rotl(v[3], 16);
        v[3] ^= v[2];
        v[0] += v[3];
        v[3] = rotl(v[3], 21);
        v[3] ^= v[0];
        v[2] += v[1];
        v[1] = rotl(v[1], 17);
        v[1] ^= v[2];
        v[2] = rotl(v[2], 32);
    }
    void absorb(std::uint64_t m) {
        // The word goes into v_[3] before the rounds and into v_[0] after them; swapping the two
        // gives another hash.
        v_[3] ^= m;
        for (int i = 0; i < c_; ++i) sip_round();
        v_[0] ^= m;
    }
    int c_, d_;
    // "somepseudorandomlygeneratedbytes" under a zero key.
    std::uint64_t v_[4] = {0x736f6d6570736575ULL, 0x646f72616e646f6dULL, 0x6c7967656e657261ULL, 0x7465646279746573ULL};
    std::uint64_t pending_ = 0;
    // Wraps at 256, since the closing word holds the length in a single byte. The position within
    // a word stays right because 256 is a multiple of 8.
    std::uint8_t length_ = 0;
};

// The documented shuffle, step by step, on the names themselves.
std::vector<std::string> reference_shuffle(std::uint64_t seed, std::vector<std::string> names) {
    // The digest covers the count and the names in their original order, so it must be taken
    // before the first swap. The words and the 0xff byte around each name keep {"ab", "c"} and
    // {"a", "bc"} apart.
    StreamingSipHash listing(1, 3);
    listing.write_u64(names.size());
    for (const std::string& name : names) {
        listing.write_u64(2);
        listing.write_text(name);
        listing.write(0xff);
        listing.write_u64(0);
    }
    const std::uint64_t digest = listing.finish();
    std::uint64_t state = seed;
    for (std::size_t i = 0; i < names.size(); ++i) {
        StreamingSipHash draw(1, 3);
        draw.write_u64(state);
        draw.write_u64(digest);
        // Each draw hashes the previous state with the digest, so one differing draw changes the
        // input of those after it.
        state = draw.finish();
        // Position i swaps with one from i to the end: with three names the first draw picks among
        // 0..2, the second among 1..2, and the last has modulus 1 and stays put. The modulus is
        // never zero, as an empty list skips the loop.
        std::swap(names[i], names[i + state % (names.size() - i)]);
    }
    return names;
}

std::vector<std::string> shuffled_names(std::uint64_t seed, const std::vector<std::string>& names) {
    std::vector<std::string_view> views(names.begin(), names.end());
    std::vector<std::string> out;
    // Each k is the index of the original name that belongs at the next output position, not the
    // place the name moves to.
    for (std::size_t k : shuffle_permutation(seed, views)) out.push_back(names[k]);
    return out;
}

// The order of this list matters: it enters the digest, and the written-out orders below depend on
// it.
const std::vector<std::string> self_test_names = {
    "tests::decodes_every_ryn21_exception_type",
    "tests::detects_reused_host_transfer_storage",
    "tests::framing_marks_final_packet",
};

TEST(SipHash, MatchesTheReferenceVectorsOfSipHash24) {
    // Key 00..0f, message 00 01 02 ... of the given length; the 15-byte one
    // is the worked example of the SipHash paper.
    std::uint8_t message[64];
    for (int i = 0; i < 64; ++i) message[i] = static_cast<std::uint8_t>(i);
    // The key bytes 00..0f read as two little-endian words, so byte 00 is the lowest of the first.
    const std::array<std::uint64_t, 2> key = {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
    struct Row {
        std::size_t length;
        std::uint64_t hash;
    } rows[] = {
        {0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL},  {7, 0xab0200f58b01d137ULL},
        {8, 0x93f5f5799a932462ULL}, {15, 0xa129ca6149be45e5ULL}, {63, 0x958a324ceb064572ULL},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.length);
        EXPECT_EQ(siphash({message, row.length}, key, 2, 4), row.hash);
    }
}

TEST(SipHash, OneThreeAgreesWithAStreamingImplementation) {
    std::vector<std::uint8_t> bytes;
    // bytes grows after the comparison, so it holds exactly length bytes when hashed. Going from 0
    // to 40 meets every tail size from 0 to 7 several times.
    for (std::size_t length = 0; length <= 40; ++length) {
        SCOPED_TRACE(length);
        StreamingSipHash reference(1, 3);
        for (std::uint8_t b : bytes) reference.write(b);
        EXPECT_EQ(siphash13(bytes), reference.finish());
        bytes.push_back(static_cast<std::uint8_t>(length * 37 + 11));
    }
}

// Read as swaps, seed 42 first draws offset 1 and exchanges the first two names, while seed 0
// draws offset 2 and exchanges the first and last; the second draw is 0 in both.
TEST(ShuffleOrder, SeedsFortyTwoAndZeroGiveTheDocumentedOrders) {
    struct Row {
        std::uint64_t seed;
        std::vector<std::string> order;
    } rows[] = {
        {42,
         {"tests::detects_reused_host_transfer_storage", "tests::decodes_every_ryn21_exception_type",
          "tests::framing_marks_final_packet"}},
        {0,
         {"tests::framing_marks_final_packet", "tests::detects_reused_host_transfer_storage",
          "tests::decodes_every_ryn21_exception_type"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.seed);
        EXPECT_EQ(shuffled_names(row.seed, self_test_names), row.order);
    }
}

TEST(ShuffleOrder, AgreesWithTheReferenceForOtherSeedsAndLists) {
    // The last two seeds have the top bit set and would expose a seed that is narrowed on its way
    // to the hash.
    const std::uint64_t seeds[] = {1, 2, 3, 7, 42, 1000, 0xdeadbeef, 0x8000000000000000ULL, ~0ULL};
    std::vector<std::vector<std::string>> lists = {
        {},
        {"only"},
        {"a", "b"},
        self_test_names,
        {"m::a", "m::b", "m::c", "m::d", "m::e", "m::f", "m::g"},
        {"", "x", "a name longer than eight bytes", "\xff\xfe", "tests::t"},
    };
    for (const auto& names : lists) {
        for (std::uint64_t seed : seeds) {
            SCOPED_TRACE(std::to_string(names.size()) + " names, seed " + std::to_string(seed));
            EXPECT_EQ(shuffled_names(seed, names), reference_shuffle(seed, names));
        }
    }
}

TEST(ShuffleOrder, ReordersTestCasesByTheSamePermutation) {
    std::vector<TestCase> tests;
    for (const std::string& name : self_test_names) {
        TestCase t{TestDescriptor{}, TestFn{nullptr}};
        t.descriptor.name = name;
        tests.push_back(t);
    }
    // Reorders the vector in place, so the names are read back from the same objects afterwards.
    shuffle_order(42, tests);
    std::vector<std::string> names;
    for (const TestCase& t : tests) names.emplace_back(t.descriptor.name);
    EXPECT_EQ(names, reference_shuffle(42, self_test_names));
}

}  // namespace
}  // namespace ryn::runner
