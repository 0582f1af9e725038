// The JSON event-lines report: one JSON object per line, for every event of a
// run and, in a listing, for every listed test.
//
// A line is "{ ", the members separated by ", ", " }" and a line feed; a member
// is "\"key\": value". Text values are read as UTF-8 (invalid sequences become
// U+FFFD, so every line parses) and escaped with escape_json_text; numbers and
// booleans stand bare. Members come in a fixed order per line kind.
//
// Ownership and threading: the report owns its output and keeps nothing from
// one operation to the next. Only the runner's thread calls it.
//
// Errors: each operation builds its whole line, line feed included, and hands
// it to the output in one write, so text that tests print themselves while
// capture is off can land between two lines but never inside one. A failed
// write is returned as is and nothing more of that line is written.
#pragma once

#include <string>

#include "runner/report/output.hpp"
#include "runner/report/report.hpp"

namespace ryn::runner {

class JsonReport final : public ReportFormatter {
public:
    // Color and terminal-ness of `output` are ignored: the lines are for programs.
    explicit JsonReport(ReportOutput output);

    // { "type": "suite", "event": "discovery" }
    IoResult on_discovery_start() override;
    // "type" (the kind word), "event": "discovered", "name", "ignore" (the flag
    // after selection), "ignore_message" (empty when none), "source_path",
    // "start_line", "start_col", "end_line", "end_col", then "attributes":
    // ["serial"] only for a serial test.
    IoResult on_test_discovered(const TestDescriptor& test, std::string_view kind_word) override;
    // "type": "suite", "event": "completed", "tests", "benchmarks", "total"
    // (their sum), "ignored".
    IoResult on_discovery_finish(const ListingCounts& counts) override;
    // "type": "suite", "event": "started", "test_count", then "shuffle_seed"
    // only when the run is shuffled.
    IoResult on_run_start(std::uint64_t test_count, std::optional<std::uint64_t> shuffle_seed) override;
    // "type": "test", "event": "started", "name".
    IoResult on_test_start(const TestDescriptor& test) override;
    // "type": "test", "event": "timeout", "name".
    IoResult on_timeout(const TestDescriptor& test) override;
    // "type": "test", "name", "event" ("ok", "failed" or "ignored"); "exec_time"
    // when measured; "stdout" when the output is not empty and either
    // `state.show_output` is set or the verdict is not Passed; then "message"
    // (FailedWithMessage; Ignored with an ignore message) or "reason": "time
    // limit exceeded" (TimeLimitExceeded). A Benchmarked result is a line of
    // its own: "type": "bench", "name", "median", "deviation" (nanoseconds).
    IoResult on_result(const TestDescriptor& test, const TestVerdict& verdict, const std::optional<ExecTime>& exec_time,
                       const CapturedOutput& captured_output, const ReportState& state) override;
    // "type": "suite", "event" ("ok" when `state.failed` is 0, else "failed"),
    // "passed", "failed", "ignored", "measured", "filtered_out", "exec_time".
    // True when `state.failed` is 0.
    [[nodiscard]] std::expected<bool, IoError> on_run_finish(const ReportState& state) override;
    // "type": "report", "total_time", "compilation_time" (seconds).
    IoResult on_merged_doc_times(double total_seconds, double compilation_seconds) override;

private:
    ReportOutput output_;
    // The line being built; reused, so a line costs no allocation once the
    // buffer has grown to the longest line so far.
    std::string line_;
};

}  // namespace ryn::runner
