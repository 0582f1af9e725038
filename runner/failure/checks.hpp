// The check forms beyond RYN_ASSERT, RYN_ASSERT_EQ and RYN_ASSERT_NE: each in
// a fatal form (RYN_ASSERT_*: the failure unwinds out of the body) and a
// non-fatal one (RYN_CHECK_*: the failure is reported and noted on the
// running test, and the body goes on; the test fails when it ends).
//
//   RYN_CHECK(cond)                   "check failed: COND"
//   RYN_CHECK_EQ(a, b), RYN_CHECK_NE  "check `a == b` failed\n  left: A\n right: B"
//   RYN_ASSERT_LT / _LE / _GT / _GE   "assertion `a < b` failed\n  left: A\n right: B"
//   RYN_CHECK_LT / _LE / _GT / _GE    "check `a < b` failed\n  left: A\n right: B"
//   RYN_ASSERT_NEAR(a, b, tolerance)  "assertion `a` within `tolerance` of `b` failed\n"
//                                     "  left: A\n right: B\n  diff: D, more than T"
//   RYN_ASSERT_FLOAT_EQ(a, b)         equal within 4 units in the last place:
//                                     "assertion `a` equals `b` within 4 ULPs failed\n"
//                                     "  left: A\n right: B\n apart: N ULPs"
//   RYN_ASSERT_THROWS(expr, Type)     "assertion `expr` throws `Type` failed\n thrown: nothing"
//   RYN_ASSERT_THROWS(expr, Type, text)   also the exception's what() must contain text
//   RYN_ASSERT_NO_THROW(expr)         "assertion `expr` throws nothing failed\n thrown: TYPE ..."
//   (and RYN_CHECK_NEAR, RYN_CHECK_FLOAT_EQ, RYN_CHECK_THROWS, RYN_CHECK_NO_THROW)
//   RYN_SKIP("why {}", v)             ends the body; the test is reported ignored, with the reason
//   RYN_INFO("frame {}", i)           context for every failure of the rest of the scope
//
// Every form takes the optional message of assertions.hpp after its
// operands (after the text, for THROWS: pass "" to give a message alone).
// Both expressions are shown as written, both values as message_form shows
// them, floating-point values in their shortest exact decimal form. Two C
// strings (char pointers or arrays, in EQ/NE/LT/... here and in RYN_ASSERT_EQ
// and RYN_ASSERT_NE) are compared by their text, a null pointer equal only
// to another, and shown quoted. A non-fatal check outside a running test
// raises its failure like the fatal form.
#pragma once

#include "runner/failure/assertions.hpp"
#include "runner/failure/check_context.hpp"
#include "runner/text/standard_declarations.hpp"
#include "runner/text/static_text.hpp"

