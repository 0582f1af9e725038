// The registering forms beyond RYN_TEST: fixtures, tables of cases and type
// lists as the program's list shows them (names, positions, attributes), a
// row's body run by hand, and names that hide nothing of the code under test.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ryn/test.hpp"

namespace forms_sample {

int Length(const char* text) { return static_cast<int>(std::string_view(text).size()); }

std::vector<std::string> seen;

struct Board {
    Board() { seen.push_back("set up " + std::to_string(id)); }
    ~Board() { seen.push_back("torn down " + std::to_string(id)); }
    int id = 7;
};

// The position taken and the code it names share a line.
// clang-format off
constexpr std::uint32_t fixture_line = __LINE__; RYN_TEST_F(Board, powers_up, serial) { seen.push_back("body " + std::to_string(id)); }
// clang-format on

// Checks named like what they call, or like the members of their classes.
RYN_TEST(Length) { RYN_ASSERT_EQ(Length("four"), 4); }
RYN_TEST(run) {}
RYN_TEST(ryn_scope) {}

// The position taken and the code it names share a line.
// clang-format off
constexpr std::uint32_t table_line = __LINE__; RYN_TEST_TABLE(halves, (std::vector<std::pair<int, int>>{{4, 2}, {-6, -3}}), row, ignore("later")) {
    // clang-format on
    seen.push_back("row " + std::to_string(row.first));
}

RYN_TEST_TABLE(named_rows,
               (std::vector{ryn::runner::named("empty", std::string()), ryn::runner::named("one", std::string("x"))}),
               text) {
    seen.push_back("text " + text);
}

RYN_TEST_TYPES(sized, (char, int)) { seen.push_back("size " + std::to_string(sizeof(TestType))); }

// A fixture whose members share their names with the registering classes'
// own: the bodies below must reach the fixture's.
struct Rig {
    Rig() { seen.push_back("rig up"); }
    ~Rig() { seen.push_back("rig down"); }
    std::string run() const { return "rig run"; }
    std::string body() const { return "rig body"; }
    static int count() { return 5; }
};

// clang-format off
constexpr std::uint32_t table_fixture_line = __LINE__; RYN_TEST_TABLE_F(Rig, rows, (std::vector<int>{1, 2}), n, serial) {
    // clang-format on
    seen.push_back(run() + " " + body() + " " + std::to_string(count() + n));
}

template <class T>
struct Holder {
    Holder() { seen.push_back("holder of " + std::to_string(sizeof(T))); }
    ~Holder() { seen.push_back("holder down"); }
    T value{};
};

// clang-format off
constexpr std::uint32_t typed_fixture_line = __LINE__; RYN_TEST_TYPES_F(Holder, holds, (char, long), ignore("typed")) {
    // clang-format on
    seen.push_back("holds " + std::to_string(sizeof(this->value)));
}

RYN_TEST_TYPES_F(Rig, plain, (int)) { seen.push_back(this->run() + " " + std::to_string(sizeof(TestType))); }

}  // namespace forms_sample

