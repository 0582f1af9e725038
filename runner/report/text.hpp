// Text pieces shared by the human-readable formats.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "runner/text/io.hpp"

namespace ryn::runner {

namespace text {
// "0.002s": seconds with `decimals` digits after the point.
std::string seconds(std::chrono::nanoseconds duration, int decimals);
// The bytes decoded as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The same, handed to `write` in pieces of about `piece` bytes each (a piece
// never splits a character), so that a large output is never copied whole.
// Stops at the first error `write` returns.
IoResult write_lossy_utf8(std::string_view bytes, const std::function<IoResult(std::string_view)>& write,
                          std::size_t piece = std::size_t{64} << 10);
}  // namespace text

}  // namespace ryn::runner
