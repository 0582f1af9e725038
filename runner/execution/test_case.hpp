// What a registered test is: its static descriptor and its body, and the
// list the runner chooses tests from.
//
// Every suite's file compiles this header: its types hold plain views and
// pointers (StaticText, OptionalText, a body of four kinds), so that it
// needs no standard header beyond the declarations of
// runner/text/standard_declarations.hpp.
//
// Test lists are static arrays of `TestCase` built before the program runs and
// never changed, or the checks that registered themselves (registration.hpp),
// which are pointers to such constants. The runner only reads them and works on
// copies of the descriptors (all text in a descriptor has static lifetime, so a
// copy is cheap and never dangles).
#pragma once

#include "runner/text/standard_declarations.hpp"
#include "runner/text/static_text.hpp"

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
    StaticText text{};  // only read for YesWithText

    static constexpr FailureExpectation no() { return {}; }
    static constexpr FailureExpectation yes() { return {Kind::Yes, {}}; }
    static constexpr FailureExpectation containing(StaticText t) { return {Kind::YesWithText, t}; }
    bool expects_failure() const { return kind != Kind::No; }
    friend constexpr bool operator==(const FailureExpectation& a, const FailureExpectation& b) {
        return a.kind == b.kind && same_text(a.text, b.text);
    }
};

struct TestDescriptor {
    StaticText name;  // full name with module path, e.g. "tests::framing_marks_final_packet"
    bool ignored = false;
    OptionalText ignore_message{};
    StaticText source_path{};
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

// One of the four kinds of body, as a std::variant of them would hold it
// (whose header a suite would then compile): `get<F>()` is the function
// when the body is of that kind, null otherwise.
class TestBody {
public:
    constexpr TestBody() : plain_(nullptr) {}
    constexpr TestBody(TestFn fn) : kind_(Kind::Plain), plain_(fn) {}                // NOLINT: each kind is a body
    constexpr TestBody(FallibleTestFn fn) : kind_(Kind::Fallible), fallible_(fn) {}  // NOLINT
    constexpr TestBody(BenchFn fn) : kind_(Kind::Bench), bench_(fn) {}               // NOLINT
    constexpr TestBody(RowTestFn fn) : kind_(Kind::Row), row_(fn) {}                 // NOLINT

    template <class F>
    constexpr const F* get() const {
        if constexpr (__is_same(F, TestFn)) {
            return kind_ == Kind::Plain ? &plain_ : nullptr;
        } else if constexpr (__is_same(F, FallibleTestFn)) {
            return kind_ == Kind::Fallible ? &fallible_ : nullptr;
        } else if constexpr (__is_same(F, BenchFn)) {
            return kind_ == Kind::Bench ? &bench_ : nullptr;
        } else {
            static_assert(__is_same(F, RowTestFn), "a body is a TestFn, FallibleTestFn, BenchFn or RowTestFn");
            return kind_ == Kind::Row ? &row_ : nullptr;
        }
    }
    template <class F>
    constexpr bool holds() const {
        return get<F>() != nullptr;
    }

    friend constexpr bool operator==(const TestBody& a, const TestBody& b) {
        if (a.kind_ != b.kind_) return false;
        switch (a.kind_) {
        case Kind::Plain: return a.plain_ == b.plain_;
        case Kind::Fallible: return a.fallible_ == b.fallible_;
        case Kind::Bench: return a.bench_ == b.bench_;
        case Kind::Row: return a.row_ == b.row_;
        }
        return false;
    }

private:
    enum class Kind : std::uint8_t { Plain, Fallible, Bench, Row };
    Kind kind_ = Kind::Plain;
    union {
        TestFn plain_;
        FallibleTestFn fallible_;
        BenchFn bench_;
        RowTestFn row_;
    };
};

struct TestCase {
    TestDescriptor descriptor;
    TestBody body;

