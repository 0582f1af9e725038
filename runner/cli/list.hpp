// --list: the selected tests through the chosen format's discovery
// operations, and their log lines. Process's initial thread only.
#pragma once

#include <span>

#include "runner/execution/run_options.hpp"
#include "runner/execution/test_case.hpp"
#include "runner/report/output.hpp"
#include "runner/text/io.hpp"

namespace ryn::runner {

// Writes the --list output for the tests of `tests` that `options` select, in
// the pretty, terse or JSON form by `options.format` (JUnit lists in the
// pretty form), without color. With `options.log_file` it first creates that
// file (truncating it) and writes "KIND NAME\n" per listed test to it. Never
// consults the thread count. Returns the first I/O error; a log file that
// cannot be created is reported before anything is written.
IoResult print_test_list(const RunOptions& options, TestList tests);
// The same onto a given output (tests use a string sink).
IoResult print_test_list(const RunOptions& options, TestList tests, ReportOutput output);

}  // namespace ryn::runner
