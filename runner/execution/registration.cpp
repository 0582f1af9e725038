// The checks that RYN_TEST placed in the program's `ryn_tests` section.
#include "runner/execution/registration.hpp"

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

// The linker defines these two around the section, the first entry and one
// past the last, in every program that has the section. Weak, so that a
// program without any registered check still links (both are then null).
extern "C" {
extern const ryn::runner::TestCase* const __start_ryn_tests[] __attribute__((weak, visibility("hidden")));
extern const ryn::runner::TestCase* const __stop_ryn_tests[] __attribute__((weak, visibility("hidden")));
extern const ryn::runner::detail::TestTable* const __start_ryn_test_tables[]
    __attribute__((weak, visibility("hidden")));
extern const ryn::runner::detail::TestTable* const __stop_ryn_test_tables[] __attribute__((weak, visibility("hidden")));
}

namespace ryn::runner {

std::span<const TestCase* const> registered_test_entries() {
    if (__start_ryn_tests == nullptr || __stop_ryn_tests == nullptr) return {};
    return {__start_ryn_tests, __stop_ryn_tests};
}

std::span<const detail::TestTable* const> registered_test_tables() {
    if (__start_ryn_test_tables == nullptr || __stop_ryn_test_tables == nullptr) return {};
    return {__start_ryn_test_tables, __stop_ryn_test_tables};
}

namespace {

// The names of the rows of tables: descriptors hold views, so the texts
// live as long as the process.
std::string_view kept_name(std::string name) {
    static auto* kept = new std::deque<std::string>;
    return kept->emplace_back(std::move(name));
}

void add_rows(const detail::TestTable& table, std::vector<TestCase>& tests) {
    const std::size_t count = table.count();
    for (std::size_t row = 0; row < count; ++row) {
        std::string name(table.descriptor.name);
        name += table.of_types ? "<" : "/";
        name += table.label(row);
        if (table.of_types) name += ">";
        TestDescriptor descriptor = table.descriptor;
        descriptor.name = kept_name(std::move(name));
        tests.push_back(TestCase{descriptor, RowTestFn{table.run, row}});
    }
}

}  // namespace

std::string detail::row_label(std::string_view printed, std::size_t row) {
    std::string label;
    bool gap = false;
    for (const char c : printed) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '.' || c == '+' || c == '-';
        if (!kept) {
            gap = true;
            continue;
        }
        if (gap && !label.empty()) label += '_';
        gap = false;
        label += c;
    }
    return label.empty() ? std::to_string(row) : label;
}

std::span<const TestCase> registered_tests() {
    // The entries point at constant test cases; the runner wants them side by
    // side and in name order, which is the order listings and reports show.
    // Tables become their rows here, once.
    static const std::vector<TestCase> tests = [] {
        std::vector<TestCase> sorted;
        const auto entries = registered_test_entries();
        sorted.reserve(entries.size());
        for (const TestCase* entry : entries) sorted.push_back(*entry);
        for (const detail::TestTable* table : registered_test_tables()) add_rows(*table, sorted);
        std::ranges::stable_sort(sorted, {}, [](const TestCase& t) { return t.descriptor.name; });
        return sorted;
    }();
    return tests;
}

std::optional<DuplicateName> find_duplicate_name(std::span<const TestCase> tests) {
    auto name_of = [](const TestDescriptor* d) { return d->name; };
    bool in_order = true;
    for (std::size_t i = 1; i < tests.size(); ++i) {
        const std::string_view previous = tests[i - 1].descriptor.name;
        const std::string_view current = tests[i].descriptor.name;
        if (previous == current) return DuplicateName{&tests[i - 1].descriptor, &tests[i].descriptor};
        if (current < previous) in_order = false;
    }
    if (in_order) return std::nullopt;
    std::vector<const TestDescriptor*> by_name;
    by_name.reserve(tests.size());
    for (const TestCase& test : tests) by_name.push_back(&test.descriptor);
    std::ranges::stable_sort(by_name, {}, name_of);
    auto at = std::ranges::adjacent_find(by_name, {}, name_of);
    if (at == by_name.end()) return std::nullopt;
    return DuplicateName{*at, *(at + 1)};
}

}  // namespace ryn::runner
