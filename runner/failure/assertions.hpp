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
// The message is built only when the assertion fails. Values (operands and
// message arguments alike) are shown by message_form. The location is the
// macro's own position in the source.
#pragma once

#include <concepts>
#include <cstddef>
#include <optional>
#include <ostream>
#include <ranges>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "runner/failure/failure.hpp"
#include "runner/text/quote.hpp"

namespace ryn::runner {

namespace detail {

template <class T>
concept streamable = requires(std::ostream& out, const T& value) {
    out << value;
};

template <class T>
concept text_like = std::convertible_to<const T&, std::string_view>;

template <class T>
concept tuple_like = requires {
    std::tuple_size<T>::value;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// The readable name of a type ("geometry::Point").
std::string type_name(const std::type_info& type);

template <class T>
void write_value(std::ostream& out, const T& value, bool nested);

template <class Tuple, std::size_t... I>
void write_elements(std::ostream& out, const Tuple& value, std::index_sequence<I...>) {
    ((out << (I == 0 ? "" : ", "), write_value(out, std::get<I>(value), true)), ...);
}

// One value in the order of the rules of message_form.
template <class T>
void write_value(std::ostream& out, const T& value, bool nested) {
    if constexpr (std::same_as<T, signed char> || std::same_as<T, unsigned char>) {
        out << static_cast<int>(value);
    } else if constexpr (std::is_pointer_v<T> && text_like<T>) {
        if (value == nullptr) {
            out << "nullptr";
        } else if (nested) {
            out << quoted_text(value, QuoteStyle::Bytes);
        } else {
            out << value;
        }
    } else if constexpr (text_like<T> && !std::is_pointer_v<T>) {
        if (nested) {
            out << quoted_text(std::string_view(value), QuoteStyle::Bytes);
        } else if constexpr (streamable<T>) {
            out << value;
        } else {
            out << std::string_view(value);
        }
    } else if constexpr (streamable<T>) {
        out << value;
    } else if constexpr (is_optional<T>::value) {
        if (value.has_value()) {
            out << "optional(";
            write_value(out, *value, true);
            out << ')';
        } else {
            out << "nullopt";
        }
    } else if constexpr (std::ranges::input_range<const T>) {
        out << '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) out << ", ";
            first = false;
            write_value(out, element, true);
        }
        out << ']';
    } else if constexpr (tuple_like<T>) {
        out << '(';
        write_elements(out, value, std::make_index_sequence<std::tuple_size_v<T>>{});
        out << ')';
    } else if constexpr (std::is_enum_v<T>) {
        out << +static_cast<std::underlying_type_t<T>>(value);
    } else {
        out << '<' << type_name(typeid(T)) << ": " << sizeof(T) << (sizeof(T) == 1 ? " byte>" : " bytes>");
    }
}

}  // namespace detail

// How a failed assertion shows a value. The first rule that applies:
//   - signed char and unsigned char (so std::int8_t, std::uint8_t): the number;
//   - text (anything that converts to std::string_view): the text itself, or
//     quoted and escaped inside a range, tuple or optional;
//   - a type with an `operator<<` (found by argument-dependent lookup): that,
//     with bool as true/false;
//   - std::optional: "optional(VALUE)" or "nullopt";
//   - a range: "[A, B, C]", element by element by these rules;
//   - a tuple, pair or array-like type: "(A, B)", the same way;
//   - an enumeration: its number;
//   - anything else: its type and size, "<geometry::Point: 8 bytes>".
template <class T>
std::string message_form(const T& value) {
    std::ostringstream out;
    // "left: true" reads better than "left: 1" in a failed comparison of flags.
    out << std::boolalpha;
    detail::write_value(out, value, false);
    return std::move(out).str();
}

// A message format whose "{}" placeholders match the arguments in number;
// any other use of a brace must be doubled. Checked at compile time: a
// mismatch does not compile.
template <class... Args>
class FormatString {
public:
    template <class S>
    requires std::convertible_to<const S&, std::string_view>
    consteval FormatString(const S& text) : text_(text) {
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
    constexpr std::string_view text() const { return text_; }

private:
    // Not a constant expression: reaching it stops the compilation, and the
    // compiler's note names the reason.
    static void invalid_format(const char*) {}
    std::string_view text_;
};

namespace detail {

// A char pointer or array: compared by its text in the equality forms.
template <class T>
concept c_string = std::is_pointer_v<std::decay_t<T>> &&
                   std::same_as < std::remove_cv_t<std::remove_pointer_t<std::decay_t<T>>>,
char > ;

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
// message_form.
template <class T>
std::string compared_form(const T& value) {
    if constexpr (c_string<T>) {
        const char* text = value;
        return text == nullptr ? std::string("nullptr") : quoted_text(text, QuoteStyle::Bytes);
    } else {
        return message_form(value);
    }
}

// `format` with each "{}" replaced by the next of `values` and doubled braces
// made single.
std::string fill_format(std::string_view format, const std::string* values, std::size_t count);
}  // namespace detail

// The message of `format` with the message forms of `args`.
template <class... Args>
std::string format_message(FormatString<std::type_identity_t<Args>...> format, const Args&... args) {
    const std::string values[sizeof...(Args) + 1] = {message_form(args)..., std::string()};
    return detail::fill_format(format.text(), values, sizeof...(Args));
}

// Raises the failure of a comparison `left OP right`:
// "assertion `left OP right` failed[: MESSAGE]\n  left: L\n right: R".
[[noreturn]] void fail_comparison(std::string_view op, std::string_view left, std::string_view right,
                                  std::source_location where, std::optional<std::string_view> message = std::nullopt);

[[noreturn]] inline void fail_equality(std::string_view left, std::string_view right, std::source_location where) {
    fail_comparison("==", left, right, where);
}

namespace detail {
// The payload of a failed truth assertion: the static text, or the text, ": "
// and the formatted message.
inline Payload truth_payload(std::string_view static_text) { return Payload::of_static(static_text); }
template <class... Args>
Payload truth_payload(std::string_view static_text, FormatString<std::type_identity_t<Args>...> format,
                      const Args&... args) {
    std::string text(static_text);
    text += ": ";
    text += format_message<Args...>(format, args...);
    return Payload(std::move(text));
}
}  // namespace detail

}  // namespace ryn::runner

#define RYN_ASSERT(cond, ...) \
    do { \
        if (!(cond)) \
            ::ryn::runner::raise_failure( \
                ::ryn::runner::detail::truth_payload("assertion failed: " #cond __VA_OPT__(, ) __VA_ARGS__), \
                ::std::source_location::current()); \
    } while (false)

// The shared body of the two comparisons: `ok` is the test that passes.
#define RYN_DETAIL_ASSERT_COMPARE(op, ok, left, right, ...) \
    do { \
        const auto& ryn_left_ = (left); \
        const auto& ryn_right_ = (right); \
        if (!(ok)) \
            ::ryn::runner::fail_comparison(op, ::ryn::runner::detail::compared_form(ryn_left_), \
                                           ::ryn::runner::detail::compared_form(ryn_right_), \
                                           ::std::source_location::current() \
                                               __VA_OPT__(, ::ryn::runner::format_message(__VA_ARGS__))); \
    } while (false)

#define RYN_ASSERT_EQ(left, right, ...) \
    RYN_DETAIL_ASSERT_COMPARE("==", ::ryn::runner::detail::values_equal(ryn_left_, ryn_right_), left, \
                              right __VA_OPT__(, ) __VA_ARGS__)
#define RYN_ASSERT_NE(left, right, ...) \
    RYN_DETAIL_ASSERT_COMPARE("!=", !::ryn::runner::detail::values_equal(ryn_left_, ryn_right_), left, \
                              right __VA_OPT__(, ) __VA_ARGS__)
