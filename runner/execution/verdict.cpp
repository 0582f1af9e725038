// Turning a body's outcome into a verdict.
#include "runner/execution/verdict.hpp"

#include <deque>
#include <mutex>

#include "runner/text/quote.hpp"

namespace ryn::runner {

namespace {

// The checks run from general to specific, and each return narrows what follows: past the
// `!failure` branch a payload is certain to exist, so the later steps dereference `failure`
// without testing it again.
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
    // Has to come before the text check, since here a payload that is not text passes too.
    if (expected.kind == FailureExpectation::Kind::Yes) return TestVerdict::passed();

    if (!failure->is_text()) {
        return TestVerdict::failed_with("expected panic with string value,\n found non-string value: `" +
                                        failure->type_description() +
                                        "`\n     expected substring: " + quoted_text(expected.text, QuoteStyle::Text));
    }
    // A case-sensitive substring match at any position: expecting "out of range" accepts "index 7
    // out of range" but not "Out of range".
    if (failure->text().find(expected.text) != std::string_view::npos) return TestVerdict::passed();
    return TestVerdict::failed_with("panic did not contain expected string\n      panic message: " +
                                    quoted_text(failure->text(), QuoteStyle::Text) +
                                    "\n expected substring: " + quoted_text(expected.text, QuoteStyle::Text));
}

// A copy of `text` that lives as long as the process: a descriptor's texts
// are views that every copy of it may keep. Only skip reasons come here,
// one per skipped test.
std::string_view kept_for_good(std::string text) {
    static std::mutex mutex;
    static auto* kept = new std::deque<std::string>;
    std::lock_guard lock(mutex);
    return kept->emplace_back(std::move(text));
}

}  // namespace

TestDescriptor reported_descriptor(const TestDescriptor& descriptor, const TestVerdict& verdict) {
    if (!verdict.skipped || verdict.message.empty()) return descriptor;
    TestDescriptor skipped = descriptor;
    skipped.ignore_message = kept_for_good(verdict.message);
    return skipped;
}

TestVerdict decide_verdict(const TestDescriptor& descriptor, const std::optional<Payload>& failure,
                           const std::optional<TimeOptions>& time_options, const std::optional<ExecTime>& exec_time) {
    // A test that failed as expected is Passed by now, so the time limit below applies to it as
    // well.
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
