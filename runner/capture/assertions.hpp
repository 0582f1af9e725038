// The two assertion forms that test bodies use.
//
//   RYN_ASSERT(cond)        fails with "assertion failed: " and the condition as written
//   RYN_ASSERT_EQ(l, r)     fails with "assertion `left == right` failed\n  left: L\n right: R"
//
// Values are shown through their `operator<<`, found by argument-dependent
// lookup. The location is the macro's own position in the source.
#pragma once

#include <source_location>
#include <sstream>
#include <string>
#include <string_view>

#include "runner/capture/failure.hpp"

namespace ryn::runner {

template <class T>
std::string message_form(const T& value) {
    std::ostringstream out;
    // "left: true" reads better than "left: 1" in a failed comparison of flags.
    out << std::boolalpha << value;
    return std::move(out).str();
}

[[noreturn]] inline void fail_equality(std::string_view left, std::string_view right, std::source_location where) {
    std::string message = "assertion `left == right` failed\n  left: ";
    message += left;
    message += "\n right: ";
    message += right;
    raise_failure(Payload(std::move(message)), where);
}

}  // namespace ryn::runner

#define RYN_ASSERT(cond)                                                                                   \
    do {                                                                                                   \
        if (!(cond))                                                                                       \
            ::ryn::runner::raise_failure(::ryn::runner::Payload::of_static("assertion failed: " #cond),    \
                                         ::std::source_location::current());                               \
    } while (false)

#define RYN_ASSERT_EQ(left, right)                                                                         \
    do {                                                                                                   \
        const auto& ryn_left_ = (left);                                                                    \
        const auto& ryn_right_ = (right);                                                                  \
        if (!(ryn_left_ == ryn_right_))                                                                    \
            ::ryn::runner::fail_equality(::ryn::runner::message_form(ryn_left_),                           \
                                         ::ryn::runner::message_form(ryn_right_),                          \
                                         ::std::source_location::current());                               \
    } while (false)
