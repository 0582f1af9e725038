// The terse format: rows of result characters with progress counts.
#include "runner/report/terse.hpp"

#include <utility>

#include "runner/report/console.hpp"

namespace ryn::runner {

namespace {

// A row closes after this many result characters, so that with the progress
// count it still fits a 100-column terminal.
constexpr std::uint64_t row_length = 87;

}  // namespace

TerseReport::TerseReport(ReportOutput output, bool use_color, NameWidth name_width, bool multi_threaded)
    : output_(std::move(output)), use_color_(use_color), name_width_(name_width), multi_threaded_(multi_threaded) {}

IoResult TerseReport::on_discovery_start() { return {}; }

IoResult TerseReport::on_test_discovered(const TestDescriptor& test, std::string_view kind_word) {
    return output_.write(discovery_text(test, kind_word));
}

// The terse listing is the names alone: no totals line.
IoResult TerseReport::on_discovery_finish(const ListingCounts& /*counts*/) { return {}; }

IoResult TerseReport::on_run_start(std::uint64_t test_count, std::optional<std::uint64_t> shuffle_seed) {
    progress_total_ = test_count;
    return output_.write(run_start_text(test_count, shuffle_seed));
}

IoResult TerseReport::on_test_start(const TestDescriptor& test) {
    // Only benchmarks carry the padding mark; with one thread their label
    // opens the line that "bench: ..." completes.
    if (multi_threaded_ || !test.pad_name) return {};
    return output_.write(test_label(test, name_width_.for_test(test)));
}

IoResult TerseReport::on_timeout(const TestDescriptor& test) { return output_.write(timeout_text(test)); }

IoResult TerseReport::on_result(const TestDescriptor& test, const TestVerdict& verdict,
                                const std::optional<ExecTime>& /*exec_time*/, const CapturedOutput& /*captured_output*/,
                                const ReportState& /*state*/) {
    using Kind = TestVerdict::Kind;
    switch (verdict.kind) {
    case Kind::Passed: return write_short_result(".", Color::Green);
    case Kind::Ignored: return write_short_result("i", Color::Yellow);
    case Kind::Failed:
    case Kind::FailedWithMessage:
    case Kind::TimeLimitExceeded: {
        // A failure stands on a line of its own; the row before it is closed
        // with the count as it was before this failure.
        if (progress_column_ != 0) {
            if (auto written = write_progress(); !written) return written;
        }
        ++progress_count_;
        std::string line(test.name);
        line += " --- ";
        if (auto written = output_.write(line); !written) return written;
        if (auto written = output_.write_colored("FAILED", Color::Red, use_color_); !written) return written;
        return output_.write("\n");
    }
    case Kind::Benchmarked: {
        if (multi_threaded_) {
            if (auto written = output_.write(test_label(test, name_width_.for_test(test))); !written) return written;
        }
        if (auto written = output_.write_colored("bench", Color::Cyan, use_color_); !written) return written;
        return output_.write(": " + bench_summary(verdict.bench) + "\n");
    }
    }
    return {};
}

IoResult TerseReport::write_short_result(std::string_view character, Color color) {
    if (auto written = output_.write_colored(character, color, use_color_); !written) return written;
    ++progress_count_;
    ++progress_column_;
    if (progress_column_ == row_length) return write_progress();
    return {};
}

IoResult TerseReport::write_progress() {
    // The column restarts even when the write fails: the run ends on the
    // error anyway, and the counters never describe bytes that were not shown.
    progress_column_ = 0;
    return output_.write(" " + std::to_string(progress_count_) + "/" + std::to_string(progress_total_) + "\n");
}

std::expected<bool, IoError> TerseReport::on_run_finish(const ReportState& state) {
    if (state.show_output) {
        if (auto written = write_section(output_, "successes", state.successes); !written)
            return std::unexpected(written.error());
    }
    if (state.failed != 0) {
        // Written even when only time limits failed: those tests were named
        // on their failure lines during the run.
        if (auto written = write_section(output_, "failures", state.failures); !written)
            return std::unexpected(written.error());
    }
    if (auto written = write_summary(output_, state, use_color_); !written) return std::unexpected(written.error());
    // A single ignored test would otherwise leave no trace of why it was skipped.
    if (progress_total_ == 1 && state.ignores.size() == 1 && state.ignores.front().descriptor.ignore_message) {
        const ReportedTest& ignored = state.ignores.front();
        std::string line = "test: ";
        line += ignored.descriptor.name;
        line += ", ignore_message: ";
        line += *ignored.descriptor.ignore_message;
        line += "\n\n";
        if (auto written = output_.write(line); !written) return std::unexpected(written.error());
    }
    return state.failed == 0;
}

IoResult TerseReport::on_merged_doc_times(double total_seconds, double compilation_seconds) {
    return output_.write(merged_doc_times_text(total_seconds, compilation_seconds));
}

}  // namespace ryn::runner
