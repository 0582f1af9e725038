// Everything a suite of checks includes: registering checks (RYN_TEST,
// RYN_TEST_F, RYN_TEST_TABLE, RYN_TEST_TYPES, RYN_BENCH and their
// attributes), every assertion and check form with RYN_SKIP and RYN_INFO,
// and ryn::runner::runner_main for a suite with its own `main`.
//
//   #include "ryn/test.hpp"
//
//   namespace frames {
//   RYN_TEST(splits_in_two) { RYN_CHECK_EQ(split(6).size(), 2u); }
//   }
//
// Found through the CMake target ryn::runner (and ryn::runner_main), from
// this repository and from the installed package alike. The README's
// "Writing checks" describes each form.
#pragma once

#include <span>
#include <string>

#include "runner/execution/registration.hpp"
#include "runner/execution/test_case.hpp"
#include "runner/failure/assertions.hpp"
#include "runner/failure/checks.hpp"

namespace ryn::runner {

// The runner's entry, as runner/cli/command_line.hpp declares it (where it is
// described), declared here so that a suite does not compile the whole
// command line's interface: shows the help, lists or runs `tests` by the
// process's arguments, or by `args` (program name first) when a suite's own
// main took some of them itself.
void runner_main(TestList tests);
void runner_main(TestList tests, std::span<const std::string> args);

}  // namespace ryn::runner
