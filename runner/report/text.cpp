#include "runner/report/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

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

namespace {

// Appends the character (or the replacement for the invalid bytes) at `pos`;
// returns how many bytes it took.
std::size_t decode_one(std::string_view bytes, std::size_t pos, std::string& out) {
    if (std::size_t length = utf8_sequence_length(bytes, pos); length != 0) {
        out.append(bytes.substr(pos, length));
        return length;
    }
    out += replacement_character;
    return utf8_invalid_length(bytes, pos);
}

// The longest sequence, and so the most that deciding about one byte reads.
constexpr std::size_t longest_sequence = 4;

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    LossyUtf8Decoder decoder;
    decoder.feed(bytes, out);
    decoder.finish(out);
    return out;
}

std::size_t LossyUtf8Decoder::feed(std::string_view bytes, std::string& out, std::size_t limit) {
    std::size_t pos = 0;
    if (pending_size_ != 0) {
        // What the last piece held back, with enough of this one to decide
        // every character that starts in it.
        char window[2 * longest_sequence];
        std::memcpy(window, pending_, pending_size_);
        const std::size_t extra = std::min(bytes.size(), longest_sequence);
        if (extra != 0) std::memcpy(window + pending_size_, bytes.data(), extra);
        const std::string_view joined(window, pending_size_ + extra);
        std::size_t at = 0;
        while (at < pending_size_) {
            if (joined.size() - at < longest_sequence) {
                // Still too few to decide (this piece is tiny): all of it
                // waits.
                std::memmove(pending_, window + at, joined.size() - at);
                pending_size_ = joined.size() - at;
                return bytes.size();
            }
            at += decode_one(joined, at, out);
            if (out.size() >= limit && at < pending_size_) {
                // Full before the held-back bytes are read: the rest of
                // them waits for the next call.
                std::memmove(pending_, window + at, pending_size_ - at);
                pending_size_ -= at;
                return 0;
            }
        }
        pos = at - pending_size_;
        pending_size_ = 0;
        if (out.size() >= limit) return pos;
    }
    while (pos < bytes.size()) {
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            // Plain ASCII goes over in runs.
            std::size_t end = pos + 1;
            const std::size_t room = out.size() < limit ? limit - out.size() : 1;
            const std::size_t last = room < bytes.size() - pos ? pos + room : bytes.size();
            while (end < last && static_cast<unsigned char>(bytes[end]) < 0x80) ++end;
            out.append(bytes.substr(pos, end - pos));
            pos = end;
        } else if (bytes.size() - pos < longest_sequence) {
            // A character may go on in the next piece.
            pending_size_ = bytes.size() - pos;
            std::memcpy(pending_, bytes.data() + pos, pending_size_);
            return bytes.size();
        } else {
            pos += decode_one(bytes, pos, out);
        }
        if (out.size() >= limit) return pos;
    }
    return pos;
}

void LossyUtf8Decoder::finish(std::string& out) {
    const std::string_view rest(pending_, pending_size_);
    for (std::size_t pos = 0; pos < rest.size();) pos += decode_one(rest, pos, out);
    pending_size_ = 0;
}

IoResult write_lossy_utf8(const CapturedOutput& bytes, const std::function<IoResult(std::string_view)>& write,
                          std::size_t piece) {
    std::string out;
    out.reserve(std::min(bytes.size(), piece) + replacement_character.size() + longest_sequence);
    LossyUtf8Decoder decoder;
    IoResult written = bytes.for_each_chunk([&](std::string_view chunk) -> IoResult {
        while (!chunk.empty()) {
            chunk.remove_prefix(decoder.feed(chunk, out, piece));
            if (out.size() >= piece) {
                if (auto sent = write(out); !sent) return sent;
                out.clear();
            }
        }
        return {};
    });
    if (!written) return written;
    decoder.finish(out);
    if (out.empty()) return {};
    return write(out);
}

}  // namespace ryn::runner::text
