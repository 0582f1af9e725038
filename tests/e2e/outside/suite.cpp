// Checks of an outside project, registered where they are written.
#include <string>
#include <vector>

// The one header a suite includes.
#include "ryn/test.hpp"

namespace outside {

RYN_TEST(adds) { RYN_ASSERT_EQ(2 + 2, 4); }

RYN_TEST(compares_lists) {
    const std::vector<int> got{1, 2};
    RYN_ASSERT_EQ(got, (std::vector<int>{1, 3}), "frame {}", 7);
}

RYN_TEST(waits_for_hardware, ignore("no board here")) {}

RYN_TEST(rejects_empty_name, should_fail("empty")) { RYN_ASSERT(!std::string().empty(), "empty name"); }

}  // namespace outside
