// The parts of the assertion forms that do not depend on the compared types.
#include "runner/failure/assertions.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/failure/backtrace.hpp"
#include "runner/failure/failure.hpp"

namespace ryn::runner {

namespace detail {

std::string type_name(const std::type_info& type) { return demangle(type.name()); }

std::string fill_format(StaticText format, const std::string* values, std::size_t count) {
    std::string out;
    out.reserve(format.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        const bool doubled = i + 1 < format.size() && format[i + 1] == c;
        if (c == '{' && i + 1 < format.size() && format[i + 1] == '}') {
            // FormatString has checked that there are as many as values.
            if (next < count) out += values[next++];
            ++i;
        } else if ((c == '{' || c == '}') && doubled) {
            out += c;
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}

std::string fill_format(StaticText format, const ValueRef* values, std::size_t count) {
    std::vector<std::string> texts;
    texts.reserve(count);
    for (std::size_t i = 0; i < count; ++i) texts.push_back(value_text(values[i]));
    return fill_format(format, texts.data(), count);
}

std::string message_text(MessageRef message) { return fill_format(message.format, message.values, message.count); }

void fail_compared_values(const char* op, ValueRef left, ValueRef right, std::source_location where) {
    fail_comparison(op, value_text(left), value_text(right), where);
}

void fail_compared_values(const char* op, ValueRef left, ValueRef right, std::source_location where,
                          MessageRef message) {
    const std::string text = message_text(message);
    fail_comparison(op, value_text(left), value_text(right), where, std::string_view(text));
}

}  // namespace detail

void raise_failure(std::source_location where, const char* static_text) {
    raise_failure(Payload::of_static(static_text), where);
}

void raise_failure(std::source_location where, const char* static_text, detail::MessageRef message) {
    std::string text(static_text);
    text += ": ";
    text += detail::message_text(message);
    raise_failure(Payload(std::move(text)), where);
}

void fail_comparison(std::string_view op, std::string_view left, std::string_view right, std::source_location where) {
    fail_comparison(op, left, right, where, std::nullopt);
}

void fail_equality(std::string_view left, std::string_view right, std::source_location where) {
    fail_comparison("==", left, right, where);
}

// Builds the whole text first and hands it over as an owned payload, since it exists only at run
// time. `where` is passed on so that the failure names the assertion's place, not this function.
void fail_comparison(std::string_view op, std::string_view left, std::string_view right, std::source_location where,
                     std::optional<std::string_view> message) {
    std::string text = "assertion `left ";
    text += op;
    text += " right` failed";
    if (message) {
        text += ": ";
        text += *message;
    }
    text += "\n  left: ";
    text += left;
    text += "\n right: ";
    text += right;
    raise_failure(Payload(std::move(text)), where);
}

}  // namespace ryn::runner

namespace ryn::runner::detail {

int compare_c_strings(const char* left, const char* right) noexcept {
    // Each test counts as 0 or 1: null against a text gives 0 - 1 = -1, two nulls give 0. This
    // also keeps null away from strcmp, which must not receive it.
    if (left == nullptr || right == nullptr) return (left != nullptr) - (right != nullptr);
    return std::strcmp(left, right);
}

}  // namespace ryn::runner::detail
