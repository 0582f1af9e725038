// Choosing the report format, and the console run that drives it.
#include "runner/report/console_run.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

#include "runner/capture/capture.hpp"
#include "runner/execution/cpus.hpp"
#include "runner/execution/isolation.hpp"
#include "runner/report/console.hpp"
#include "runner/report/json.hpp"
#include "runner/report/junit.hpp"
#include "runner/report/junit_file.hpp"
#include "runner/report/pretty.hpp"
#include "runner/report/terse.hpp"
#include "runner/text/report_batch.hpp"

namespace ryn::runner {

namespace {

// Whether the report writes color sequences. The machine-readable formats
// never do, whatever --color says.
bool colors_wanted(const RunOptions& options) {
    if (options.format != ReportFormat::Pretty && options.format != ReportFormat::Terse) return false;
    switch (options.color) {
    case ColorChoice::Always: return true;
    case ColorChoice::Never: return false;
    case ColorChoice::Auto:
        // Without capture, tests print straight into the report, and color
        // sequences cut by their text would garble the terminal.
        return !options.no_capture && ::isatty(1) == 1;
    }
    return false;
}

// The report's batch for one run on standard output: on while the run
// reports, stopped (and written out) at the end, also when a failure on the
// runner's thread unwinds through the run.
class ReportBatchScope {
public:
    explicit ReportBatchScope(bool wanted) : on_(wanted && start_report_batch(report_output_descriptor)) {}
    ReportBatchScope(const ReportBatchScope&) = delete;
    ReportBatchScope& operator=(const ReportBatchScope&) = delete;
    ~ReportBatchScope() {
        // Only when the run ends early: the error that ended it is what the
        // run returns, so one from this last write would add nothing.
        if (on_) (void)stop_report_batch();
    }
    IoResult stop() {
        if (!on_) return {};
        on_ = false;
        return stop_report_batch();
    }

private:
    bool on_;
};

// Whether the report gathers its pieces into few writes. Not on a terminal,
// where each piece shows as it is written (a test's label while it runs, a
// row of progress characters as it grows); not without capture, where what
// tests print goes straight to standard output between the report's pieces
// and must stay where it was printed.
bool report_batched(const RunOptions& options) { return !options.no_capture && ::isatty(1) != 1; }

}  // namespace

std::unique_ptr<ReportFormatter> make_report(const RunOptions& options, NameWidth name_width, ReportOutput output) {
    // Resolved before anything is written: a bad thread-count setting stops
    // the program here, ahead of any report output.
    const std::size_t thread_count = options.thread_count ? *options.thread_count : default_thread_count();
    const bool multi_threaded = thread_count > 1;
    const bool use_color = colors_wanted(options);
    switch (options.format) {
    case ReportFormat::Pretty:
        return std::make_unique<PrettyReport>(std::move(output), use_color, name_width, multi_threaded,
                                              options.time_options);
    case ReportFormat::Terse:
        return std::make_unique<TerseReport>(std::move(output), use_color, name_width, multi_threaded);
    case ReportFormat::Json: return std::make_unique<JsonReport>(std::move(output));
    case ReportFormat::Junit: return std::make_unique<JunitReport>(std::move(output));
    }
    return nullptr;
}

std::expected<bool, IoError> run_tests_console(const RunOptions& options, TestList tests) {
    if (auto open = check_open(1); !open) return std::unexpected(open.error());
    ReportBatchScope batch(report_batched(options));
    std::expected<bool, IoError> succeeded = run_tests_console(options, tests,
                                                               ReportOutput::standard(colors_wanted(options)));
    IoResult flushed = batch.stop();
    if (succeeded && !flushed) return std::unexpected(flushed.error());
    return succeeded;
}

std::expected<bool, IoError> run_tests_console(const RunOptions& options, TestList tests, ReportOutput output) {
    // Padding is measured over every registered test, so the width does not
    // change with the filters; only when a padded name is shown, so that
    // picking a few tests out of a long list does not walk all of it.
    std::unique_ptr<ReportFormatter> formatter = make_report(options, NameWidth(tests), std::move(output));

    ReportState state;
    state.show_output = options.show_output;
    if (options.log_file) {
        auto fd = create_log_file(*options.log_file);
        if (!fd) return std::unexpected(fd.error());
        state.log_file = FileHandle(*fd);
    }
    // Like the log file: a document file that cannot be set up ends the run
    // before anything is written.
    auto reported = with_junit_file(options, std::move(formatter));
    if (!reported) return std::unexpected(reported.error());
    formatter = std::move(*reported);

    const auto start = std::chrono::steady_clock::now();
    const EventHandler handler = [&](RunEvent&& event) { return report_event(std::move(event), state, *formatter); };
    auto ran = isolation_in_use() ? execute_isolated(options, tests, handler) : execute_run(options, tests, handler);
    if (!ran) return std::unexpected(ran.error());
    state.exec_time = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);

    return formatter->on_run_finish(state);
}

}  // namespace ryn::runner
