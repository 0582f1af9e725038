// One check that passes and one that fails, for the check that Bazel sees a
// failed check.
#include <vector>

#include "runner/failure/assertions.hpp"
#include "runner/execution/registration.hpp"

namespace outside {

RYN_TEST(adds) { RYN_ASSERT_EQ(2 + 2, 4); }

RYN_TEST(compares_lists) {
    const std::vector<int> got{1, 2};
    RYN_ASSERT_EQ(got, (std::vector<int>{1, 3}), "frame {}", 7);
}

}  // namespace outside
