/*
 * Turns a seed and a list of test names into a repeatable order. The names are serialized into one
 * byte stream and hashed to a digest; each position then hashes the previous state with that
 * digest, and the result both picks a swap and becomes the next state. The tests themselves are
 * moved only once the whole permutation is known.
 */
#include "runner/execution/shuffle.hpp"

#include <bit>
#include <numeric>
#include <utility>


namespace ryn::runner {

namespace {

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    // The statements must keep their order, since later ones read words that earlier ones have
    // just changed.
    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
};

// Assembles the value by shifts, so the host's byte order does not matter: bytes 01 02 give
// 0x0201. `count` must not exceed 8, or the shift would leave the 64-bit range; 0 reads nothing
// and yields 0.
std::uint64_t load_le(const std::uint8_t* p, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value |= std::uint64_t{p[i]} << (8 * i);
    return value;
}

// The stream of bytes the shuffle hashes, with values written as 8 bytes,
// least significant first.
class ByteStream {
public:
    void u64(std::uint64_t value) {
        for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    void text(std::string_view s) { bytes_.insert(bytes_.end(), s.begin(), s.end()); }
    void byte(std::uint8_t b) { bytes_.push_back(b); }
    std::uint64_t hash() const { return siphash13(bytes_); }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace

std::uint64_t siphash(std::span<const std::uint8_t> bytes, std::array<std::uint64_t, 2> key, int c_rounds,
                      int d_rounds) {
    SipState s{key[0] ^ 0x736f6d6570736575ULL, key[1] ^ 0x646f72616e646f6dULL, key[0] ^ 0x6c7967656e657261ULL,
               key[1] ^ 0x7465646279746573ULL};
    auto compress = [&](std::uint64_t m) {
        s.v3 ^= m;
        for (int r = 0; r < c_rounds; ++r) s.round();
        s.v0 ^= m;
    };
    // Rounds down to full blocks: 19 bytes give 16, leaving 3. At most 7 bytes ever remain, which
    // keeps the last block's top byte free for the length.
    const std::size_t whole = bytes.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) compress(load_le(bytes.data() + i, 8));
    // The last block carries the remaining bytes and, in its top byte, the
    // message length modulo 256.
    compress(load_le(bytes.data() + whole, bytes.size() - whole) | (std::uint64_t{bytes.size() & 0xFF} << 56));
    s.v2 ^= 0xFF;
    for (int r = 0; r < d_rounds; ++r) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t siphash13(std::span<const std::uint8_t> bytes) { return siphash(bytes, {0, 0}, 1, 3); }

std::vector<std::size_t> shuffle_permutation(std::uint64_t seed, std::span<const std::string_view> names) {
    ByteStream listing;
    listing.u64(names.size());
    for (std::string_view name : names) {
        // These framing values are part of the hashed format; changing one changes the digest and
        // with it the orders that existing seeds give.
        listing.u64(2);
        listing.text(name);
        listing.byte(0xFF);
        listing.u64(0);
    }
    const std::uint64_t names_digest = listing.hash();

    std::vector<std::size_t> order(names.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::uint64_t state = seed;
    const std::size_t n = order.size();
    // Every position draws, the last one included, so the number of hashes
    // (and with it the sequence of states) depends on the length alone.
    for (std::size_t i = 0; i < n; ++i) {
        ByteStream draw;
        draw.u64(state);
        draw.u64(names_digest);
        state = draw.hash();
        // Picks from the positions not yet settled: with n = 5, i = 2 and state 10, 10 % 3 = 1
        // gives j = 3. The divisor is at least 1, as i stays below n.
        std::size_t j = i + static_cast<std::size_t>(state % (n - i));
        std::swap(order[i], order[j]);
    }
    return order;
}

void shuffle_order(std::uint64_t seed, std::vector<TestCase>& tests) {
    std::vector<std::string_view> names;
    names.reserve(tests.size());
    for (const TestCase& t : tests) names.push_back(t.descriptor.name);
    std::vector<std::size_t> order = shuffle_permutation(seed, names);
    std::vector<TestCase> shuffled;
    shuffled.reserve(tests.size());
    // Each index occurs once in `order`, so no moved-from test is read.
    for (std::size_t k : order) shuffled.push_back(std::move(tests[k]));
    tests = std::move(shuffled);
}

}  // namespace ryn::runner
