// The pretty format: one line per test, then sections and the summary.
#include "runner/report/pretty.hpp"

#include <utility>

#include "runner/report/text.hpp"

namespace ryn::runner {

namespace {

// Turns each run or listing event into text and writes it to one ReportOutput straight away, so
// the order of calls is the order of the text. A result line is put together from pieces: label,
// verdict word, benchmark figures, time suffix and line feed. The label comes from on_test_start
// with one thread and from on_result with several; both test multi_threaded_, so a line gets its
// label once. Captured output is not printed as results arrive: the closing sections take it from
// the lists in ReportState.
struct VerdictWord {
    std::string text;
    Color color;
};

VerdictWord verdict_word(const TestDescriptor& test, const TestVerdict& verdict) {
    using Kind = TestVerdict::Kind;
    switch (verdict.kind) {
    case Kind::Passed: return {"ok", Color::Green};
    case Kind::Failed:
    case Kind::FailedWithMessage: return {"FAILED", Color::Red};
    case Kind::Ignored:
        // The reason joins the word and shares its color: a message "slow" gives "ignored, slow".
        if (test.ignore_message) return {"ignored, " + std::string(*test.ignore_message), Color::Yellow};
        return {"ignored", Color::Yellow};
    case Kind::TimeLimitExceeded: return {"FAILED (time limit exceeded)", Color::Red};
    case Kind::Benchmarked: return {"bench", Color::Cyan};
    }
    // Each case above returns, so only a kind that matches none of them gets here, and its word is
    // empty.
    return {{}, Color::Red};
}

}  // namespace

PrettyReport::PrettyReport(ReportOutput output, bool use_color, NameWidth name_width, bool multi_threaded,
                           std::optional<TimeOptions> time_options)
    : output_(std::move(output)),
      use_color_(use_color),
      name_width_(name_width),
      multi_threaded_(multi_threaded),
      time_options_(std::move(time_options)) {}

IoResult PrettyReport::on_discovery_start() { return {}; }

IoResult PrettyReport::on_test_discovered(const TestDescriptor& test, std::string_view kind_word) {
    return output_.write(discovery_text(test, kind_word));
}

IoResult PrettyReport::on_discovery_finish(const ListingCounts& counts) {
    // The empty line separates the names from the totals; with nothing listed
    // the totals stand alone.
    if (counts.tests + counts.benchmarks != 0) {
        if (auto written = output_.write("\n"); !written) return written;
    }
    return output_.write(listing_totals_text(counts));
}

IoResult PrettyReport::on_run_start(std::uint64_t test_count, std::optional<std::uint64_t> shuffle_seed) {
    return output_.write(run_start_text(test_count, shuffle_seed));
}

IoResult PrettyReport::on_test_start(const TestDescriptor& test) {
    // With several threads results arrive in any order, so an open label
    // would be completed by some other test's verdict.
    if (multi_threaded_) return {};
    // Leaves the line open, without a line feed; the next on_result must be for this same test, as
    // it adds only the verdict and the rest.
    return output_.write(test_label(test, name_width_.for_test(test)));
}

IoResult PrettyReport::on_timeout(const TestDescriptor& test) { return output_.write(timeout_text(test)); }

IoResult PrettyReport::on_result(const TestDescriptor& test, const TestVerdict& verdict,
                                 const std::optional<ExecTime>& exec_time, const CapturedOutput& /*captured_output*/,
                                 const ReportState& /*state*/) {
    // The rest of the line in one write: with several threads the label
    // too, as the results come in any order.
    line_.clear();
    if (multi_threaded_) append_test_label(line_, test, name_width_.for_test(test));
    VerdictWord word = verdict_word(test, verdict);
    output_.append_colored(line_, word.text, word.color, use_color_);
    if (verdict.kind == TestVerdict::Kind::Benchmarked) {
        line_ += ": ";
        line_ += bench_summary(verdict.bench);
    }
    append_exec_time(test, exec_time);
    line_ += '\n';
    return output_.write(line_);
}

void PrettyReport::append_exec_time(const TestDescriptor& test, const std::optional<ExecTime>& exec_time) {
    if (!time_options_ || !exec_time) return;
    std::string suffix = " <" + text::seconds(exec_time->duration, 3) + ">";
    if (!use_color_) {
        line_ += suffix;
        return;
    }
    const TimeLimits& limits = time_options_->limits_for(test.kind);
    if (exec_time->duration >= limits.critical) return output_.append_colored(line_, suffix, Color::Red, true);
    if (exec_time->duration >= limits.warn) return output_.append_colored(line_, suffix, Color::Yellow, true);
    line_ += suffix;
}

std::expected<bool, IoError> PrettyReport::on_run_finish(const ReportState& state) {
    if (state.show_output) {
        if (auto written = write_section(output_, "successes", state.successes); !written)
            return std::unexpected(written.error());
    }
    if (state.failed != 0) {
        // Either list may be empty while the other explains the failed count, so each heading
        // depends on its own list.
        if (!state.failures.empty()) {
            if (auto written = write_section(output_, "failures", state.failures); !written)
                return std::unexpected(written.error());
        }
        if (!state.time_failures.empty()) {
            if (auto written = write_section(output_, "failures (time limit exceeded)", state.time_failures); !written)
                return std::unexpected(written.error());
        }
    }
    if (auto written = write_summary(output_, state, use_color_); !written) return std::unexpected(written.error());
    // False means that tests failed; a failed write is reported as the error instead.
    return state.failed == 0;
}

IoResult PrettyReport::on_merged_doc_times(double total_seconds, double compilation_seconds) {
    return output_.write(merged_doc_times_text(total_seconds, compilation_seconds));
}

}  // namespace ryn::runner
