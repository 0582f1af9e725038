// A number written out in a buffer of its own, for the output paths that may
// run inside a signal handler or while the heap is in any state: failure
// reports, fatal-signal reports and the backtraces they print. Nothing here
// allocates or locks (std::to_chars does neither).
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <string_view>

namespace ryn::runner {

class NumberText {
public:
    // `value` in `base` (2 to 36; lower-case letters above 9), with a "-"
    // before a negative one and no leading zeros.
    template <std::integral T>
    explicit NumberText(T value, int base = 10) noexcept {
        const auto end = std::to_chars(digits_.data(), digits_.data() + digits_.size(), value, base).ptr;
        size_ = static_cast<std::size_t>(end - digits_.data());
    }
    std::string_view text() const noexcept { return {digits_.data(), size_}; }

private:
    // The longest any integer of 64 bits takes: a sign and 64 binary digits.
    std::array<char, 65> digits_;
    std::size_t size_ = 0;
};

}  // namespace ryn::runner
