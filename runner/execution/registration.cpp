// The checks that RYN_TEST placed in the program's `ryn_tests` section.
#include "runner/execution/registration.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <iterator>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/execution/registration_internal.hpp"
#include "runner/failure/checks.hpp"
#include "runner/failure/checks_internal.hpp"
#include "runner/failure/failure.hpp"
#include "runner/text/quote.hpp"

// The linker defines these two around the section, the first entry and one
// past the last, in every program that has the section. Weak, so that a
// program without any registered check still links (both are then null).
// The entries are writable (RYN_TEST declares them so): the list is sorted
// where it lies.
extern "C" {
extern const ryn::runner::TestCase* __start_ryn_tests[] __attribute__((weak, visibility("hidden")));
extern const ryn::runner::TestCase* __stop_ryn_tests[] __attribute__((weak, visibility("hidden")));
extern const ryn::runner::detail::TestTable* const __start_ryn_test_tables[]
    __attribute__((weak, visibility("hidden")));
extern const ryn::runner::detail::TestTable* const __stop_ryn_test_tables[] __attribute__((weak, visibility("hidden")));
}

namespace ryn::runner {

namespace {

std::span<const TestCase*> section_entries() {
    if (__start_ryn_tests == nullptr || __stop_ryn_tests == nullptr) return {};
    return {__start_ryn_tests, __stop_ryn_tests};
}

}  // namespace

std::span<const TestCase* const> registered_test_entries() { return section_entries(); }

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

// A table whose rows could not be made: what went wrong, and where the
// table is written, which the failure report names.
struct Unbuilt {
    std::string message;
    ReportPosition where;
};

// Every unbuilt table or row of the program, for as long as it runs; a
// stand-in's row number is its place here.
std::deque<Unbuilt>& unbuilt_list() {
    static auto* list = new std::deque<Unbuilt>;
    return *list;
}

// The body of a stand-in: fails with the message, reported at the table.
void unbuilt_body(std::size_t at) {
    const Unbuilt& unbuilt = unbuilt_list()[at];
    Payload payload = report_failure(Payload(unbuilt.message), unbuilt.where);
    throw Failure{std::move(payload), std::source_location::current()};
}

// What the exception being handled is: its type, and its message when it
// is a std::exception ("std::runtime_error with message \"no file\"").
std::string thrown_now() {
    // A failure an assertion raised (its report is already written).
    try {
        throw;
    } catch (const Failure& failure) {
        return "a failure raised with message " + quoted_text(failure.payload.report_message(), QuoteStyle::Bytes);
    } catch (...) {
    }
    const detail::ThrowOutcome outcome = detail::current_throw(detail::ThrowOutcome::Kind::Other);
    const detail::Thrown& thrown = *outcome.thrown();
    std::string text = thrown.type;
    if (thrown.what) text += " with message " + quoted_text(*thrown.what, QuoteStyle::Bytes);
    return text;
}

// A test of `name` in place of what could not be built, which fails with
// `message` when it runs and is named in every listing.
void add_unbuilt(const detail::TestTable& table, std::string name, std::string message, std::vector<TestCase>& tests) {
    TestDescriptor descriptor = table.descriptor;
    descriptor.name = kept_name(std::move(name));
    std::deque<Unbuilt>& list = unbuilt_list();
    list.push_back({std::move(message), {descriptor.source_path, descriptor.start_line, descriptor.start_column}});
    tests.push_back(TestCase{descriptor, RowTestFn{&unbuilt_body, list.size() - 1}});
}

std::string_view name_of(const TestCase* test) { return test->descriptor.name; }

// One pass over neighbours: whether the names are in order, and whether in
// strict order (no name twice).
struct NameOrder {
    bool sorted = true;
    bool strict = true;
};
NameOrder name_order(std::span<const TestCase* const> tests) {
    NameOrder order;
    for (std::size_t i = 1; i < tests.size(); ++i) {
        const std::string_view previous = name_of(tests[i - 1]);
        const std::string_view current = name_of(tests[i]);
        if (current < previous) return {false, false};
        if (current == previous) order.strict = false;
    }
    return order;
}

// Sorts `tests` by name where they are, keeping tests of one name in the
// order given; returns whether the names are now in strict order. A list
// already in order (one source file's checks, written in name order, or a
// generated one) is only read.
bool sort_by_name(std::span<const TestCase*> tests) {
    NameOrder order = name_order(tests);
    if (order.sorted) return order.strict;
    std::ranges::stable_sort(tests, {}, name_of);
    return name_order(tests).strict;
}

void add_rows(const detail::TestTable& table, std::vector<TestCase>& tests) {
    // The table is an expression evaluated here, the first time the list is
    // built: an exception it throws must not end the program before any test
    // ran, so the table becomes one test of its own name that fails with it.
    std::size_t count = 0;
    try {
        count = table.count();
    } catch (...) {
        std::string name(table.descriptor.name);
        std::string message = "the rows of `" + name + "` could not be built: " + thrown_now();
        add_unbuilt(table, std::move(name), std::move(message), tests);
        return;
    }
    for (std::size_t row = 0; row < count; ++row) {
        std::string name(table.descriptor.name);
        name += table.of_types ? "<" : "/";
        std::optional<std::string> failed;
        try {
            name += table.label(row);
        } catch (...) {
            // The row keeps its place under its number, the label of a row
            // whose printed form has nothing in it.
            failed = "the label of row " + std::to_string(row) + " of `" + std::string(table.descriptor.name) +
                     "` could not be made: " + thrown_now();
            name += std::to_string(row);
        }
        if (table.of_types) name += ">";
        if (failed) {
            add_unbuilt(table, std::move(name), std::move(*failed), tests);
            continue;
        }
        TestDescriptor descriptor = table.descriptor;
        descriptor.name = kept_name(std::move(name));
        tests.push_back(TestCase{descriptor, RowTestFn{table.run, row}});
    }
}

}  // namespace

