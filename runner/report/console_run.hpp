// The console run: a report built for the run options, driven over an
// execution. Runner's thread only.
#pragma once

#include <expected>
#include <memory>
#include <span>

#include "runner/execution/run_options.hpp"
#include "runner/execution/test_case.hpp"
#include "runner/report/console.hpp"
#include "runner/report/output.hpp"
#include "runner/report/report.hpp"
#include "runner/text/io.hpp"

namespace ryn::runner {

// Builds the formatter for `options.format` writing to `output` (the console
// run gives standard output, tests a string sink). `name_width` is the width
// of the longest padded (benchmark) name. Resolves the thread count first, so
// a bad thread-count setting raises its failure before anything is written.
// Writes nothing.
std::unique_ptr<ReportFormatter> make_report(const RunOptions& options, NameWidth name_width, ReportOutput output);

// The console run: builds the report for `options`, opens the log file and,
// with `options.xml_output_file`, the JUnit document file (junit_file.hpp; an
// error with either ends the run before anything is written), runs `tests` through
// execute_run and finishes the report. True when no test failed; otherwise
// false; or the first I/O error, after which nothing more is written.
// Runner's thread only.
[[nodiscard]] std::expected<bool, IoError> run_tests_console(const RunOptions& options, TestList tests);
// The same over a given output (tests use a string sink).
[[nodiscard]] std::expected<bool, IoError> run_tests_console(const RunOptions& options, TestList tests,
                                                             ReportOutput output);

}  // namespace ryn::runner
