// The assertion forms that test bodies use.
//
//   RYN_ASSERT(cond)          fails with "assertion failed: " and the condition as written
//   RYN_ASSERT_EQ(l, r)       fails with "assertion `left == right` failed\n  left: L\n right: R"
//   RYN_ASSERT_NE(l, r)       fails with "assertion `left != right` failed\n  left: L\n right: R"
//
// Two C strings (char pointers or arrays) are equal when their texts are,
// and are shown quoted; further forms are in checks.hpp.
//
// Each also takes a message after its operands, a format string with one "{}"
// per further argument ("{{" and "}}" stand for braces), checked when the code
// is compiled:
//
//   RYN_ASSERT(n > 0, "n is {}", n)   "assertion failed: n > 0: n is -1"
//   RYN_ASSERT_EQ(a, b, "frame {}", i) "assertion `left == right` failed: frame 3\n  left: ..."
//
// The message is built only when the assertion fails, out of line: the
// forms pass the format and their values' ValueRefs, so that a suite's file
// needs neither <string> nor the text of any value. Values (operands and
// message arguments alike) are shown by message_form. The location is the
// macro's own position in the source.
#pragma once

#include "runner/failure/value_text.hpp"
#include "runner/text/standard_declarations.hpp"
#include "runner/text/static_text.hpp"

namespace ryn::runner {

namespace detail {

// The readable name of a type ("geometry::Point").
std::string type_name(const std::type_info& type);

}  // namespace detail

// How a failed assertion shows a value. The first rule that applies:
//   - signed char and unsigned char (so std::int8_t, std::uint8_t): the number;
//   - text (anything that converts to std::string_view): the text itself, or
//     quoted and escaped inside a range, tuple or optional;
//   - a type with an `operator<<` (found by argument-dependent lookup): that,
//     with bool as true/false (value_text.hpp says which operators count
//     where the file does not include <ostream>);
//   - std::optional: "optional(VALUE)" or "nullopt";
//   - a range: "[A, B, C]", element by element by these rules;
//   - a tuple, pair or array-like type: "(A, B)", the same way;
//   - an enumeration: its number;
//   - anything else: its type and size, "<geometry::Point: 8 bytes>".
// (A std::string, where a file has its definition.)
template <class T, bool Stream = detail::stream_defined<T>>
auto message_form(const T& value) {
    return detail::value_text(detail::message_ref<T, Stream>(value));
}

// A message format whose "{}" placeholders match the arguments in number;
// any other use of a brace must be doubled. Checked at compile time: a
// mismatch does not compile.
template <class... Args>
class FormatString {
public:
    // A literal, or a constant that converts to std::string_view.
    template <class S>
    requires detail::text_like<S>
    consteval FormatString(const S& text) : text_(text_of_format(text)) {
        std::size_t placeholders = 0;
        for (std::size_t i = 0; i < text_.size(); ++i) {
            if (text_[i] == '{') {
                if (i + 1 < text_.size() && text_[i + 1] == '{') {
                    ++i;
                } else if (i + 1 < text_.size() && text_[i + 1] == '}') {
                    ++placeholders;
                    ++i;
                } else {
                    invalid_format("a '{' that starts no \"{}\" (write \"{{\" for a brace)");
                }
            } else if (text_[i] == '}') {
                if (i + 1 < text_.size() && text_[i + 1] == '}') {
                    ++i;
                } else {
                    invalid_format("a lone '}' (write \"}}\" for a brace)");
                }
            }
        }
        if (placeholders != sizeof...(Args))
            invalid_format("the number of \"{}\" differs from the number of arguments");
    }
    constexpr StaticText text() const { return text_; }

private:
    template <class S>
    static consteval StaticText text_of_format(const S& text) {
        if constexpr (std::is_array_v<S>) {
            // A literal: its zero is not part of the text.
            std::size_t size = 0;
            while (size + 1 < sizeof(S) && text[size] != '\0') ++size;
            return StaticText(text, size);
        } else {
            return detail::text_of(text);
        }
    }
    // Not a constant expression: reaching it stops the compilation, and the
    // compiler's note names the reason.
    static void invalid_format(const char*) {}
    StaticText text_;
};

namespace detail {

// Below zero, zero or above by the texts of two C strings; a null pointer
// comes before every text and equals only another.
int compare_c_strings(const char* left, const char* right) noexcept;

// `left == right`, by text for two C strings (not by address).
template <class L, class R>
bool values_equal(const L& left, const R& right) {
    if constexpr (c_string<L> && c_string<R>) {
        return compare_c_strings(left, right) == 0;
    } else {
        return left == right;
    }
}

// How a compared value is shown: a C string quoted (or "nullptr"), so that
// two texts that differ in their spaces are told apart; anything else by
// message_form. (A std::string, where a file has its definition.)
template <class T, bool Stream = stream_defined<T>>
auto compared_form(const T& value) {
    // Of a type that depends on T, so that the call is made where T is known.
    using Ref = typename dependent<T, ValueRef>::type;
    return value_text(Ref{__builtin_addressof(value), &write_compared<T, Stream>});
}

// `format` with each "{}" replaced by the next of `values` and doubled braces
// made single.
std::string fill_format(StaticText format, const std::string* values, std::size_t count);
// The same with the message forms of `values`.
std::string fill_format(StaticText format, const ValueRef* values, std::size_t count);

// A message of the assertion forms, as they pass it: its format and the
// ValueRefs of its arguments, which live until the form's call returns.
struct MessageRef {
    StaticText format;
    const ValueRef* values;
    std::size_t count;
};

// The message's text.
std::string message_text(MessageRef message);

// A message with its arguments' ValueRefs, made where the form fails.
template <std::size_t N>
struct Message {
    StaticText format;
    ValueRef values[N + 1];
    operator MessageRef() const { return {format, values, N}; }  // NOLINT: the same message
};

template <class... Args>
Message<sizeof...(Args)> message(FormatString<std::type_identity_t<Args>...> format, const Args&... args) {
    return {format.text(), {message_ref(args)..., ValueRef{}}};
}
}  // namespace detail

// The message of `format` with the message forms of `args` (a std::string,
// where a file has its definition).
template <class... Args>
auto format_message(FormatString<std::type_identity_t<Args>...> format, const Args&... args) {
    const detail::ValueRef values[sizeof...(Args) + 1] = {detail::message_ref(args)..., detail::ValueRef{}};
    return detail::fill_format(format.text(), values, sizeof...(Args));
}

// Raises the failure of a comparison `left OP right`:
// "assertion `left OP right` failed[: MESSAGE]\n  left: L\n right: R".
[[noreturn]] void fail_comparison(detail::string_view_type op, detail::string_view_type left,
                                  detail::string_view_type right, std::source_location where);
[[noreturn]] void fail_comparison(detail::string_view_type op, detail::string_view_type left,
                                  detail::string_view_type right, std::source_location where,
                                  std::optional<detail::string_view_type> message);

[[noreturn]] void fail_equality(detail::string_view_type left, detail::string_view_type right,
                                std::source_location where);

namespace detail {
// What the assertion forms call when they fail: the values are written
// only then, by their ValueRefs.
[[noreturn]] void fail_compared_values(const char* op, ValueRef left, ValueRef right, std::source_location where);
[[noreturn]] void fail_compared_values(const char* op, ValueRef left, ValueRef right, std::source_location where,
                                       MessageRef message);

// fail_compared_values with the values' writers, as an assertion site calls
// it: one instantiation per pair of types (and whether each is shown by a
// stream, decided where the assertion is, see value_text.hpp), in place of
// the writers' names spelled out at every assertion.
template <class L, class R, bool StreamL = stream_defined<L>, bool StreamR = stream_defined<R>>
[[noreturn]] void fail_compared(const char* op, const L& left, const R& right, std::source_location where) {
    fail_compared_values(op, ValueRef{__builtin_addressof(left), &write_compared<L, StreamL>},
                         ValueRef{__builtin_addressof(right), &write_compared<R, StreamR>}, where);
}
template <class L, class R, std::size_t N, bool StreamL = stream_defined<L>, bool StreamR = stream_defined<R>>
[[noreturn]] void fail_compared(const char* op, const L& left, const R& right, std::source_location where,
                                const Message<N>& message) {
    fail_compared_values(op, ValueRef{__builtin_addressof(left), &write_compared<L, StreamL>},
                         ValueRef{__builtin_addressof(right), &write_compared<R, StreamR>}, where, message);
}
}  // namespace detail

// Raises the failure of a truth assertion as raise_failure (failure.hpp)
// does, its payload the static text, or the text, ": " and `message`.
// Declared here, so that the assertion forms need none of the payload's
// types. RYN_ASSERT calls it directly: a failure that meets a noexcept
// boundary unwinds the stack down to the innermost frame with a clean-up
// before std::terminate runs, and the trace of that ending then starts at
// this function, as it does for a payload raised by hand.
[[noreturn]] void raise_failure(std::source_location where, const char* static_text);
[[noreturn]] void raise_failure(std::source_location where, const char* static_text, detail::MessageRef message);

}  // namespace ryn::runner