namespace ryn::runner {

// What a failed check does: unwind out of the body, or note and go on.
enum class CheckMode : std::uint8_t { Fatal, Continue };

// Thrown by RYN_SKIP to leave the body; the runner catches it. Derives from
// nothing, so that bodies catching std::exception let it through.
struct SkipSignal {};

namespace detail {

// Reports the failure with `message` at `where` and notes it on the running
// test; then raises it (Fatal, or no running test) or returns (Continue).
void fail_check(std::string message, std::source_location where, CheckMode mode);

// Notes the skip on the running test and leaves the body.
[[noreturn]] void skip_test(std::string reason);
// The same with the reason's message, or none.
[[noreturn]] void skip_test_with(const MessageRef* reason);
[[noreturn]] inline void skip_test_with() { skip_test_with(nullptr); }
template <class... Args>
[[noreturn]] void skip_test_with(FormatString<std::type_identity_t<Args>...> format, const Args&... args) {
    const Message<sizeof...(Args)> reason = message<Args...>(format, args...);
    const MessageRef given = reason;
    skip_test_with(&given);
}

enum class Order : std::uint8_t { Less, LessOrEqual, Greater, GreaterOrEqual };

template <Order order, class L, class R>
bool check_order(const L& left, const R& right) {
    if constexpr (c_string<L> && c_string<R>) {
        return check_order<order>(compare_c_strings(left, right), 0);
    } else if constexpr (order == Order::Less) {
        return static_cast<bool>(left < right);
    } else if constexpr (order == Order::LessOrEqual) {
        return static_cast<bool>(left <= right);
    } else if constexpr (order == Order::Greater) {
        return static_cast<bool>(left > right);
    } else {
        return static_cast<bool>(left >= right);
    }
}

// The shortest decimal text that reads back as `value`.
std::string exact_number(double value);
std::string exact_number(float value);
std::string exact_number(long double value);

// How a compared value is shown: floating point exactly, everything else
// as the equality assertions show it.
// (A std::string, where a file has its definition.)
template <class T, bool Stream = stream_defined<T>>
auto shown_value(const T& value) {
    // Of a type that depends on T, so that the call is made where T is known.
    using Ref = typename dependent<T, ValueRef>::type;
    return value_text(Ref{__builtin_addressof(value), &write_shown<T, Stream>});
}

// "HEAD[: MESSAGE]\n  left: L\n right: R"
std::string comparison_text(string_view_type head, const std::string& left, const std::string& right,
                            const std::string* message = nullptr);

// The message of a form that takes further operands after its values: none,
// or the message's format and arguments, which live until the form's call
// returns; given_message makes either a pointer (null for none).
struct NoMessage {};
inline NoMessage optional_message() { return {}; }
template <class... Args>
Message<sizeof...(Args)> optional_message(FormatString<std::type_identity_t<Args>...> format, const Args&... args) {
    return message<Args...>(format, args...);
}
inline const MessageRef* given_message(NoMessage) { return nullptr; }
inline const MessageRef* given_message(const MessageRef& message) { return &message; }

// "HEAD[: MESSAGE]" for the truth check.
std::string headed(string_view_type head, const std::optional<std::string>& message);

// What the comparison and truth checks call when they fail: "HEAD[:
// MESSAGE]\n  left: L\n right: R" with the values written only then, and
// "HEAD[: MESSAGE]".
void fail_check_compared(const char* head, ValueRef left, ValueRef right, std::source_location where, CheckMode mode);
void fail_check_compared(const char* head, ValueRef left, ValueRef right, std::source_location where, CheckMode mode,
                         MessageRef message);
// fail_check_compared with the values' writers, as a check site calls it:
// one instantiation per pair of types (and whether each is shown by a
// stream, decided where the check is, see value_text.hpp), in place of the
// writers' names spelled out at every check.
template <class L, class R, bool StreamL = stream_defined<L>, bool StreamR = stream_defined<R>>
void fail_check_shown(const char* head, const L& left, const R& right, std::source_location where, CheckMode mode) {
    fail_check_compared(head, ValueRef{__builtin_addressof(left), &write_shown<L, StreamL>},
                        ValueRef{__builtin_addressof(right), &write_shown<R, StreamR>}, where, mode);
}
template <class L, class R, std::size_t N, bool StreamL = stream_defined<L>, bool StreamR = stream_defined<R>>
void fail_check_shown(const char* head, const L& left, const R& right, std::source_location where, CheckMode mode,
                      const Message<N>& message) {
    fail_check_compared(head, ValueRef{__builtin_addressof(left), &write_shown<L, StreamL>},
                        ValueRef{__builtin_addressof(right), &write_shown<R, StreamR>}, where, mode, message);
}
void fail_check_truth(const char* head, std::source_location where, CheckMode mode);
void fail_check_truth(const char* head, std::source_location where, CheckMode mode, MessageRef message);

// |value|, without <cmath>.
template <class F>
F magnitude(F value) {
    if constexpr (same<F, long double>) {
        return __builtin_fabsl(value);
    } else if constexpr (same<F, float>) {
        return __builtin_fabsf(value);
    } else {
        return __builtin_fabs(value);
    }
}

// Within `tolerance` of each other (never for a NaN).
template <class A, class B, class T>
bool check_near(const A& a, const B& b, const T& tolerance) {
    using F = std::common_type_t<A, B, T, double>;
    const F difference = magnitude(static_cast<F>(a) - static_cast<F>(b));
    return difference <= static_cast<F>(tolerance);
}

std::string near_text(string_view_type head, const std::string& left, const std::string& right,
                      const std::string& difference, const std::string& tolerance,
                      const std::optional<std::string>& message);

// The failure of NEAR: "HEAD[: MESSAGE]\n  left: A\n right: B\n  diff: D,
// more than T", written out of line.
void fail_near_values(const char* head, ValueRef a, ValueRef b, ValueRef difference, ValueRef tolerance,
                      std::source_location where, CheckMode mode, const MessageRef* message);

template <class A, class B, class T>
void fail_near(const char* head, const A& a, const B& b, const T& tolerance, std::source_location where, CheckMode mode,
               const MessageRef* message) {
    using F = std::common_type_t<A, B, T, double>;
    const F difference = magnitude(static_cast<F>(a) - static_cast<F>(b));
    fail_near_values(head, ValueRef{__builtin_addressof(a), &write_shown<A, stream_defined<A>>},
                     ValueRef{__builtin_addressof(b), &write_shown<B, stream_defined<B>>},
                     ValueRef{&difference, &write_shown<F, false>},
                     ValueRef{__builtin_addressof(tolerance), &write_shown<T, stream_defined<T>>}, where, mode,
                     message);
}

// How many representable values of the type lie between the two, counting
// one of the ends; none when either is a NaN.
std::optional<std::uint64_t> ulps_apart(double a, double b) noexcept;
std::optional<std::uint64_t> ulps_apart(float a, float b) noexcept;

inline constexpr std::uint64_t float_eq_ulps = 4;

// Within float_eq_ulps of each other (never for a NaN).
bool within_float_eq_ulps(double a, double b) noexcept;
bool within_float_eq_ulps(float a, float b) noexcept;

template <class A, class B>
using float_type = std::conditional_t<same<A, float> && same<B, float>, float, double>;

template <class A, class B>
bool check_float_eq(const A& a, const B& b) {
    static_assert(std::is_floating_point_v<A> && std::is_floating_point_v<B>,
                  "FLOAT_EQ compares floating point values");
    using F = float_type<A, B>;
    return within_float_eq_ulps(static_cast<F>(a), static_cast<F>(b));
}

std::string float_eq_text(string_view_type head, const std::string& left, const std::string& right,
                          std::optional<std::uint64_t> apart, const std::optional<std::string>& message);

// The failure of FLOAT_EQ, written out of line.
void fail_float_eq_values(const char* head, double a, double b, std::source_location where, CheckMode mode,
                          const MessageRef* message);
void fail_float_eq_values(const char* head, float a, float b, std::source_location where, CheckMode mode,
                          const MessageRef* message);

template <class A, class B>
void fail_float_eq(const char* head, const A& a, const B& b, std::source_location where, CheckMode mode,
                   const MessageRef* message) {
    using F = float_type<A, B>;
    fail_float_eq_values(head, static_cast<F>(a), static_cast<F>(b), where, mode, message);
}

// The exception that an expression under THROWS / NO_THROW threw: its
// type's name and, for a std::exception, its what() (checks.cpp).
struct Thrown;

// What an expression under THROWS / NO_THROW did.
class ThrowOutcome {
public:
    enum class Kind : std::uint8_t { Nothing, Expected, Other };

