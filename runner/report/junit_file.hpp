// The run's JUnit document written to a file as well, beside whatever report
// standard output shows: build systems that distribute tests collect one
// document per test program from a path they name.
//
// The file only ever appears whole. The document is written to a partial
// file next to the target (same directory, so the final rename cannot cross
// file systems) and renamed onto the target after its last byte, so a process
// that ends in the middle of the run (a test calling exit, a crash, a kill)
// leaves no half document where a reader expects a whole one. A document from
// an earlier run at the target is removed when the run starts, so that such a
// run leaves nothing rather than a stale result. A target that exists and is
// not a plain file (a device such as /dev/null, a pipe, a symbolic link) is
// never removed or replaced: the document is written straight into it.
//
// Ownership and threading: owns the report it forwards to, the partial file
// and the JUnit report that writes into it. Only the runner's thread calls it.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "runner/report/junit.hpp"
#include "runner/report/report.hpp"

namespace ryn::runner {

class JunitFileReport final : public ReportFormatter {
public:
    // Creates the partial file for `path` (truncating it, permission bits 0666
    // before the umask, as the log file is) and removes an existing plain file
    // at `path`; opens `path` itself, as the log file is opened, when it exists
    // and is not a plain file. Fails with the operating system's error,
    // leaving no partial file behind; an empty path fails with ENOENT.
    [[nodiscard]] static std::expected<std::unique_ptr<JunitFileReport>, IoError> open(
        const std::string& path, std::unique_ptr<ReportFormatter> shown);
    // Removes the partial file unless the document was completed.
    ~JunitFileReport() override;

    // The listing operations only reach `shown`: a listing writes no document.
    IoResult on_discovery_start() override;
    IoResult on_test_discovered(const TestDescriptor& test, std::string_view kind_word) override;
    IoResult on_discovery_finish(const ListingCounts& counts) override;
    // Every run operation goes to `shown` first, then to the document, also
    // when `shown` failed: what the file would hold is not lost because
    // standard output broke. Each returns the first error.
    IoResult on_run_start(std::uint64_t test_count, std::optional<std::uint64_t> shuffle_seed) override;
    IoResult on_test_start(const TestDescriptor& test) override;
    IoResult on_timeout(const TestDescriptor& test) override;
    IoResult on_result(const TestDescriptor& test, const TestVerdict& verdict, const std::optional<ExecTime>& exec_time,
                       const CapturedOutput& captured_output, const ReportState& state) override;
    // Finishes `shown`, then the document, closes the partial file and renames
    // it onto the target; a whole document takes its place even when `shown`
    // failed. Returns `shown`'s answer, or the first error.
    [[nodiscard]] std::expected<bool, IoError> on_run_finish(const ReportState& state) override;
    IoResult on_merged_doc_times(double total_seconds, double compilation_seconds) override;

    // The name the document is written under until it is complete; empty
    // when it is written straight into the target.
    const std::string& partial_path() const { return partial_path_; }

private:
    JunitFileReport(std::unique_ptr<ReportFormatter> shown, std::string path, std::string partial_path, int fd);

    std::unique_ptr<ReportFormatter> shown_;
    std::string path_;
    std::string partial_path_;
    // Declared before the report that writes to it, so it is closed after it.
    FileHandle file_;
    JunitReport document_;
    bool completed_ = false;
};

// The report for `options` on standard output, wrapped in a JunitFileReport
// when `options.xml_output_file` is set. Fails when that file cannot be set up.
[[nodiscard]] std::expected<std::unique_ptr<ReportFormatter>, IoError> with_junit_file(
    const RunOptions& options, std::unique_ptr<ReportFormatter> shown);

}  // namespace ryn::runner
