// Text pieces shared by the human-readable formats.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "runner/capture/captured_output.hpp"
#include "runner/text/io.hpp"

namespace ryn::runner {

namespace text {
// "0.002s": seconds with `decimals` digits after the point.
std::string seconds(std::chrono::nanoseconds duration, int decimals);
// The bytes decoded as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);


// Reads bytes that arrive in pieces (the chunks of a captured output) as
// UTF-8, each invalid sequence replaced by U+FFFD, exactly as lossy_utf8
// reads them whole: a character cut at the end of one piece is completed by
// the next.
class LossyUtf8Decoder {
public:
    // Appends the text of `bytes` to `out`, stopping once `out` holds `limit`
    // bytes or more (always after a whole character); returns how many bytes
    // of `bytes` were read. The last few bytes of a piece may be held back
    // until the next call or finish().
    std::size_t feed(std::string_view bytes, std::string& out, std::size_t limit = std::string::npos);
    // The end of the input: appends what was held back.
    void finish(std::string& out);

private:
    char pending_[4] = {};
    std::size_t pending_size_ = 0;
};

// The output decoded as by lossy_utf8, handed to `write` in pieces of about
// `piece` bytes each (a piece never splits a character), chunk by chunk, so
// that a large output is never copied whole. Stops at the first error
// `write` returns.
IoResult write_lossy_utf8(const CapturedOutput& bytes, const std::function<IoResult(std::string_view)>& write,
                          std::size_t piece = std::size_t{64} << 10);
}  // namespace text

}  // namespace ryn::runner