    ThrowOutcome() = default;
    ThrowOutcome(Kind kind, Thrown* thrown) : kind_(kind), thrown_(thrown) {}
    ThrowOutcome(ThrowOutcome&& other) noexcept : kind_(other.kind_), thrown_(other.thrown_) {
        other.thrown_ = nullptr;
    }
    ThrowOutcome& operator=(ThrowOutcome&& other) noexcept;
    ~ThrowOutcome();

    Kind kind() const { return kind_; }
    // Null for Nothing.
    const Thrown* thrown() const { return thrown_; }

private:
    Kind kind_ = Kind::Nothing;
    Thrown* thrown_ = nullptr;
};

// The outcome for the exception being handled (call inside a catch).
ThrowOutcome current_throw(ThrowOutcome::Kind kind);

// Inside a catch: rethrows what is no exception of the checked expression's
// own, a failure or a skip raised inside it and a thread's cancellation
// (which carries no exception object), so that it passes on.
void pass_on_runner_signals();

// The outcome for the exception being handled, which THROWS expects to be a
// `Type` (call inside a catch).
template <class Type>
ThrowOutcome caught() {
    pass_on_runner_signals();
    try {
        throw;
    } catch (const Type&) {
        return current_throw(ThrowOutcome::Kind::Expected);
    } catch (...) {
        return current_throw(ThrowOutcome::Kind::Other);
    }
}
// The same for NO_THROW, which expects none.
ThrowOutcome caught_any();

// Fails unless the outcome is the expected exception (whose what()
// contains `text`, unless that is null).
void finish_throws(const ThrowOutcome& outcome, const char* head, std::source_location where, CheckMode mode,
                   const StaticText* text, const MessageRef* message);

inline void check_throws(const ThrowOutcome& outcome, const char* head, std::source_location where, CheckMode mode) {
    finish_throws(outcome, head, where, mode, nullptr, nullptr);
}
inline void check_throws(const ThrowOutcome& outcome, const char* head, std::source_location where, CheckMode mode,
                         StaticText text) {
    finish_throws(outcome, head, where, mode, &text, nullptr);
}
template <class... Args>
void check_throws(const ThrowOutcome& outcome, const char* head, std::source_location where, CheckMode mode,
                  StaticText text, FormatString<std::type_identity_t<Args>...> format, const Args&... args) {
    const Message<sizeof...(Args)> kept = message<Args...>(format, args...);
    const MessageRef given = kept;
    finish_throws(outcome, head, where, mode, &text, &given);
}

void finish_no_throw(const ThrowOutcome& outcome, const char* head, std::source_location where, CheckMode mode,
                     const MessageRef* message);

}  // namespace detail
}  // namespace ryn::runner

