#include <cstdint>
#include <cstdio>

#include "runner/report.hpp"

namespace ryn::runner::text {

std::string seconds(std::chrono::nanoseconds duration, int decimals) {
    // Whole seconds plus nanoseconds, as a double, rounded to `decimals` places.
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(duration);
    auto nanos = (duration - whole).count();
    double value = static_cast<double>(whole.count()) + static_cast<double>(nanos) / 1e9;
    char buffer[64];
    int n = std::snprintf(buffer, sizeof buffer, "%.*fs", decimals, value);
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::string lossy_utf8(std::string_view bytes) {
    // Each maximal prefix of a valid sequence that cannot be completed becomes
    // one U+FFFD, as decoders commonly do, so a truncated character costs one
    // replacement and the byte after it is decoded afresh.
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
    while (i < n) {
        std::uint8_t b = byte(i);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            if (b == 0xE0) lo = 0xA0;  // no overlong forms
            if (b == 0xED) hi = 0x9F;  // no surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            if (b == 0xF0) lo = 0x90;  // no overlong forms
            if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
        } else {
            out += replacement;
            ++i;
            continue;
        }
        std::size_t taken = 1;
        while (taken < length && i + taken < n) {
            std::uint8_t c = byte(i + taken);
            std::uint8_t min = taken == 1 ? lo : 0x80;
            std::uint8_t max = taken == 1 ? hi : 0xBF;
            if (c < min || c > max) break;
            ++taken;
        }
        if (taken == length) {
            out.append(bytes.substr(i, length));
        } else {
            out += replacement;
        }
        i += taken;
    }
    return out;
}

}  // namespace ryn::runner::text
