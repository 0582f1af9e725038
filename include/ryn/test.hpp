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

#include "runner/failure/assertions.hpp"
#include "runner/failure/checks.hpp"
#include "runner/cli/command_line.hpp"
#include "runner/execution/registration.hpp"