#define RYN_DETAIL_CAT2(a, b) a##b
#define RYN_DETAIL_CAT(a, b) RYN_DETAIL_CAT2(a, b)

#define RYN_DETAIL_TRUTH(mode, word, cond, ...) \
    do { \
        if (!(cond)) \
            ::ryn::runner::detail::fail_check_truth(word " failed: " #cond, ::std::source_location::current(), \
                                                    mode __VA_OPT__(, ::ryn::runner::detail::message(__VA_ARGS__))); \
    } while (false)

// The shared body of the comparison checks: `ok` is the test that passes.
#define RYN_DETAIL_COMPARED(mode, word, op, ok, left, right, ...) \
    do { \
        const auto& ryn_left_ = (left); \
        const auto& ryn_right_ = (right); \
        if (!(ok)) \
            ::ryn::runner::detail::fail_check_shown(word " `" #left " " op " " #right "` failed", ryn_left_, \
                                                    ryn_right_, ::std::source_location::current(), \
                                                    mode __VA_OPT__(, ::ryn::runner::detail::message(__VA_ARGS__))); \
    } while (false)

#define RYN_DETAIL_EQUALITY(mode, word, equal, op, left, right, ...) \
    RYN_DETAIL_COMPARED(mode, word, op, ::ryn::runner::detail::values_equal(ryn_left_, ryn_right_) == (equal), left, \
                        right __VA_OPT__(, ) __VA_ARGS__)

