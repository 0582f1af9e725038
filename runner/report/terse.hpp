// The quiet console format: one character per passing or ignored test.
//
// Rows hold at most 87 result characters and are closed by a progress count
// (" 87/200"); a failure gets a line of its own. Sections and summary are the
// pretty format's. Test times are never shown. Runner's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "runner/report/console.hpp"
#include "runner/report/output.hpp"
#include "runner/report/report.hpp"

namespace ryn::runner {

class TerseReport final : public ReportFormatter {
public:
    TerseReport(ReportOutput output, bool use_color, NameWidth name_width, bool multi_threaded);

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
    IoResult write_short_result(std::string_view character, Color color);
    IoResult write_progress();

    ReportOutput output_;
    bool use_color_;
    NameWidth name_width_;
    bool multi_threaded_;
    std::uint64_t progress_count_ = 0;   // results shown so far, benchmarks not counted
    std::uint64_t progress_column_ = 0;  // result characters on the current row
    std::uint64_t progress_total_ = 0;   // the count announced at run start
};

}  // namespace ryn::runner
