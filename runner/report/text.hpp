// Text pieces shared by the human-readable formats.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace ryn::runner {

namespace text {
// "0.002s": seconds with `decimals` digits after the point.
std::string seconds(std::chrono::nanoseconds duration, int decimals);
// The bytes decoded as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
}  // namespace text

}  // namespace ryn::runner
