#include "runner/failure/check_context.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "runner/failure/assertions.hpp"

namespace ryn::runner {

namespace {
thread_local std::vector<std::string> context_;
}  // namespace

ScopedContext::ScopedContext(std::string text) { context_.push_back(std::move(text)); }

ScopedContext::ScopedContext(const detail::MessageRef& message) { context_.push_back(detail::message_text(message)); }

ScopedContext::~ScopedContext() { context_.pop_back(); }

bool detail::has_check_context() noexcept { return !context_.empty(); }

std::string detail::with_check_context(std::string_view message) {
    std::string text(message);
    for (const std::string& line : context_) {
        text += "\n  info: ";
        text += line;
    }
    return text;
}

}  // namespace ryn::runner
