// What the runner's own sources ask of the registered list beyond what a
// suite needs (registration.hpp): the entries themselves, the tables, the
// stand-ins of tables that could not be built, and duplicate names.
#pragma once

#include <optional>
#include <ranges>
#include <span>
#include <string_view>

#include "runner/execution/registration.hpp"
#include "runner/execution/test_case.hpp"

// Iterators of a TestList stay valid after the list itself is gone.
template <>
inline constexpr bool std::ranges::enable_borrowed_range<ryn::runner::TestList> = true;

namespace ryn::runner {

// A table of cases is an expression evaluated when the list is first built.
// When it throws, the list holds one test of the table's own name in place
// of its rows; when a row's label throws, that row is named by its number.
// Either test fails when it runs, its report naming the check and the
// exception ("the rows of `ns::name` could not be built: TYPE with message
// "..."", "the label of row 2 of `ns::name` could not be made: ..."). For
// such a stand-in this gives that message (listings show it on standard
// error); nothing for any other test.
std::optional<std::string_view> unbuilt_message(const TestCase& test);

// The checks registered in this program, one pointer each, in the order the
// linker placed them, and once registered_tests() has been called in name
// order.
std::span<const TestCase* const> registered_test_entries();

// Two tests of `tests` that share a name, the first pair in name order, or
// none. Costs nothing for a list known to be in strict name order and one
// pass for a list in name order.
struct DuplicateName {
    const TestDescriptor* first;
    const TestDescriptor* second;
};
std::optional<DuplicateName> find_duplicate_name(TestList tests);

// The tables and type lists registered in this program, in link order.
std::span<const detail::TestTable* const> registered_test_tables();

}  // namespace ryn::runner
