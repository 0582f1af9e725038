#include "runner/report/junit_file.hpp"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "runner/report/output.hpp"
#include "runner/text/report_batch.hpp"

namespace ryn::runner {

namespace {

// The first error of two results, the earlier one winning.
IoResult first_error(IoResult earlier, IoResult later) {
    if (!earlier) return earlier;
    return later;
}

}  // namespace

std::expected<std::unique_ptr<JunitFileReport>, IoError> JunitFileReport::open(const std::string& path,
                                                                               std::unique_ptr<ReportFormatter> shown) {
    // An empty path would otherwise put the partial file, named after it,
    // into the working directory.
    if (path.empty()) return std::unexpected(IoError{ENOENT});

    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
        // A device, pipe or link is written through, as the log file would
        // be: removing or renaming over "/dev/null" or a link a user set up
        // would replace it with a plain file. A directory fails right here.
        auto fd = create_log_file(path);
        if (!fd) return std::unexpected(fd.error());
        return std::unique_ptr<JunitFileReport>(new JunitFileReport(std::move(shown), path, "", *fd));
    }

    // The process id keeps two runs that are handed the same path from
    // writing into one partial file; whichever renames last wins whole.
    std::string partial = path + ".partial-" + std::to_string(::getpid());
    auto fd = create_log_file(partial);
    if (!fd) return std::unexpected(fd.error());
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        const IoError error{errno};
        ::close(*fd);
        ::unlink(partial.c_str());
        return std::unexpected(error);
    }
    return std::unique_ptr<JunitFileReport>(new JunitFileReport(std::move(shown), path, std::move(partial), *fd));
}

JunitFileReport::JunitFileReport(std::unique_ptr<ReportFormatter> shown, std::string path, std::string partial_path,
                                 int fd)
    : shown_(std::move(shown)),
      path_(std::move(path)),
      partial_path_(std::move(partial_path)),
      file_(fd),
      document_(ReportOutput(std::make_unique<FdSink>(fd), std::nullopt)) {}

JunitFileReport::~JunitFileReport() {
    // A run that ended with an error (or was abandoned) leaves no partial
    // file; only a process that dies mid-run cannot clean up after itself.
    if (!completed_ && !partial_path_.empty()) ::unlink(partial_path_.c_str());
}

IoResult JunitFileReport::on_discovery_start() { return shown_->on_discovery_start(); }

IoResult JunitFileReport::on_test_discovered(const TestDescriptor& test, std::string_view kind_word) {
    return shown_->on_test_discovered(test, kind_word);
}

IoResult JunitFileReport::on_discovery_finish(const ListingCounts& counts) {
    return shown_->on_discovery_finish(counts);
}

IoResult JunitFileReport::on_run_start(std::uint64_t test_count, std::optional<std::uint64_t> shuffle_seed) {
    IoResult shown = shown_->on_run_start(test_count, shuffle_seed);
    return first_error(std::move(shown), document_.on_run_start(test_count, shuffle_seed));
}

IoResult JunitFileReport::on_test_start(const TestDescriptor& test) {
    IoResult shown = shown_->on_test_start(test);
    return first_error(std::move(shown), document_.on_test_start(test));
}

IoResult JunitFileReport::on_timeout(const TestDescriptor& test) {
    IoResult shown = shown_->on_timeout(test);
    return first_error(std::move(shown), document_.on_timeout(test));
}

IoResult JunitFileReport::on_result(const TestDescriptor& test, const TestVerdict& verdict,
                                    const std::optional<ExecTime>& exec_time, const CapturedOutput& captured_output,
                                    const ReportState& state) {
    IoResult shown = shown_->on_result(test, verdict, exec_time, captured_output, state);
    return first_error(std::move(shown), document_.on_result(test, verdict, exec_time, captured_output, state));
}

std::expected<bool, IoError> JunitFileReport::on_run_finish(const ReportState& state) {
    std::expected<bool, IoError> shown = shown_->on_run_finish(state);
    // What the shown report gathered goes out now: a standard output that
    // fails at its end fails the run, as it does when each piece is
    // written at once.
    if (shown) {
        if (IoResult flushed = flush_report_batch(); !flushed) shown = std::unexpected(flushed.error());
    }
    // The document is whole even when standard output failed just now, so it
    // still takes its place; the run ends with that error all the same.
    if (auto written = document_.on_run_finish(state); !written) return std::unexpected(written.error());
    // Closed before the rename, checking the close: on some file systems a
    // write error only shows there, and a short document must not be renamed.
    if (::close(file_.release()) != 0) return std::unexpected(IoError{errno});
    if (!partial_path_.empty() && std::rename(partial_path_.c_str(), path_.c_str()) != 0)
        return std::unexpected(IoError{errno});
    completed_ = true;
    return shown;
}

IoResult JunitFileReport::on_merged_doc_times(double total_seconds, double compilation_seconds) {
    return shown_->on_merged_doc_times(total_seconds, compilation_seconds);
}

std::expected<std::unique_ptr<ReportFormatter>, IoError> with_junit_file(const RunOptions& options,
                                                                         std::unique_ptr<ReportFormatter> shown) {
    if (!options.xml_output_file) return shown;
    auto report = JunitFileReport::open(*options.xml_output_file, std::move(shown));
    if (!report) return std::unexpected(report.error());
    return std::unique_ptr<ReportFormatter>(std::move(*report));
}

}  // namespace ryn::runner
