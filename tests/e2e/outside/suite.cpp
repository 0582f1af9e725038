// Checks of an outside project, registered where they are written. The
// end-to-end test finds their positions by the "// @NAME" markers.
#include <string>
#include <vector>

// The one header a suite includes.
#include "ryn/test.hpp"

namespace outside {

RYN_TEST(adds) { RYN_ASSERT_EQ(2 + 2, 4); }  // @adds

RYN_TEST(compares_lists) {  // @compares_lists
    const std::vector<int> got{1, 2};
    RYN_ASSERT_EQ(got, (std::vector<int>{1, 3}), "frame {}", 7);  // @lists_differ
}

RYN_TEST(waits_for_hardware, ignore("no board here")) {}  // @waits_for_hardware

RYN_TEST(rejects_empty_name, should_fail("empty")) {  // @rejects_empty_name
    RYN_ASSERT(!std::string().empty(), "empty name");
}

}  // namespace outside