#define RYN_DETAIL_ORDER(mode, word, op, order, left, right, ...) \
    RYN_DETAIL_COMPARED(mode, word, op, \
                        ::ryn::runner::detail::check_order<::ryn::runner::detail::Order::order>(ryn_left_, \
                                                                                                ryn_right_), \
                        left, right __VA_OPT__(, ) __VA_ARGS__)

#define RYN_DETAIL_NEAR(mode, word, a, b, tolerance, ...) \
    do { \
        const auto& ryn_a_ = (a); \
        const auto& ryn_b_ = (b); \
        const auto& ryn_tolerance_ = (tolerance); \
        if (!::ryn::runner::detail::check_near(ryn_a_, ryn_b_, ryn_tolerance_)) \
            ::ryn::runner::detail::fail_near( \
                word " `" #a "` within `" #tolerance "` of `" #b "` failed", ryn_a_, ryn_b_, ryn_tolerance_, \
                ::std::source_location::current(), mode, \
                ::ryn::runner::detail::given_message(::ryn::runner::detail::optional_message(__VA_ARGS__))); \
    } while (false)

#define RYN_DETAIL_FLOAT_EQ(mode, word, a, b, ...) \
    do { \
        const auto& ryn_a_ = (a); \
        const auto& ryn_b_ = (b); \
        if (!::ryn::runner::detail::check_float_eq(ryn_a_, ryn_b_)) \
            ::ryn::runner::detail::fail_float_eq( \
                word " `" #a "` equals `" #b "` within 4 ULPs failed", ryn_a_, ryn_b_, \
                ::std::source_location::current(), mode, \
                ::ryn::runner::detail::given_message(::ryn::runner::detail::optional_message(__VA_ARGS__))); \
    } while (false)

// A failure or a skip inside the expression is no exception of the
// expression's own: it passes on. So does a thread's cancellation, which
// carries no exception object.
#define RYN_DETAIL_THROWS(mode, word, expression, Type, ...) \
    do { \
        ::ryn::runner::detail::ThrowOutcome ryn_outcome_; \
        try { \
            static_cast<void>(expression); \
        } catch (...) { \
            ryn_outcome_ = ::ryn::runner::detail::caught<Type>(); \
        } \
        ::ryn::runner::detail::check_throws(ryn_outcome_, word " `" #expression "` throws `" #Type "`", \
                                            ::std::source_location::current(), mode __VA_OPT__(, ) __VA_ARGS__); \
    } while (false)

#define RYN_DETAIL_NO_THROW(mode, word, expression, ...) \
    do { \
        ::ryn::runner::detail::ThrowOutcome ryn_outcome_; \
        try { \
            static_cast<void>(expression); \
        } catch (...) { \
            ryn_outcome_ = ::ryn::runner::detail::caught_any(); \
        } \
        ::ryn::runner::detail::finish_no_throw( \
            ryn_outcome_, word " `" #expression "` throws nothing", ::std::source_location::current(), mode, \
            ::ryn::runner::detail::given_message(::ryn::runner::detail::optional_message(__VA_ARGS__))); \
    } while (false)

#define RYN_DETAIL_FATAL ::ryn::runner::CheckMode::Fatal
#define RYN_DETAIL_GO_ON ::ryn::runner::CheckMode::Continue

#define RYN_CHECK(cond, ...) RYN_DETAIL_TRUTH(RYN_DETAIL_GO_ON, "check", cond __VA_OPT__(, ) __VA_ARGS__)

#define RYN_CHECK_EQ(left, right, ...) \
    RYN_DETAIL_EQUALITY(RYN_DETAIL_GO_ON, "check", true, "==", left, right __VA_OPT__(, ) __VA_ARGS__)
#define RYN_CHECK_NE(left, right, ...) \
    RYN_DETAIL_EQUALITY(RYN_DETAIL_GO_ON, "check", false, "!=", left, right __VA_OPT__(, ) __VA_ARGS__)

