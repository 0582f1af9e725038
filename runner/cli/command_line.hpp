// The runner's front door: options, then help, listing or run, and the exit status.
//
// Everything here runs on the process's initial thread ("main"), before any
// test thread exists or after the run has ended.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runner/execution/test_case.hpp"

namespace ryn::runner {

// Reads the process's arguments (from /proc/self/cmdline, program name first)
// and environment, then shows the help, lists or runs `tests`. Returns when
// the help was shown, the listing succeeded or no test failed; in every other
// case it ends the process with status 101 and does not return:
//   - a command-line error: "error: TEXT\n" on standard error;
//   - an I/O error while listing or running:
//     "error: io error when listing tests: " + describe(error) + "\n";
//   - a run in which a test failed;
//   - a failure raised on the main thread (an argument that is not valid
//     UTF-8, a malformed setting), whose report is already on standard error.
//   - a list in which two tests share a name: the text of
//     duplicate_name_error after "error: ", before the arguments are read.
// The failing endings exit as a passed run does (atexit handlers and static
// destructors run, coverage data is written), unless the run left test
// threads running: then stdio is flushed and coverage data written, and the
// process leaves without destructors.
// First of all it makes a closed pipe an ordinary write error (EPIPE) instead
// of a deadly SIGPIPE, with a handler that does nothing rather than by
// ignoring the signal, so that programs the tests start get the default.
void runner_main(TestList tests);
// The same with the arguments `args` (program name first) in place of the
// process's own: for a suite with its own `main` that takes some options
// itself and hands over the rest.
void runner_main(TestList tests, std::span<const std::string> args);
namespace detail {
// The same, as ryn/test.hpp calls it for a range of arguments.
void runner_main_with(TestList tests, const std::string* args, std::size_t count);
}  // namespace detail

// The error text for a list in which two tests share a name, or none:
// "two tests are named `NAME` (POSITION and POSITION); test names must be
// unique", each POSITION "PATH:LINE:COLUMN" or "no source position".
std::optional<std::string> duplicate_name_error(TestList tests);

// The arguments held in the bytes of /proc/self/cmdline: each terminated by a
// NUL byte (a missing final NUL is tolerated). No bytes means no arguments.
std::vector<std::string> split_command_line(std::string_view bytes);

}  // namespace ryn::runner
