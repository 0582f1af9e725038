// The context that RYN_INFO gives the failures of a scope: texts kept per
// thread, innermost last, and added to the message of every failure raised
// on that thread while they live.
//
//   RYN_INFO("frame {}", i);     // for the rest of the scope
//   RYN_ASSERT_EQ(size, 4);      // "...\n right: 4\n  info: frame 3"
//
// Each text becomes one line "  info: TEXT" after the message, outer
// scopes first. Only the thread that made a context sees it.
#pragma once

#include <string>
#include <string_view>

namespace ryn::runner {

// Adds `text` to the calling thread's context until the end of its life.
// Objects of this type live in one scope on one thread: the last made is
// the first destroyed.
class ScopedContext {
public:
    explicit ScopedContext(std::string text);
    ScopedContext(const ScopedContext&) = delete;
    ScopedContext& operator=(const ScopedContext&) = delete;
    ~ScopedContext();
};

namespace detail {
// True while the calling thread has some context.
bool has_check_context() noexcept;
// `message` followed by one "\n  info: TEXT" line per context text of the
// calling thread, outermost first.
std::string with_check_context(std::string_view message);
}  // namespace detail

}  // namespace ryn::runner
