/*
 * Formats durations and decodes report bytes as UTF-8. Both decoders walk the input by position: a
 * nonzero utf8_sequence_length copies that many bytes, while 0 writes replacement_character and
 * skips utf8_invalid_length bytes.
 */
#include "runner/report/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "runner/text/utf8.hpp"

namespace ryn::runner::text {

std::string seconds(std::chrono::nanoseconds duration, int decimals) {
    // Whole seconds plus nanoseconds, as a double, rounded to `decimals` places.
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(duration);
    auto nanos = (duration - whole).count();
    // With 1,234,567,890 ns and two decimals, whole is 1 and nanos is 234,567,890, which gives
    // "1.23s".
    double value = static_cast<double>(whole.count()) + static_cast<double>(nanos) / 1e9;
    char buffer[64];
    int n = std::snprintf(buffer, sizeof buffer, "%.*fs", decimals, value);
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        if (std::size_t length = utf8_sequence_length(bytes, pos); length != 0) {
            out.append(bytes.substr(pos, length));
            pos += length;
        } else {
            out += replacement_character;
            pos += utf8_invalid_length(bytes, pos);
        }
    }
    return out;
}

IoResult write_lossy_utf8(std::string_view bytes, const std::function<IoResult(std::string_view)>& write,
                          std::size_t piece) {
    std::string out;
    out.reserve(std::min(bytes.size(), piece) + replacement_character.size() + 4);
    for (std::size_t pos = 0; pos < bytes.size();) {
        if (std::size_t length = utf8_sequence_length(bytes, pos); length != 0) {
            out.append(bytes.substr(pos, length));
            pos += length;
        } else {
            out += replacement_character;
            pos += utf8_invalid_length(bytes, pos);
        }
        // The size is tested only after a whole character is appended, so a piece can overshoot:
        // at 65,535 bytes of a 65,536 limit, a four-byte character makes it 65,539. The reserve
        // above leaves room for this.
        if (out.size() >= piece) {
            if (auto written = write(out); !written) return written;
            out.clear();
        }
    }
    // Empty input, or input whose last character triggered a flush, causes no further call to
    // write.
    if (out.empty()) return {};
    return write(out);
}

}  // namespace ryn::runner::text
