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
//
// Of the standard library it brings only <cstdint>, <iosfwd>,
// <source_location>, <type_traits> and <typeinfo>: the types it names
// beyond those (std::string_view, std::optional and the like) it declares,
// and a suite that uses them includes their headers itself. What a check
// needs of them (printing a value, building a message) happens out of line,
// in the runner's own sources.
#pragma once

#include "runner/execution/registration.hpp"
#include "runner/execution/test_case.hpp"
#include "runner/failure/assertions.hpp"
#include "runner/failure/checks.hpp"
#include "runner/text/standard_declarations.hpp"

namespace ryn::runner {

// The runner's entry, as runner/cli/command_line.hpp declares it (where it is
// described), declared here so that a suite does not compile the whole
// command line's interface: shows the help, lists or runs `tests` by the
// process's arguments, or by `args` (program name first, a contiguous
// range of std::string such as a std::vector or std::span of them) when a
// suite's own main took some of them itself.
void runner_main(TestList tests);

namespace detail {
void runner_main_with(TestList tests, const std::string* args, std::size_t count);
}  // namespace detail

template <class Args>
requires requires(const Args& args) {
    { args.data() } -> detail::same<const std::string*>;
    args.size();
}
void runner_main(TestList tests, const Args& args) { detail::runner_main_with(tests, args.data(), args.size()); }

}  // namespace ryn::runner