#define RYN_ASSERT_LT(left, right, ...) \
    RYN_DETAIL_ORDER(RYN_DETAIL_FATAL, "assertion", "<", Less, left, right __VA_OPT__(, ) __VA_ARGS__)
#define RYN_ASSERT_LE(left, right, ...) \
    RYN_DETAIL_ORDER(RYN_DETAIL_FATAL, "assertion", "<=", LessOrEqual, left, right __VA_OPT__(, ) __VA_ARGS__)
#define RYN_ASSERT_GT(left, right, ...) \
    RYN_DETAIL_ORDER(RYN_DETAIL_FATAL, "assertion", ">", Greater, left, right __VA_OPT__(, ) __VA_ARGS__)
#define RYN_ASSERT_GE(left, right, ...) \
    RYN_DETAIL_ORDER(RYN_DETAIL_FATAL, "assertion", ">=", GreaterOrEqual, left, right __VA_OPT__(, ) __VA_ARGS__)
#define RYN_CHECK_LT(left, right, ...) \
    RYN_DETAIL_ORDER(RYN_DETAIL_GO_ON, "check", "<", Less, left, right __VA_OPT__(, ) __VA_ARGS__)
#define RYN_CHECK_LE(left, right, ...) \
    RYN_DETAIL_ORDER(RYN_DETAIL_GO_ON, "check", "<=", LessOrEqual, left, right __VA_OPT__(, ) __VA_ARGS__)
#define RYN_CHECK_GT(left, right, ...) \
    RYN_DETAIL_ORDER(RYN_DETAIL_GO_ON, "check", ">", Greater, left, right __VA_OPT__(, ) __VA_ARGS__)
#define RYN_CHECK_GE(left, right, ...) \
    RYN_DETAIL_ORDER(RYN_DETAIL_GO_ON, "check", ">=", GreaterOrEqual, left, right __VA_OPT__(, ) __VA_ARGS__)

#define RYN_ASSERT_NEAR(a, b, tolerance, ...) \
    RYN_DETAIL_NEAR(RYN_DETAIL_FATAL, "assertion", a, b, tolerance __VA_OPT__(, ) __VA_ARGS__)
#define RYN_CHECK_NEAR(a, b, tolerance, ...) \
    RYN_DETAIL_NEAR(RYN_DETAIL_GO_ON, "check", a, b, tolerance __VA_OPT__(, ) __VA_ARGS__)
#define RYN_ASSERT_FLOAT_EQ(a, b, ...) \
    RYN_DETAIL_FLOAT_EQ(RYN_DETAIL_FATAL, "assertion", a, b __VA_OPT__(, ) __VA_ARGS__)
#define RYN_CHECK_FLOAT_EQ(a, b, ...) RYN_DETAIL_FLOAT_EQ(RYN_DETAIL_GO_ON, "check", a, b __VA_OPT__(, ) __VA_ARGS__)

#define RYN_ASSERT_THROWS(expression, ...) RYN_DETAIL_THROWS(RYN_DETAIL_FATAL, "assertion", expression, __VA_ARGS__)
#define RYN_CHECK_THROWS(expression, ...) RYN_DETAIL_THROWS(RYN_DETAIL_GO_ON, "check", expression, __VA_ARGS__)
#define RYN_ASSERT_NO_THROW(expression, ...) \
    RYN_DETAIL_NO_THROW(RYN_DETAIL_FATAL, "assertion", expression __VA_OPT__(, ) __VA_ARGS__)
#define RYN_CHECK_NO_THROW(expression, ...) \
    RYN_DETAIL_NO_THROW(RYN_DETAIL_GO_ON, "check", expression __VA_OPT__(, ) __VA_ARGS__)

#define RYN_SKIP(...) ::ryn::runner::detail::skip_test_with(__VA_ARGS__)

#define RYN_INFO(...) \
    const ::ryn::runner::ScopedContext RYN_DETAIL_CAT(ryn_info_, __LINE__)(::ryn::runner::detail::message(__VA_ARGS__))
