// Checks that register themselves: the names the compiler's scopes give them,
// the attributes and positions of their descriptors, the program-wide list in
// name order, and duplicate names.
#include "runner/execution/registration.hpp"
#include "runner/execution/registration_internal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

// Registered in this test program; registered_tests() finds them among the
// program's checks. Each line number is taken on the line of its macro.
// The position taken and the code it names share a line.
// clang-format off
constexpr std::uint32_t global_line = __LINE__; RYN_TEST(registration_sample_at_global_scope) {}
// clang-format on

namespace registration_sample {

// The position taken and the code it names share a line.
// clang-format off
constexpr std::uint32_t plain_line = __LINE__; RYN_TEST(plain) {}
// clang-format on
RYN_TEST(ignored, ignore) {}
// The text given to ignore becomes the descriptor's ignore_message. A bare ignore, as on the check
// above, leaves the message unset, not empty.
RYN_TEST(ignored_with_reason, ignore("no board")) {}
// With no text the expectation equals FailureExpectation::yes(). A text, as fails_with_text gives,
// turns it into containing("overflow").
RYN_TEST(fails, should_fail) {}
// The position taken and the code it names share a line.
// clang-format off
constexpr std::uint32_t attributes_line = __LINE__; RYN_TEST(fails_with_text, should_fail("overflow"), kind(TestKind::Integration)) {}
// clang-format on
RYN_TEST(documented, kind(TestKind::Doc), ignore("later"), should_fail) {}

namespace inner {
// A named namespace adds its part to the name: registration_sample::inner::nested.
RYN_TEST(nested) {}
}  // namespace inner

namespace {
// An unnamed namespace leaves no trace in the name, so this check is listed as
// registration_sample::anonymous.
RYN_TEST(anonymous) {}
namespace {
namespace deep {
// Two unnamed namespaces in a row both drop out while deep stays, which gives
// registration_sample::deep::anonymous_twice with no empty part between the colons.
RYN_TEST(anonymous_twice) {}
}  // namespace deep
}  // namespace
}  // namespace

// The position taken and the code it names share a line.
// clang-format off
constexpr std::uint32_t bench_line = __LINE__; RYN_BENCH(measured) { bencher.iter([] {}); }
// clang-format on

}  // namespace registration_sample

