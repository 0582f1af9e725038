// The self-test suite's static list: names, descriptors and passing bodies.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "lib.hpp"
#include "runner/failure/failure.hpp"
#include "runner/execution/test_case.hpp"

namespace {

using ryn::runner::TestCase;
using ryn::runner::TestDescriptor;

struct Position {
    std::string_view name;
    std::uint32_t start_line;
    std::uint32_t start_column;
    std::uint32_t end_line;
    std::uint32_t end_column;
};

// Reports, listings and failure messages show these positions; an edit that
// moves a check must show up here.
constexpr Position positions[] = {
    {"tests::decodes_every_ryn21_exception_type", 1951, 8, 1951, 42},
    {"tests::detects_reused_host_transfer_storage", 1933, 8, 1933, 44},
    {"tests::framing_marks_final_packet", 1915, 8, 1915, 34},
};

TEST(SelfTests, ListsTheThreeChecksInNameOrder) {
    const auto tests = ryn::driver::self_tests();
    ASSERT_EQ(tests.size(), std::size(positions));
    for (std::size_t i = 0; i < tests.size(); ++i) {
        EXPECT_EQ(tests[i].descriptor.name, positions[i].name);
        if (i > 0) {
            EXPECT_LT(tests[i - 1].descriptor.name, tests[i].descriptor.name);
        }
    }
    // The list is static: every call hands out the same entries.
    EXPECT_EQ(ryn::driver::self_tests().data(), tests.data());
}

TEST(SelfTests, DescriptorsNameTheirPositionInTheLibrarySource) {
    const auto tests = ryn::driver::self_tests();
    ASSERT_EQ(tests.size(), std::size(positions));
    for (std::size_t i = 0; i < tests.size(); ++i) {
        const TestDescriptor& d = tests[i].descriptor;
        const Position& expected = positions[i];
        SCOPED_TRACE(expected.name);
        // Relative whatever the build directory, since reports print it as is.
        EXPECT_EQ(d.source_path, "crates/ryn-driver/src/lib.cpp");
        EXPECT_EQ(d.start_line, expected.start_line);
        EXPECT_EQ(d.start_column, expected.start_column);
        EXPECT_EQ(d.end_line, expected.end_line);
        EXPECT_EQ(d.end_column, expected.end_column);
        // The span covers the function name, which is the part after "tests::".
        EXPECT_EQ(d.end_column - d.start_column, d.name.size() - std::string_view("tests::").size());
    }
}

TEST(SelfTests, ChecksAreOrdinaryUnitTests) {
    for (const TestCase& test : ryn::driver::self_tests()) {
        const TestDescriptor& d = test.descriptor;
        SCOPED_TRACE(d.name);
        EXPECT_FALSE(d.ignored);
        EXPECT_FALSE(d.ignore_message.has_value());
        EXPECT_EQ(d.failure_expectation, ryn::runner::FailureExpectation::no());
        EXPECT_EQ(d.kind, ryn::runner::TestKind::Unit);
        EXPECT_FALSE(d.compile_fail);
        EXPECT_FALSE(d.no_run);
        EXPECT_FALSE(d.pad_name);
        EXPECT_TRUE(test.body.holds<ryn::runner::TestFn>());
        EXPECT_FALSE(test.is_benchmark());
    }
}

TEST(SelfTests, EveryCheckPassesAgainstTheLibrary) {
    for (const TestCase& test : ryn::driver::self_tests()) {
        SCOPED_TRACE(test.descriptor.name);
        const auto* body = test.body.get<ryn::runner::TestFn>();
        ASSERT_NE(body, nullptr);
        ASSERT_NE(*body, nullptr);
        const auto failure = ryn::runner::run_catching(*body);
        EXPECT_FALSE(failure.has_value()) << std::string(failure->text());
    }
}

}  // namespace