#define RYN_ASSERT(cond, ...) \
    do { \
        if (!(cond)) \
            ::ryn::runner::raise_failure( \
                ::std::source_location::current(), \
                "assertion failed: " #cond __VA_OPT__(, ::ryn::runner::detail::message(__VA_ARGS__))); \
    } while (false)

// The shared body of the two comparisons: `ok` is the test that passes.
#define RYN_DETAIL_ASSERT_COMPARE(op, ok, left, right, ...) \
    do { \
        const auto& ryn_left_ = (left); \
        const auto& ryn_right_ = (right); \
        if (!(ok)) \
            ::ryn::runner::detail::fail_compared(op, ryn_left_, ryn_right_, \
                                                 ::std::source_location::current() \
                                                     __VA_OPT__(, ::ryn::runner::detail::message(__VA_ARGS__))); \
    } while (false)

#define RYN_ASSERT_EQ(left, right, ...) \
    RYN_DETAIL_ASSERT_COMPARE("==", ::ryn::runner::detail::values_equal(ryn_left_, ryn_right_), left, \
                              right __VA_OPT__(, ) __VA_ARGS__)
#define RYN_ASSERT_NE(left, right, ...) \
    RYN_DETAIL_ASSERT_COMPARE("!=", !::ryn::runner::detail::values_equal(ryn_left_, ryn_right_), left, \
                              right __VA_OPT__(, ) __VA_ARGS__)