std::optional<std::string_view> unbuilt_message(const TestCase& test) {
    const auto* row = test.body.get<RowTestFn>();
    if (row == nullptr || row->fn != &unbuilt_body) return std::nullopt;
    return unbuilt_list()[row->row].message;
}

std::string detail::unprintable_row() { return "(printing it threw " + thrown_now() + ")"; }

ScopedContext detail::row_scope(StaticText label, ValueRef value) {
    std::string text = "row " + std::string(label) + ": ";
    try {
        text += value_text(value);
    } catch (...) {
        text += unprintable_row();
    }
    return ScopedContext(std::move(text));
}

StaticText detail::kept_type_name(const std::type_info& type) { return kept_name(type_name(type)); }

struct detail::TableLabels::Labels {
    std::deque<std::string> labels;
    std::deque<std::exception_ptr> errors;
};

detail::TableLabels::TableLabels() : labels_(new Labels) {}

detail::TableLabels::~TableLabels() { delete labels_; }

void detail::TableLabels::add(StaticText label) {
    labels_->labels.emplace_back(label);
    labels_->errors.emplace_back();
}

void detail::TableLabels::add_printed(ValueRef value) {
    const std::size_t row = labels_->labels.size();
    std::string label;
    std::exception_ptr error;
    try {
        label = row_label(value_text(value), row);
    } catch (...) {
        error = std::current_exception();
    }
    labels_->labels.push_back(std::move(label));
    labels_->errors.push_back(std::move(error));
}

StaticText detail::TableLabels::label(std::size_t row) const {
    if (labels_->errors[row]) std::rethrow_exception(labels_->errors[row]);
    return labels_->labels[row];
}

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

TestList registered_tests() {
    // The entries point at constant test cases; the runner wants them in name
    // order, which is the order listings and reports show. They are sorted
    // where the linker put them, so a long list costs no copy. Tables become
    // their rows here, once: the rows, built at run time, are sorted apart
    // and merged with the entries into one list of pointers (the entries
    // first among tests of one name, as if all were one list in link order).
    static const TestList tests = [] {
        const std::span<const TestCase*> entries = section_entries();
        const bool entries_strict = sort_by_name(entries);
        const auto tables = registered_test_tables();
        if (tables.empty()) return TestList(entries).with_strict_name_order(entries_strict);
        // Kept for the whole process (never destroyed: a test thread left
        // running at exit may still read them).
        static auto* rows = new std::vector<TestCase>;
        static auto* merged = new std::vector<const TestCase*>;
        for (const detail::TestTable* table : tables) add_rows(*table, *rows);
        std::vector<const TestCase*> row_entries;
        row_entries.reserve(rows->size());
        for (const TestCase& row : *rows) row_entries.push_back(&row);
        (void)sort_by_name(row_entries);
        merged->reserve(entries.size() + row_entries.size());
        std::ranges::merge(entries, row_entries, std::back_inserter(*merged), {}, name_of, name_of);
        return TestList(std::span<const TestCase* const>(*merged)).with_strict_name_order(name_order(*merged).strict);
    }();
    return tests;
}

std::optional<DuplicateName> find_duplicate_name(TestList tests) {
    if (tests.in_strict_name_order()) return std::nullopt;
    auto name_of = [](const TestDescriptor* d) { return std::string_view(d->name); };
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
