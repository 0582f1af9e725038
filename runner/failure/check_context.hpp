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

#include "runner/text/standard_declarations.hpp"
#include "runner/text/static_text.hpp"

namespace ryn::runner {

namespace detail {
struct MessageRef;
struct ValueRef;
}  // namespace detail

// Adds `text` to the calling thread's context until the end of its life.
// Objects of this type live in one scope on one thread: the last made is
// the first destroyed.
class ScopedContext {
public:
    explicit ScopedContext(std::string text);
    // The text of a message of the assertion forms (RYN_INFO).
    explicit ScopedContext(const detail::MessageRef& message);
    // "row LABEL: VALUE", the context of a row of a table of cases; a value
    // whose printed form throws is named by what it threw instead:
    // "row LABEL: (printing it threw TYPE with message "...")".
    ScopedContext(StaticText row_label, detail::ValueRef row_value);
    ScopedContext(const ScopedContext&) = delete;
    ScopedContext& operator=(const ScopedContext&) = delete;
    ~ScopedContext();
};

namespace detail {
// True while the calling thread has some context.
bool has_check_context() noexcept;
// `message` followed by one "\n  info: TEXT" line per context text of the
// calling thread, outermost first.
std::string with_check_context(string_view_type message);
}  // namespace detail

}  // namespace ryn::runner
