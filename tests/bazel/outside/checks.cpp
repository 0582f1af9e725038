// Checks of an outside project built with Bazel, registered where they are
// written.
#include <string>
#include <vector>

// The one header a suite includes.
#include "ryn/test.hpp"

namespace outside {

RYN_TEST(adds) { RYN_ASSERT_EQ(2 + 2, 4); }

RYN_TEST(joins_words) {
    const std::vector<std::string> words{"tile", "fault"};
    RYN_ASSERT_EQ(words[0] + " " + words[1], std::string("tile fault"));
}

RYN_TEST(counts_frames) {
    const std::vector<int> sizes{4, 2};
    RYN_ASSERT_EQ(sizes.size(), 2u);
}

RYN_TEST(waits_for_hardware, ignore("no board here")) {}

}  // namespace outside
