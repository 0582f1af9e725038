// SipHash and the seeded test order built on it.
//
// The order of a shuffled run must be reproducible from its seed on every
// machine, so it is defined by fixed bytes hashed with a fixed function
// rather than by a library random engine whose sequence may change.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "runner/execution/test_case.hpp"

namespace ryn::runner {

// SipHash-c-d of `bytes` under the 128-bit `key` (two little-endian 64-bit
// halves, k0 first), with `c_rounds` compression rounds per 8-byte block and
// `d_rounds` finalization rounds. SipHash-1-3 orders tests; 2-4 is the
// published reference form, kept reachable so the shared code can be checked
// against its vectors.
std::uint64_t siphash(std::span<const std::uint8_t> bytes, std::array<std::uint64_t, 2> key, int c_rounds,
                      int d_rounds);

// The permutation a seeded shuffle applies to a list with these names, in
// list order: element k of the result is the index (into `names`) of the test
// that goes to position k. Depends only on the seed and the names.
std::vector<std::size_t> shuffle_permutation(std::uint64_t seed, std::span<const std::string_view> names);

// Reorders `tests` in place by `seed`; depends only on the seed and the names
// (shuffle_permutation is the permutation itself).
void shuffle_order(std::uint64_t seed, std::vector<TestCase>& tests);

// SipHash-1-3 with a zero key over `bytes`.
std::uint64_t siphash13(std::span<const std::uint8_t> bytes);

}  // namespace ryn::runner
