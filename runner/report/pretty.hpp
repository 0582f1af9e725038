// The pretty format, the default one.
//
// Runs on the runner's thread only; every function that writes returns the
// first write error and writes nothing after it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "runner/execution/execution.hpp"
#include "runner/execution/run_options.hpp"
#include "runner/execution/test_case.hpp"
#include "runner/report/console.hpp"
#include "runner/report/output.hpp"
#include "runner/report/report.hpp"
#include "runner/text/io.hpp"

namespace ryn::runner {

// The default format: one line per test and, at the end, the sections and the
// summary. With one thread a test's label is written when it starts, so the
// open line shows what is running; with several, each line is written whole
// when its result arrives.
class PrettyReport final : public ReportFormatter {
public:
    PrettyReport(ReportOutput output, bool use_color, NameWidth name_width, bool multi_threaded,
                 std::optional<TimeOptions> time_options);

    IoResult on_discovery_start() override;
    IoResult on_test_discovered(const TestDescriptor& test, std::string_view kind_word) override;
    IoResult on_discovery_finish(const ListingCounts& counts) override;
    IoResult on_run_start(std::uint64_t test_count, std::optional<std::uint64_t> shuffle_seed) override;
    IoResult on_test_start(const TestDescriptor& test) override;
    IoResult on_timeout(const TestDescriptor& test) override;
    IoResult on_result(const TestDescriptor& test, const TestVerdict& verdict, const std::optional<ExecTime>& exec_time,
                       const CapturedOutput& captured_output, const ReportState& state) override;
    [[nodiscard]] std::expected<bool, IoError> on_run_finish(const ReportState& state) override;
    IoResult on_merged_doc_times(double total_seconds, double compilation_seconds) override;

private:
    void append_exec_time(const TestDescriptor& test, const std::optional<ExecTime>& exec_time);

    ReportOutput output_;
    // A result's line, built here and written in one piece; reused, so a
    // line costs no allocation once the buffer has grown to the longest.
    std::string line_;
    bool use_color_;
    NameWidth name_width_;
    bool multi_threaded_;
    std::optional<TimeOptions> time_options_;
};

}  // namespace ryn::runner
