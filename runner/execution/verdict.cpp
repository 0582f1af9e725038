// Turning a body's outcome into a verdict.
#include <cstdio>

#include "runner/execution/execution.hpp"
#include "runner/text/utf8.hpp"

namespace ryn::runner {

namespace {

TestVerdict match_expectation(const TestDescriptor& descriptor, const std::optional<Payload>& failure) {
    const FailureExpectation& expected = descriptor.failure_expectation;
    if (!expected.expects_failure()) return failure ? TestVerdict::failed() : TestVerdict::passed();

    if (!failure) {
        std::string message = "test did not panic as expected";
        if (!descriptor.source_path.empty()) {
            message += " at ";
            message += descriptor.source_path;
            message += ":" + std::to_string(descriptor.start_line) + ":" + std::to_string(descriptor.start_column);
        }
        return TestVerdict::failed_with(std::move(message));
    }
    if (expected.kind == FailureExpectation::Kind::Yes) return TestVerdict::passed();

    if (!failure->is_text()) {
        return TestVerdict::failed_with("expected panic with string value,\n found non-string value: `" +
                                        failure->type_description() + "`\n     expected substring: " +
                                        quoted_text(expected.text));
    }
    if (failure->text().find(expected.text) != std::string_view::npos) return TestVerdict::passed();
    return TestVerdict::failed_with("panic did not contain expected string\n      panic message: " +
                                    quoted_text(failure->text()) +
                                    "\n expected substring: " + quoted_text(expected.text));
}

}  // namespace

std::string quoted_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t length = utf8_sequence_length(text, pos);
        const auto byte = static_cast<unsigned char>(text[pos]);
        char escape[8];
        if (length == 0) {
            // A byte that is no part of a character: shown by value, so the
            // message itself stays valid text.
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            out += escape;
            ++pos;
            continue;
        }
        if (length > 1) {
            out.append(text.substr(pos, length));
        } else {
            switch (byte) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\0': out += "\\0"; break;
                default:
                    if (byte < 0x20 || byte == 0x7F) {
                        std::snprintf(escape, sizeof escape, "\\u{%x}", byte);
                        out += escape;
                    } else {
                        out += static_cast<char>(byte);
                    }
            }
        }
        pos += length;
    }
    out += '"';
    return out;
}

TestVerdict decide_verdict(const TestDescriptor& descriptor, const std::optional<Payload>& failure,
                           const std::optional<TimeOptions>& time_options, const std::optional<ExecTime>& exec_time) {
    TestVerdict verdict = match_expectation(descriptor, failure);
    // Limits only ever turn a pass into a failure: a test that already failed
    // keeps the reason it failed for.
    if (verdict.kind == TestVerdict::Kind::Passed && time_options && time_options->enforce_limits && exec_time &&
        reaches_limit(exec_time->duration, time_options->limits_for(descriptor.kind).critical)) {
        verdict = TestVerdict::time_limit_exceeded();
    }
    return verdict;
}

}  // namespace ryn::runner