    constexpr bool is_benchmark() const { return body.holds<BenchFn>(); }
};

namespace detail {
template <class P>
concept test_case_pointer = __is_same(P, const TestCase*) || __is_same(P, TestCase*);
template <class P>
concept test_entry_pointer = __is_same(P, const TestCase* const*) || __is_same(P, const TestCase**);
}  // namespace detail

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
        constexpr iterator operator++(int) {
            const iterator before = *this;
            ++at_;
            return before;
        }
        constexpr iterator& operator--() { return --at_, *this; }
        constexpr iterator operator--(int) {
            const iterator before = *this;
            --at_;
            return before;
        }
        constexpr iterator& operator+=(difference_type n) { return at_ += n, *this; }
        constexpr iterator& operator-=(difference_type n) { return at_ -= n, *this; }
        friend constexpr iterator operator+(iterator it, difference_type n) { return it += n; }
        friend constexpr iterator operator+(difference_type n, iterator it) { return it += n; }
        friend constexpr iterator operator-(iterator it, difference_type n) { return it -= n; }
        friend constexpr difference_type operator-(const iterator& a, const iterator& b) { return a.at_ - b.at_; }
        friend constexpr bool operator==(const iterator& a, const iterator& b) { return a.at_ == b.at_; }
        friend constexpr bool operator<(const iterator& a, const iterator& b) { return a.at_ < b.at_; }
        friend constexpr bool operator>(const iterator& a, const iterator& b) { return a.at_ > b.at_; }
        friend constexpr bool operator<=(const iterator& a, const iterator& b) { return a.at_ <= b.at_; }
        friend constexpr bool operator>=(const iterator& a, const iterator& b) { return a.at_ >= b.at_; }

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
    template <std::size_t N>
    constexpr TestList(const TestCase (&cases)[N]) : cases_(cases), size_(N) {}  // NOLINT: a list of test cases
    template <class Cases>
    requires requires(const Cases& cases) {
        { cases.data() + cases.size() } -> detail::test_case_pointer;
    }
    constexpr TestList(const Cases& cases)  // NOLINT: every list of test cases is one
        : cases_(cases.data()), size_(cases.size()) {}
    // Pointers to test cases, in the order given (a span of them).
    template <class Entries>
    requires requires(const Entries& entries) {
        { entries.data() + entries.size() } -> detail::test_entry_pointer;
    }
    constexpr explicit TestList(const Entries& entries) : entries_(entries.data()), size_(entries.size()) {}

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
        if (strict_name_order_ != Order::Unknown) return strict_name_order_ == Order::Strict;
        for (std::size_t i = 1; i < size_; ++i) {
            if (compare_text((*this)[i - 1].descriptor.name, (*this)[i].descriptor.name) >= 0) return false;
        }
        return true;
    }
    // The recorded answer of in_strict_name_order, if any (a std::optional,
    // where a file has its definition).
    template <class Optional = std::optional<bool>>
    constexpr Optional known_strict_name_order() const {
        if (strict_name_order_ == Order::Unknown) return Optional();
        return Optional(strict_name_order_ == Order::Strict);
    }
    // This list with the answer of in_strict_name_order recorded.
    constexpr TestList with_strict_name_order(bool strict) const {
        TestList list = *this;
        list.strict_name_order_ = strict ? Order::Strict : Order::NotStrict;
        return list;
    }

private:
    enum class Order : std::uint8_t { Unknown, Strict, NotStrict };
    const TestCase* cases_ = nullptr;
    const TestCase* const* entries_ = nullptr;
    std::size_t size_ = 0;
    Order strict_name_order_ = Order::Unknown;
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
constexpr TestDescriptor unit_test_descriptor(StaticText full_name, StaticText short_name, std::source_location where,
                                              std::uint32_t prefix_length, std::uint32_t suffix_length = 0) {
    TestDescriptor d;
    d.name = full_name;
    d.source_path = StaticText::of_c_string(where.file_name());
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