namespace ryn::runner {
namespace {

const TestCase* registered(std::string_view name) {
    for (const TestCase& test : registered_tests()) {
        if (test.descriptor.name == name) return &test;
    }
    return nullptr;
}

void run_body(const TestCase& test) {
    if (const auto* plain = test.body.get<TestFn>()) {
        (*plain)();
    } else if (const auto* row = test.body.get<RowTestFn>()) {
        row->fn(row->row);
    } else {
        FAIL() << "unexpected body kind";
    }
}

TEST(RegistrationForms, AFixtureCheckIsNamedAfterItsFixtureAndRunsInsideOne) {
    const TestCase* test = registered("forms_sample::Board::powers_up");
    ASSERT_NE(test, nullptr);
    EXPECT_TRUE(test->descriptor.serial);
    EXPECT_EQ(test->descriptor.start_line, forms_sample::fixture_line);
    // The columns span "Board, powers_up" after "RYN_TEST_F(".
    EXPECT_EQ(test->descriptor.end_column - test->descriptor.start_column, std::string_view("Board, powers_up").size());
    forms_sample::seen.clear();
    run_body(*test);
    EXPECT_EQ(forms_sample::seen, (std::vector<std::string>{"set up 7", "body 7", "torn down 7"}));
}

TEST(RegistrationForms, GeneratedClassesHideNothing) {
    for (const char* name : {"forms_sample::Length", "forms_sample::run", "forms_sample::ryn_scope"}) {
        const TestCase* test = registered(name);
        ASSERT_NE(test, nullptr) << name;
        EXPECT_FALSE(test->descriptor.serial);
        run_body(*test);
    }
}

TEST(RegistrationForms, EveryRowAndTypeIsATestOfItsOwn) {
    const char* names[] = {"forms_sample::halves/4_2",       "forms_sample::halves/-6_-3",
                           "forms_sample::named_rows/empty", "forms_sample::named_rows/one",
                           "forms_sample::sized<char>",      "forms_sample::sized<int>"};
    const char* effects[] = {"row 4", "row -6", "text ", "text x", "size 1", "size 4"};
    for (std::size_t i = 0; i < std::size(names); ++i) {
        SCOPED_TRACE(names[i]);
        const TestCase* test = registered(names[i]);
        ASSERT_NE(test, nullptr);
        forms_sample::seen.clear();
        run_body(*test);
        EXPECT_EQ(forms_sample::seen, std::vector<std::string>{effects[i]});
    }
    // The table's attributes and position go to every row.
    const TestCase* row = registered("forms_sample::halves/-6_-3");
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->descriptor.ignored);
    EXPECT_EQ(row->descriptor.ignore_message, OptionalText("later"));
    EXPECT_EQ(row->descriptor.start_line, forms_sample::table_line);
    // No test of the table's own name, and the list stays in name order.
    EXPECT_EQ(registered("forms_sample::halves"), nullptr);
    const auto tests = registered_tests();
    EXPECT_TRUE(std::ranges::is_sorted(tests, {}, [](const TestCase& t) { return t.descriptor.name; }));
}

TEST(RegistrationForms, FixtureTablesAndTypedFixturesRunEachCheckInAFreshFixture) {
    struct Expected {
        const char* name;
        std::uint32_t line;
        std::string_view span;
        std::vector<std::string> effects;
    };
    const Expected expected[] = {
        {"forms_sample::Rig::rows/1",
         forms_sample::table_fixture_line,
         "Rig, rows",
         {"rig up", "rig run rig body 6", "rig down"}},
        {"forms_sample::Rig::rows/2",
         forms_sample::table_fixture_line,
         "Rig, rows",
         {"rig up", "rig run rig body 7", "rig down"}},
        {"forms_sample::Holder::holds<char>",
         forms_sample::typed_fixture_line,
         "Holder, holds",
         {"holder of 1", "holds 1", "holder down"}},
        {"forms_sample::Holder::holds<long>",
         forms_sample::typed_fixture_line,
         "Holder, holds",
         {"holder of 8", "holds 8", "holder down"}},
    };
    for (const Expected& want : expected) {
        SCOPED_TRACE(want.name);
        const TestCase* test = registered(want.name);
        ASSERT_NE(test, nullptr);
        EXPECT_EQ(test->descriptor.start_line, want.line);
        EXPECT_EQ(test->descriptor.end_column - test->descriptor.start_column, want.span.size());
        forms_sample::seen.clear();
        run_body(*test);
        EXPECT_EQ(forms_sample::seen, want.effects);
    }
    // The attributes go to every row and type.
    EXPECT_TRUE(registered("forms_sample::Rig::rows/2")->descriptor.serial);
    EXPECT_EQ(registered("forms_sample::Holder::holds<long>")->descriptor.ignore_message, OptionalText("typed"));
    // A plain class serves a type list as well.
    const TestCase* plain = registered("forms_sample::Rig::plain<int>");
    ASSERT_NE(plain, nullptr);
    forms_sample::seen.clear();
    run_body(*plain);
    EXPECT_EQ(forms_sample::seen, (std::vector<std::string>{"rig up", "rig run 4", "rig down"}));
}

TEST(RegistrationForms, RowLabelsComeFromThePrintedForm) {
    const std::pair<std::string_view, std::string_view> rows[] = {
        {"(4, 2)", "4_2"}, {"[1, 2, 3]", "1_2_3"}, {"hello world", "hello_world"},
        {"-1.5", "-1.5"},  {"((a))", "a"},         {"  ", "9"},
    };
    for (const auto& [printed, label] : rows) EXPECT_EQ(detail::row_label(printed, 9), label) << printed;
}

}  // namespace
}  // namespace ryn::runner
