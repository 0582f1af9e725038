/*
 * Checks that an IoResult keeps its success or its error code through copying, assignment and
 * conversion from a plain std::expected.
 */
#include "runner/text/io.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <expected>

namespace ryn::runner {
namespace {

TEST(IoResult, CopiesAndAssignmentsKeepTheOutcome) {
    const IoResult ok;
    const IoResult failed = std::unexpected(IoError{EPIPE});
    ASSERT_TRUE(ok.has_value());
    ASSERT_FALSE(failed.has_value());

    IoResult copy_of_failed = failed;
    ASSERT_FALSE(copy_of_failed.has_value());
    EXPECT_EQ(copy_of_failed.error(), IoError{EPIPE});
    IoResult copy_of_ok = ok;
    EXPECT_TRUE(copy_of_ok.has_value());

    // Assignment goes both ways between the states, error over success and then success over
    // error, so nothing of the old outcome may remain.
    copy_of_ok = failed;
    ASSERT_FALSE(copy_of_ok.has_value());
    EXPECT_EQ(copy_of_ok.error(), IoError{EPIPE});
    copy_of_failed = ok;
    EXPECT_TRUE(copy_of_failed.has_value());

    // From the plain std::expected of the same kind.
    const std::expected<void, IoError> plain = std::unexpected(IoError{EIO});
    IoResult converted = plain;
    ASSERT_FALSE(converted.has_value());
    EXPECT_EQ(converted.error(), IoError{EIO});
    EXPECT_EQ(converted, plain);
    // Both sides hold errors, so this passes only if the codes EIO and EPIPE are compared.
    EXPECT_NE(converted, failed);
}

}  // namespace
}  // namespace ryn::runner
