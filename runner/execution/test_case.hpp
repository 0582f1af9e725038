// What a registered test is: its static descriptor and its body, and the
// list the runner chooses tests from.
//
// Test lists are static arrays of `TestCase` built before the program runs and
// never changed, or the checks that registered themselves (registration.hpp),
// which are pointers to such constants. The runner only reads them and works on
// copies of the descriptors (all text in a descriptor has static lifetime, so a
// copy is cheap and never dangles).
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <optional>
#include <ranges>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace ryn::runner {

enum class TestKind : std::uint8_t {
    Unit,
    Integration,
    Doc,
    Unclassified,
};

// Whether a body is expected to fail, and optionally a text the failure
// message must contain.
struct FailureExpectation {
    enum class Kind : std::uint8_t { No, Yes, YesWithText };
    Kind kind = Kind::No;
    std::string_view text{};  // only read for YesWithText

    static constexpr FailureExpectation no() { return {}; }
    static constexpr FailureExpectation yes() { return {Kind::Yes, {}}; }
    static constexpr FailureExpectation containing(std::string_view t) { return {Kind::YesWithText, t}; }
    bool expects_failure() const { return kind != Kind::No; }
    friend bool operator==(const FailureExpectation&, const FailureExpectation&) = default;
};

struct TestDescriptor {
    std::string_view name;  // full name with module path, e.g. "tests::framing_marks_final_packet"
    bool ignored = false;
    std::optional<std::string_view> ignore_message{};
    std::string_view source_path{};
    std::uint32_t start_line = 0;
    std::uint32_t start_column = 0;
    std::uint32_t end_line = 0;
    std::uint32_t end_column = 0;
    FailureExpectation failure_expectation{};
    TestKind kind = TestKind::Unit;
    bool compile_fail = false;  // documentation examples only: must not build
    bool no_run = false;        // documentation examples only: built, not run
    // Benchmark names carry this mark; the console report pads marked names
    // to the width of the longest marked name.
    bool pad_name = false;
    // Runs alone: no other test runs while it does.
    bool serial = false;
};

// Handed to a benchmark body; `iter` runs the measured routine.
class Bencher {
public:
    template <class F>
    void iter(F&& routine) {
        routine();
        ++iterations_;
    }
    std::uint64_t iterations() const { return iterations_; }

private:
    std::uint64_t iterations_ = 0;
};

// A body passes by returning and fails by raising a failure (see failure.hpp).
using TestFn = void (*)();
// A body that may also fail by returning an error text.
using FallibleTestFn = std::expected<void, std::string> (*)();
// A benchmark: run once as an ordinary test unless benchmarks are asked for.
using BenchFn = void (*)(Bencher&);

// One row of a table of cases: the body of the table, called with the row.
struct RowTestFn {
    void (*fn)(std::size_t row);
    std::size_t row;
    friend bool operator==(const RowTestFn&, const RowTestFn&) = default;
};

using TestBody = std::variant<TestFn, FallibleTestFn, BenchFn, RowTestFn>;

struct TestCase {
    TestDescriptor descriptor;
    TestBody body;

    bool is_benchmark() const { return std::holds_alternative<BenchFn>(body); }
};

// The tests a run chooses from, as the program holds them: test cases side by
// side (a static list) or pointers to test cases (the registered checks, whose
// pointers the linker gathered). A view: the storage outlives it, and copying
// it copies two words. Either way it reads as a random-access range of
// `const TestCase&`, so that no list has to be copied into the other form:
// a copy of 100,000 test cases would double a program's memory before its
// command line is read.
class TestList {
public:
    class iterator {
    public:
        using iterator_concept = std::random_access_iterator_tag;
        using iterator_category = std::random_access_iterator_tag;
        using value_type = TestCase;
        using difference_type = std::ptrdiff_t;
        using reference = const TestCase&;
        using pointer = const TestCase*;

        constexpr iterator() = default;
        constexpr reference operator*() const { return entries_ != nullptr ? *entries_[at_] : cases_[at_]; }
        constexpr pointer operator->() const { return &**this; }
        constexpr reference operator[](difference_type n) const { return *(*this + n); }
        constexpr iterator& operator++() { return ++at_, *this; }
        constexpr iterator operator++(int) { return std::exchange(*this, *this + 1); }
        constexpr iterator& operator--() { return --at_, *this; }
        constexpr iterator operator--(int) { return std::exchange(*this, *this - 1); }
        constexpr iterator& operator+=(difference_type n) { return at_ += n, *this; }
        constexpr iterator& operator-=(difference_type n) { return at_ -= n, *this; }
        friend constexpr iterator operator+(iterator it, difference_type n) { return it += n; }
        friend constexpr iterator operator+(difference_type n, iterator it) { return it += n; }
        friend constexpr iterator operator-(iterator it, difference_type n) { return it -= n; }
        friend constexpr difference_type operator-(const iterator& a, const iterator& b) { return a.at_ - b.at_; }
        friend constexpr bool operator==(const iterator& a, const iterator& b) { return a.at_ == b.at_; }
        friend constexpr auto operator<=>(const iterator& a, const iterator& b) { return a.at_ <=> b.at_; }