namespace ryn::runner {
namespace {

// Walks the whole list and returns the first check with exactly this full name, or null when there
// is none. The pointer leads into the program's list itself and outlives the call, because
// registered_tests() hands out the same storage each time, as a test further down verifies.
const TestCase* registered(std::string_view name) {
    for (const TestCase& test : registered_tests()) {
        if (test.descriptor.name == name) return &test;
    }
    return nullptr;
}

// Looks up full names only, so a scope that was lost, doubled or spelled in a compiler's own way
// shows up as a missing check.
TEST(Registration, NamesComeFromTheScopesAroundTheMacro) {
    const std::string_view names[] = {
        "registration_sample_at_global_scope",        "registration_sample::plain",
        "registration_sample::inner::nested",         "registration_sample::anonymous",
        "registration_sample::deep::anonymous_twice",
    };
    for (std::string_view name : names) EXPECT_NE(registered(name), nullptr) << name;
}

TEST(Registration, DescriptorsCarryTheirAttributes) {
    struct Row {
        std::string_view name;
        bool ignored;
        OptionalText ignore_message;
        FailureExpectation expectation;
        TestKind kind;
    };
    const Row rows[] = {
        {"registration_sample::plain", false, std::nullopt, FailureExpectation::no(), TestKind::Unit},
        {"registration_sample::ignored", true, std::nullopt, FailureExpectation::no(), TestKind::Unit},
        {"registration_sample::ignored_with_reason", true, "no board", FailureExpectation::no(), TestKind::Unit},
        {"registration_sample::fails", false, std::nullopt, FailureExpectation::yes(), TestKind::Unit},
        {"registration_sample::fails_with_text", false, std::nullopt, FailureExpectation::containing("overflow"),
         TestKind::Integration},
        {"registration_sample::documented", true, "later", FailureExpectation::yes(), TestKind::Doc},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const TestCase* test = registered(row.name);
        ASSERT_NE(test, nullptr);
        const TestDescriptor& d = test->descriptor;
        EXPECT_EQ(d.ignored, row.ignored);
        EXPECT_EQ(d.ignore_message, row.ignore_message);
        EXPECT_EQ(d.failure_expectation, row.expectation);
        EXPECT_EQ(d.kind, row.kind);
        EXPECT_FALSE(d.compile_fail);
        EXPECT_FALSE(d.no_run);
        EXPECT_FALSE(d.pad_name);
        EXPECT_FALSE(test->is_benchmark());
    }
}

// Rebuilds the expected columns from the text that stands before the name on its line. That text
// is repeated in the rows, so a change to one of the sample lines, even in its spacing, needs the
// same change here.
TEST(Registration, PositionsSpanTheNameAfterTheMacro) {
    struct Row {
        std::string_view name;
        std::uint32_t line;
        std::string_view macro_line_start;  // the text before the macro on its line
        std::string_view macro;
        std::string_view short_name;
    };
    const Row rows[] = {
        {"registration_sample_at_global_scope", global_line, "constexpr std::uint32_t global_line = __LINE__; ",
         "RYN_TEST(", "registration_sample_at_global_scope"},
        {"registration_sample::plain", registration_sample::plain_line,
         "constexpr std::uint32_t plain_line = __LINE__; ", "RYN_TEST(", "plain"},
        {"registration_sample::fails_with_text", registration_sample::attributes_line,
         "constexpr std::uint32_t attributes_line = __LINE__; ", "RYN_TEST(", "fails_with_text"},
        {"registration_sample::measured", registration_sample::bench_line,
         "constexpr std::uint32_t bench_line = __LINE__; ", "RYN_BENCH(", "measured"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const TestCase* test = registered(row.name);
        ASSERT_NE(test, nullptr);
        const TestDescriptor& d = test->descriptor;
        EXPECT_EQ(d.source_path, "tests/unit/execution/registration_test.cpp");
        // Columns count from 1. For plain, 47 characters come before the macro and "RYN_TEST(" has
        // 9, so the name starts at column 1 + 47 + 9 = 57.
        const auto start = static_cast<std::uint32_t>(1 + row.macro_line_start.size() + row.macro.size());
        EXPECT_EQ(d.start_line, row.line);
        EXPECT_EQ(d.end_line, row.line);
        EXPECT_EQ(d.start_column, start);
        // The end column is one past the last character: plain starts at 57, has 5 letters and
        // ends at 62.
        EXPECT_EQ(d.end_column, start + row.short_name.size());
    }
}

TEST(Registration, BenchmarksAreMarkedAndMeasured) {
    const TestCase* test = registered("registration_sample::measured");
    ASSERT_NE(test, nullptr);
    ASSERT_TRUE(test->is_benchmark());
    EXPECT_TRUE(test->descriptor.pad_name);
    Bencher bencher;
    (*test->body.get<BenchFn>())(bencher);
    EXPECT_EQ(bencher.iterations(), 1u);
}

TEST(Registration, TheProgramsListIsCompleteAndInNameOrder) {
    const auto tests = registered_tests();
    const auto entries = registered_test_entries();
    // This file registers eleven checks and nothing else in the program does.
    EXPECT_EQ(tests.size(), 11u);
    EXPECT_EQ(entries.size(), tests.size());
    EXPECT_TRUE(std::ranges::is_sorted(tests, {}, [](const TestCase& t) { return t.descriptor.name; }));
    // The same list every time: built once.
    ASSERT_FALSE(tests.empty());
    EXPECT_EQ(&registered_tests()[0], &tests[0]);
    EXPECT_TRUE(tests.known_strict_name_order().value_or(false));
    // No copy of the checks: the list is the linker's entries, sorted where
    // they lie, each pointing at its constant test case.
    ASSERT_EQ(entries.size(), tests.size());
    for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(&tests[i], entries[i]) << i;
    for (const TestCase* entry : entries) EXPECT_EQ(registered(entry->descriptor.name)->body, entry->body);
}

// The texts both compilers give for the probe's function name, and texts
// that are not of that form.
TEST(Registration, ScopeNamesAreTheSameFromEitherCompiler) {
    // A function name as a compiler prints it, and the scope that must remain once return type,
    // unnamed namespaces and the probe's own name are gone.
    struct Row {
        std::string_view function_name;
        std::string_view name;
    };
    const Row rows[] = {
        {"static constexpr const char* tests::frames::ryn_scope()", "tests::frames"},
        {"static const char *tests::frames::ryn_scope()", "tests::frames"},
        {"static constexpr const char* frames::ryn_scope()", "frames"},
        {"static const char *frames::ryn_scope()", "frames"},
        {"static constexpr const char* {anonymous}::frames::ryn_scope()", "frames"},
        {"static const char *(anonymous namespace)::frames::ryn_scope()", "frames"},
        {"static constexpr const char* a::{anonymous}::b::{anonymous}::frames::ryn_scope()", "a::b::frames"},
        {"static const char *a::(anonymous namespace)::b::(anonymous namespace)::frames::ryn_scope()", "a::b::frames"},
        {"static const char *a::(anonymous namespace)::(anonymous namespace)::d::z::ryn_scope()", "a::d::z"},
        {"static constexpr const char* a::b::c::frames::ryn_scope()", "a::b::c::frames"},
        {"const char *ns_2::t_1::ryn_scope()", "ns_2::t_1"},
        {"ryn_scope", ""},
        {"::ryn_scope()", ""},
        {"static const char *::ryn_scope()", ""},
        {"something else entirely", ""},
    };
    for (const Row& row : rows) {
        // Works in three steps: cut the scope out of the text, measure the name without its
        // unnamed parts, then write it. For "a::{anonymous}::b::{anonymous}::frames" the result is
        // "a::b::frames", 12 characters.
        const std::string_view scope = detail::qualified_scope(row.function_name, "ryn_scope");
        // The question marks are placeholders: a character the writer fails to fill stays visible
        // in the comparison.
        std::string name(detail::test_name_size(scope), '?');
        // Measuring and writing must agree on the length, because the buffer is sized from the
        // first and filled by the second.
        EXPECT_EQ(detail::write_test_name(scope, name.data()), name.size());
        EXPECT_EQ(name, row.name) << row.function_name;
    }
    // And the compile-time storage itself, as the macro fills it.
    constexpr std::string_view gcc_scope = "x::{anonymous}::y";
    constexpr std::string_view clang_scope = "x::(anonymous namespace)::y";
    // The size is a template argument, so the scope has to be a constant expression. Both
    // spellings shrink to the 4 characters of "x::y".
    constexpr auto from_gcc = detail::test_name<detail::test_name_size(gcc_scope)>(gcc_scope);
    constexpr auto from_clang = detail::test_name<detail::test_name_size(clang_scope)>(clang_scope);
    static_assert(from_gcc.view() == "x::y" && from_clang.view() == "x::y");
    EXPECT_EQ(from_clang.view(), "x::y");
}

// The guard every RYN_TEST puts on the name it read: wrong ones stop the build.
TEST(Registration, OnlyQualifiedNamesOfTheCheckPassTheGuard) {
    struct Row {
        std::string_view qualified;
        std::string_view name;
        bool passes;
    };
    // The name must be the whole text or follow "::", and what stands before it must be a chain of
    // identifiers. So "testsframes" fails for its missing separator, "::frames" for an empty part
    // and "2a::frames" for a part that starts with a digit.
    const Row rows[] = {
        {"frames", "frames", true},
        {"tests::frames", "frames", true},
        {"a::b_2::frames", "frames", true},
        {"*frames", "frames", false},
        {"namespace)::frames", "frames", false},
        {"tests::other", "frames", false},
        {"testsframes", "frames", false},
        {"::frames", "frames", false},
        {"a:::frames", "frames", false},
        {"2a::frames", "frames", false},
        {"", "frames", false},
        {"", "", false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(detail::is_qualified_name_of(row.qualified, row.name), row.passes) << row.qualified;
    }
}

// Builds a check for the duplicate search. The line number tells two checks of the same name apart
// in the results.
TestCase named(std::string_view name, std::uint32_t line) {
    TestDescriptor d;
    d.name = name;
    d.source_path = "suite.cpp";
    d.start_line = line;
    // The plus turns the lambda into a plain function pointer, which the body can hold.
    return {d, +[] {}};
}

TEST(Registration, DuplicateNamesAreFoundInAnyOrder) {
    struct Row {
        const char* what;
        std::vector<TestCase> tests;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> lines;  // of the pair found
    };
    // Expected lines follow the order of the input within a pair, and the pair itself is the first
    // by name. In the last row both z (1 and 3) and c (2 and 4) repeat, and c wins although z
    // comes first in the list.
    const Row rows[] = {
        {"empty", {}, std::nullopt},
        {"one", {named("a", 1)}, std::nullopt},
        {"sorted, distinct", {named("a", 1), named("b", 2), named("c", 3)}, std::nullopt},
        {"unsorted, distinct", {named("c", 1), named("a", 2), named("b", 3)}, std::nullopt},
        {"prefix is not a duplicate", {named("a", 1), named("a::b", 2), named("ab", 3)}, std::nullopt},
        {"sorted, side by side", {named("a", 1), named("b", 2), named("b", 3)}, std::pair{2u, 3u}},
        {"unsorted, far apart", {named("b", 1), named("z", 2), named("a", 3), named("b", 4)}, std::pair{1u, 4u}},
        {"first pair in name order", {named("z", 1), named("c", 2), named("z", 3), named("c", 4)}, std::pair{2u, 4u}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto found = find_duplicate_name(row.tests);
        ASSERT_EQ(found.has_value(), row.lines.has_value());
        // Rows without a duplicate end here, since there is no pair to look into.
        if (!found) continue;
        EXPECT_EQ(found->first->name, found->second->name);
        EXPECT_EQ(found->first->start_line, row.lines->first);
        EXPECT_EQ(found->second->start_line, row.lines->second);
    }
}

}  // namespace
}  // namespace ryn::runner
