// The parts of the check forms that do not depend on the checked types.
#include "runner/failure/checks.hpp"

#include <bit>
#include <cmath>
#include <charconv>
#include <cxxabi.h>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>

#include "runner/capture/test_record.hpp"
#include "runner/failure/checks_internal.hpp"
#include "runner/failure/failure.hpp"
#include "runner/text/quote.hpp"

namespace ryn::runner::detail {

void fail_check(std::string message, std::source_location where, CheckMode mode) {
    TestRecord* record = test_record_raw();
    // Outside a running test nobody would learn of a failure that goes on.
    if (mode == CheckMode::Fatal || record == nullptr) raise_failure(Payload(std::move(message)), where);
    Payload reported = report_failure(Payload(with_check_context(message)), ReportPosition::of(where));
    record->note_failure(reported.text());
}

void skip_test(std::string reason) {
    TestRecord* record = test_record_raw();
    // Only the test's own thread can leave its body; on a thread it started,
    // the skip would end that thread alone, so it is refused there.
    if (record == nullptr || !record->on_test_thread())
        raise_failure(Payload("RYN_SKIP(\"" + reason + "\") outside the thread of a running test's body"));
    record->note_skip(std::move(reason));
    throw SkipSignal{};
}

void skip_test_with(const MessageRef* reason) { skip_test(reason != nullptr ? message_text(*reason) : std::string()); }

namespace {
template <class F>
std::string shortest(F value) {
    char text[64];
    auto [end, error] = std::to_chars(text, text + sizeof text, value);
    if (error != std::errc{}) return message_form(value);
    return std::string(text, end);
}
}  // namespace

std::string exact_number(double value) { return shortest(value); }
std::string exact_number(float value) { return shortest(value); }
std::string exact_number(long double value) { return shortest(value); }

std::string headed(std::string_view head, const std::optional<std::string>& message) {
    std::string text(head);
    if (message) {
        text += ": ";
        text += *message;
    }
    return text;
}

std::string comparison_text(std::string_view head, const std::string& left, const std::string& right,
                            const std::string* message) {
    std::string text(head);
    if (message != nullptr) {
        text += ": ";
        text += *message;
    }
    text += "\n  left: ";
    text += left;
    text += "\n right: ";
    text += right;
    return text;
}

void fail_check_compared(const char* head, ValueRef left, ValueRef right, std::source_location where, CheckMode mode) {
    fail_check(comparison_text(head, value_text(left), value_text(right)), where, mode);
}

void fail_check_compared(const char* head, ValueRef left, ValueRef right, std::source_location where, CheckMode mode,
                         MessageRef message) {
    const std::string text = message_text(message);
    fail_check(comparison_text(head, value_text(left), value_text(right), &text), where, mode);
}

void fail_check_truth(const char* head, std::source_location where, CheckMode mode) {
    fail_check(std::string(head), where, mode);
}

void fail_check_truth(const char* head, std::source_location where, CheckMode mode, MessageRef message) {
    fail_check(headed(head, message_text(message)), where, mode);
}

namespace {
std::optional<std::string> optional_text(const MessageRef* message) {
    if (message == nullptr) return std::nullopt;
    return message_text(*message);
}
}  // namespace

std::string near_text(std::string_view head, const std::string& left, const std::string& right,
                      const std::string& difference, const std::string& tolerance,
                      const std::optional<std::string>& message) {
    std::string text = comparison_text(head, left, right, message ? &*message : nullptr);
    text += "\n  diff: ";
    text += difference;
    text += ", more than ";
    text += tolerance;
    return text;
}

void fail_near_values(const char* head, ValueRef a, ValueRef b, ValueRef difference, ValueRef tolerance,
                      std::source_location where, CheckMode mode, const MessageRef* message) {
    fail_check(near_text(head, value_text(a), value_text(b), value_text(difference), value_text(tolerance),
                         optional_text(message)),
               where, mode);
}

namespace {
// The bits of a floating-point value as an unsigned number that grows with
// the value, so that neighbours differ by one (and +0 and -0 are one value).
template <class U, class F>
U ordered_bits(F value) {
    const U bits = std::bit_cast<U>(value);
    constexpr U sign = U{1} << (sizeof(U) * 8 - 1);
    return (bits & sign) != 0 ? U(~bits + 1) : U(bits | sign);
}

template <class U, class F>
std::optional<std::uint64_t> apart(F a, F b) {
    if (std::isnan(a) || std::isnan(b)) return std::nullopt;
    const U x = ordered_bits<U>(a);
    const U y = ordered_bits<U>(b);
    return x > y ? x - y : y - x;
}
}  // namespace

std::optional<std::uint64_t> ulps_apart(double a, double b) noexcept { return apart<std::uint64_t>(a, b); }
std::optional<std::uint64_t> ulps_apart(float a, float b) noexcept { return apart<std::uint32_t>(a, b); }

bool within_float_eq_ulps(double a, double b) noexcept {
    const std::optional<std::uint64_t> ulps = ulps_apart(a, b);
    return ulps && *ulps <= float_eq_ulps;
}
bool within_float_eq_ulps(float a, float b) noexcept {
    const std::optional<std::uint64_t> ulps = ulps_apart(a, b);
    return ulps && *ulps <= float_eq_ulps;
}

std::string float_eq_text(std::string_view head, const std::string& left, const std::string& right,
                          std::optional<std::uint64_t> ulps, const std::optional<std::string>& message) {
    std::string text = comparison_text(head, left, right, message ? &*message : nullptr);
    text += "\n apart: ";
    text += ulps ? std::to_string(*ulps) + " ULPs" : std::string("NaN is equal to nothing");
    return text;
}

void fail_float_eq_values(const char* head, double a, double b, std::source_location where, CheckMode mode,
                          const MessageRef* message) {
    fail_check(float_eq_text(head, exact_number(a), exact_number(b), ulps_apart(a, b), optional_text(message)), where,
               mode);
}

void fail_float_eq_values(const char* head, float a, float b, std::source_location where, CheckMode mode,
                          const MessageRef* message) {
    fail_check(float_eq_text(head, exact_number(a), exact_number(b), ulps_apart(a, b), optional_text(message)), where,
               mode);
}

ThrowOutcome& ThrowOutcome::operator=(ThrowOutcome&& other) noexcept {
    if (this != &other) {
        delete thrown_;
        kind_ = other.kind_;
        thrown_ = other.thrown_;
        other.thrown_ = nullptr;
    }
    return *this;
}

ThrowOutcome::~ThrowOutcome() { delete thrown_; }

ThrowOutcome current_throw(ThrowOutcome::Kind kind) {
    auto* thrown = new Thrown;
    const std::type_info* type = abi::__cxa_current_exception_type();
    thrown->type = type != nullptr ? type_name(*type) : std::string("an exception of another language");
    ThrowOutcome outcome(kind, thrown);
    try {
        throw;
    } catch (const std::exception& e) {
        thrown->what = e.what();
    } catch (...) {
    }
    return outcome;
}

void pass_on_runner_signals() {
    // A thread's cancellation (a forced unwind) carries no C++ exception
    // object, and neither does an exception of another language.
    if (!std::current_exception()) throw;
    try {
        throw;
    } catch (const Failure&) {
        throw;
    } catch (const SkipSignal&) {
        throw;
    } catch (...) {
    }
}

ThrowOutcome caught_any() {
    pass_on_runner_signals();
    return current_throw(ThrowOutcome::Kind::Other);
}

namespace {
std::string thrown_line(const ThrowOutcome& outcome) {
    if (outcome.kind() == ThrowOutcome::Kind::Nothing || outcome.thrown() == nullptr) return "\n thrown: nothing";
    const Thrown& thrown = *outcome.thrown();
    std::string line = "\n thrown: " + thrown.type;
    if (thrown.what) line += " with message " + quoted_text(*thrown.what, QuoteStyle::Bytes);
    return line;
}
}  // namespace

void finish_throws(const ThrowOutcome& outcome, const char* head, std::source_location where, CheckMode mode,
                   const StaticText* wanted, const MessageRef* message) {
    const Thrown* thrown = outcome.thrown();
    if (outcome.kind() == ThrowOutcome::Kind::Expected &&
        (wanted == nullptr ||
         (thrown != nullptr && thrown->what && thrown->what->find(std::string_view(*wanted)) != std::string::npos)))
        return;
    std::string text = headed(std::string(head) + " failed", optional_text(message));
    text += thrown_line(outcome);
    if (outcome.kind() == ThrowOutcome::Kind::Expected) {
        text += "\n wanted: a message containing ";
        text += quoted_text(*wanted, QuoteStyle::Bytes);
    }
    fail_check(std::move(text), where, mode);
}

void finish_no_throw(const ThrowOutcome& outcome, const char* head, std::source_location where, CheckMode mode,
                     const MessageRef* message) {
    if (outcome.kind() == ThrowOutcome::Kind::Nothing) return;
    fail_check(headed(std::string(head) + " failed", optional_text(message)) + thrown_line(outcome), where, mode);
}

}  // namespace ryn::runner::detail