    private:
        friend class TestList;
        constexpr iterator(const TestCase* cases, const TestCase* const* entries, difference_type at)
            : cases_(cases), entries_(entries), at_(at) {}
        // One of the two is null; positions count from the other.
        const TestCase* cases_ = nullptr;
        const TestCase* const* entries_ = nullptr;
        difference_type at_ = 0;
    };

    constexpr TestList() = default;
    // Test cases side by side: a static list, a vector, a span of either.
    template <std::ranges::contiguous_range Cases>
    requires std::same_as<std::remove_cv_t<std::ranges::range_value_t<Cases>>, TestCase>
    constexpr TestList(const Cases& cases)  // NOLINT: every list of test cases is one
        : cases_(std::ranges::data(cases)), size_(std::ranges::size(cases)) {}
    // Pointers to test cases, in the order given.
    constexpr explicit TestList(std::span<const TestCase* const> entries)
        : entries_(entries.data()), size_(entries.size()) {}

    constexpr std::size_t size() const { return size_; }
    constexpr bool empty() const { return size_ == 0; }
    constexpr const TestCase& operator[](std::size_t at) const {
        return entries_ != nullptr ? *entries_[at] : cases_[at];
    }
    constexpr iterator begin() const { return {cases_, entries_, 0}; }
    constexpr iterator end() const { return {cases_, entries_, static_cast<std::ptrdiff_t>(size_)}; }

    // Whether every name sorts strictly after the one before it (byte order):
    // the order a binary search by name needs, and one without a name twice.
    // One pass of neighbours, stopping at the first pair out of order, unless
    // whoever built the list has recorded the answer already (the registered
    // list, sorted and checked once when it is built; runner_main, once for
    // all that selection does with the list).
    constexpr bool in_strict_name_order() const {
        if (strict_name_order_) return *strict_name_order_;
        for (std::size_t i = 1; i < size_; ++i) {
            if (!((*this)[i - 1].descriptor.name < (*this)[i].descriptor.name)) return false;
        }
        return true;
    }
    // The recorded answer of in_strict_name_order, if any.
    constexpr std::optional<bool> known_strict_name_order() const { return strict_name_order_; }
    // This list with the answer of in_strict_name_order recorded.
    constexpr TestList with_strict_name_order(bool strict) const {
        TestList list = *this;
        list.strict_name_order_ = strict;
        return list;
    }

private:
    const TestCase* cases_ = nullptr;
    const TestCase* const* entries_ = nullptr;
    std::size_t size_ = 0;
    std::optional<bool> strict_name_order_{};
};

// Builds the descriptor of a unit test whose name is spelled in the source at
// `where`, the position of the registering macro, so that the recorded
// columns span exactly the name as it stands in the file. g++ gives the
// beginning of the outermost macro: the name starts `prefix_length` bytes
// (the macro text before it) after it. clang gives the closing parenthesis
// of the outermost macro: the name ends `suffix_length` bytes (the macro text
// between the name and that parenthesis) before it, and so under clang the
// position is right for a macro written on one line with its arguments after
// the name in the form `, a, b` the preprocessor gives them back in.
constexpr TestDescriptor unit_test_descriptor(std::string_view full_name, std::string_view short_name,
                                              std::source_location where, std::uint32_t prefix_length,
                                              std::uint32_t suffix_length = 0) {
    TestDescriptor d;
    d.name = full_name;
    d.source_path = where.file_name();
    d.start_line = where.line();
    d.end_line = where.line();
    const auto length = static_cast<std::uint32_t>(short_name.size());
#if defined(__clang__)
    static_cast<void>(prefix_length);
    d.end_column = where.column() - suffix_length;
    d.start_column = d.end_column - length;
#else
    static_cast<void>(suffix_length);
    d.start_column = where.column() + prefix_length;
    d.end_column = d.start_column + length;
#endif
    return d;
}

}  // namespace ryn::runner

// Iterators of a TestList stay valid after the list itself is gone.
template <>
inline constexpr bool std::ranges::enable_borrowed_range<ryn::runner::TestList> = true;

// Declares a unit test body `name` in module `module` (a string literal) and
// its descriptor `name##_descriptor`, for a hand-kept static list such as the
// self-test's (checks that register themselves use RYN_TEST, registration.hpp).
// `spelling` is the macro text before the name as written at the call site
// (for a wrapper macro `TC(` pass "TC("); the name must be its last argument,
// directly before the closing parenthesis.
#define RYN_TEST_AT(spelling, module, name) \
    void name(); \
    inline constexpr ::ryn::runner::TestDescriptor name##_descriptor = ::ryn::runner::unit_test_descriptor( \
        module "::" #name, #name, ::std::source_location::current(), sizeof(spelling) - 1); \
    void name()
