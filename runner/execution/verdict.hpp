// Turning a body's outcome into a verdict.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runner/execution/execution.hpp"
#include "runner/execution/run_options.hpp"
#include "runner/execution/test_case.hpp"
#include "runner/failure/failure.hpp"

namespace ryn::runner {

// Applies the descriptor's failure expectation to the body's outcome (no
// payload: the body succeeded; an error text a body returned counts as a
// text payload) and, for a passed test, the enforced time limit. No side effects.
// Texts in messages are shown quoted (`quoted_text` in the `Text` style).
TestVerdict decide_verdict(const TestDescriptor& descriptor, const std::optional<Payload>& failure,
                           const std::optional<TimeOptions>& time_options, const std::optional<ExecTime>& exec_time);

// The descriptor that a result of `verdict` reports: `descriptor` itself,
// or, for a test that skipped itself with a reason, a copy whose
// `ignore_message` is that reason (kept for the rest of the process, as a
// descriptor's texts must be).
TestDescriptor reported_descriptor(const TestDescriptor& descriptor, const TestVerdict& verdict);

}  // namespace ryn::runner
