// Checks that register themselves where their bodies are written.
//
//   namespace tests {
//   RYN_TEST(frames_one_packet) { ... }
//   RYN_TEST(needs_a_board, ignore("no RYN21 board on CI")) { ... }
//   RYN_TEST(rejects_size_zero, should_fail("packet size")) { ... }
//   RYN_TEST(talks_to_the_host, kind(TestKind::Integration)) { ... }
//   RYN_BENCH(encodes_headers) { bencher.iter([] { ... }); }
//   }
//
// A check's name is its qualified C++ name: the namespaces around the macro
// and the name given to it, "tests::frames_one_packet" above (anonymous
// namespaces are left out of it), the same from g++ and clang. The one
// exception is an inline namespace, which g++ names and clang leaves out, and
// which no compiler lets the macro see: keep checks out of inline namespaces.
// Its source position is the compiler's: the line of the macro and the
// columns of the name, which must follow the opening parenthesis directly,
// as above (clang reports where the macro ends, so there the macro must be
// written on one line, its operands after ", " as above; see
// unit_test_descriptor). The attributes after the name, in any order and
// combination:
//   ignore, ignore("reason")            skipped unless ignored tests are asked for
//   should_fail, should_fail("text")    passes only if the body raises a failure
//                                       (whose message contains the text)
//   kind(TestKind::Integration)         also Doc, Unclassified; Unit by default
//   serial                              runs alone: no other test runs meanwhile
//
// Each check is one constant-initialized pointer in the `ryn_tests` section
// of the program, so the linker collects the checks of every object file it
// links, and the complete list exists before `main` runs; registered_tests()
// reads it. The pointers are writable, so that the list is sorted where it
// lies; the test cases they point at are constants. An object file that the link leaves out (a member of a static
// library that nothing else references) takes its checks with it: keep
// checks in the executable's own sources or link their library whole. A
// shared library has a section of its own, which this program's list does
// not read.
// Checks must be written at namespace scope, in a source file (not a header
// that several files include). Each check is a class with a name of the
// macros' own (so the name of a check hides nothing its body uses: a check
// `Factorial` can call a function `Factorial`), whose static member `run`
// runs the body.
//
// Beside RYN_TEST (all take the attributes above after their operands):
//   RYN_TEST_F(Fixture, name) { ... }       the body is a member of a class
//                                           derived from Fixture: "ns::Fixture::name"
//   RYN_TEST_TABLE(name, table, row) { ... } one check per row: "ns::name/LABEL"
//   RYN_TEST_TYPES(name, (int, long)) { ... } one check per type: "ns::name<int>"
//   RYN_TEST_TABLE_F(Fixture, name, table, row) { ... }
//                                           rows with a fixture: "ns::Fixture::name/LABEL"
//   RYN_TEST_TYPES_F(Fixture, name, (int, long)) { ... }
//                                           types with a fixture, which may be a
//                                           template over the type: "ns::Fixture::name<int>"
// and the attribute
//   serial                              no other test runs while it runs
#pragma once

#include "runner/execution/test_case.hpp"
#include "runner/failure/assertions.hpp"
#include "runner/failure/check_context.hpp"
#include "runner/text/standard_declarations.hpp"
#include "runner/text/static_text.hpp"

namespace ryn::runner {

// Every check registered in this program, ordered by name (byte order). Built
// once, on the first call, from the linker's section, whose entries it sorts
// where they lie (no copy of the checks), and from the rows of the tables;
// lives for the whole process. Two checks of the same name stay side by side
// (runner_main refuses the list; see find_duplicate_name). Not to be called
// for the first time while another thread reads registered_test_entries().
TestList registered_tests();

// What the runner's own sources ask of the registered list besides (the
// tables' stand-ins, duplicate names, the entries themselves) is in
// registration_internal.hpp.

// The attributes a registered check may carry.
namespace test_attributes {

struct IgnoreWithReason {
    StaticText reason;
    constexpr void apply(TestDescriptor& d) const {
        d.ignored = true;
        d.ignore_message = reason;
    }
};

struct Ignore {
    constexpr void apply(TestDescriptor& d) const { d.ignored = true; }
    constexpr IgnoreWithReason operator()(StaticText reason) const { return {reason}; }
};

struct ShouldFailWith {
    StaticText text;
    constexpr void apply(TestDescriptor& d) const { d.failure_expectation = FailureExpectation::containing(text); }
};

struct ShouldFail {
    constexpr void apply(TestDescriptor& d) const { d.failure_expectation = FailureExpectation::yes(); }
    constexpr ShouldFailWith operator()(StaticText text) const { return {text}; }
};

struct Kind {
    TestKind value;
    constexpr void apply(TestDescriptor& d) const { d.kind = value; }
};

struct Serial {
    constexpr void apply(TestDescriptor& d) const { d.serial = true; }
};

inline constexpr Ignore ignore{};
inline constexpr Serial serial{};
inline constexpr ShouldFail should_fail{};
constexpr Kind kind(TestKind value) { return {value}; }

}  // namespace test_attributes

namespace detail {

// The member of every generated class whose function name qualified_scope
// reads.
inline constexpr StaticText scope_member = "ryn_scope";

// How the compilers spell an anonymous namespace in a function's name.
inline constexpr StaticText gcc_anonymous_namespace = "{anonymous}";
inline constexpr StaticText clang_anonymous_namespace = "(anonymous namespace)";

constexpr bool is_identifier_byte(char c) {
    // Bytes of 0x80 and up are the UTF-8 of identifiers beyond ASCII.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// The name helpers below run in the compiler for every check, and read the
// compiler's texts with plain loops over their characters: the members of
// std::string_view cost the compiler's evaluator many times as much.
inline constexpr std::size_t text_npos = static_cast<std::size_t>(-1);

// `part` at `at` in the `size` characters of `text`.
constexpr bool text_at(const char* text, std::size_t size, std::size_t at, StaticText part) {
    if (at > size || part.size() > size - at) return false;
    const char* const wanted = part.data();
    for (std::size_t i = 0; i < part.size(); ++i)
        if (text[at + i] != wanted[i]) return false;
    return true;
}

// "::" at `at` (the caller knows that two characters are there).
constexpr bool double_colon_at(const char* text, std::size_t at) { return text[at] == ':' && text[at + 1] == ':'; }

// The qualified name of the class whose static member `member` reported
// `function_name`, the compiler's text for it: g++ gives
// "static constexpr const char* tests::name::ryn_scope()", clang
// "static const char *tests::name::ryn_scope()", and they spell an anonymous
// namespace "{anonymous}" and "(anonymous namespace)". The name is read
// backwards from the member, one scope at a time (an identifier or an
// anonymous namespace) for as long as "::" joins them; the return type
// before it, with its '*' or ' ', is not part of it. Anonymous namespaces
// are still in the result (test_name leaves them out); empty when the text
// is not of that form.
constexpr StaticText qualified_scope(StaticText function_name, StaticText member) {
    const char* const text = function_name.data();
    std::size_t end = text_npos;
    for (std::size_t at = function_name.size() + 1; at-- > 0;) {
        if (text_at(text, function_name.size(), at, member)) {
            end = at;
            break;
        }
    }
    if (end == text_npos || end < 2 || !double_colon_at(text, end - 2)) return {};
    end -= 2;
    std::size_t start = end;
    while (true) {
        if (start >= gcc_anonymous_namespace.size() &&
            text_at(text, start, start - gcc_anonymous_namespace.size(), gcc_anonymous_namespace)) {
            start -= gcc_anonymous_namespace.size();
        } else if (start >= clang_anonymous_namespace.size() &&
                   text_at(text, start, start - clang_anonymous_namespace.size(), clang_anonymous_namespace)) {
            start -= clang_anonymous_namespace.size();
        } else {
            const std::size_t identifier_end = start;
            while (start > 0 && is_identifier_byte(text[start - 1])) --start;
            if (start == identifier_end) return {};
        }
        if (start < 2 || !double_colon_at(text, start - 2)) break;
        start -= 2;
    }
    return StaticText(text + start, end - start);
}

// Writes the name that `scope` (from qualified_scope) gives a check,
// anonymous namespaces left out, to `out` unless it is null; returns its
// length. Counted first, then copied into storage of that size.
constexpr std::size_t write_test_name(StaticText scope, char* out) {
    const char* text = scope.data();
    std::size_t left = scope.size();
    std::size_t size = 0;
    while (left > 0) {
        std::size_t anonymous = 0;
        if (text_at(text, left, 0, gcc_anonymous_namespace)) anonymous = gcc_anonymous_namespace.size();
        if (text_at(text, left, 0, clang_anonymous_namespace)) anonymous = clang_anonymous_namespace.size();
        if (anonymous != 0 && anonymous + 2 <= left && double_colon_at(text, anonymous)) {
            text += anonymous + 2;
            left -= anonymous + 2;
            continue;
        }
        std::size_t part = left;
        for (std::size_t i = 0; i + 1 < left; ++i) {
            if (double_colon_at(text, i)) {
                part = i + 2;
                break;
            }
        }
        for (std::size_t i = 0; i < part; ++i) {
            if (out != nullptr) out[size] = text[i];
            ++size;
        }
        text += part;
        left -= part;
    }
    return size;
}

constexpr std::size_t test_name_size(StaticText scope) { return write_test_name(scope, nullptr); }

// Whether `qualified` is a name that a check called `name` may have: `name`
// itself or `name` after namespaces, each an identifier followed by "::".
// The guard on qualified_scope in every RYN_TEST: a compiler that spells
// function names in a way the reader does not know stops the build instead
// of giving checks wrong names.
constexpr bool is_qualified_name_of(StaticText qualified, StaticText name) {
    if (name.empty() || name.size() > qualified.size() ||
        !text_at(qualified.data(), qualified.size(), qualified.size() - name.size(), name))
        return false;
    const char* scopes = qualified.data();
    std::size_t left = qualified.size() - name.size();
    while (left > 0) {
        std::size_t length = 0;
        while (length < left && is_identifier_byte(scopes[length])) ++length;
        if (length == 0 || length + 2 > left || !double_colon_at(scopes, length)) return false;
        if (scopes[0] >= '0' && scopes[0] <= '9') return false;
        scopes += length + 2;
        left -= length + 2;
    }
    return true;
}

template <std::size_t N>
struct TestName {
    char text[N + 1]{};
    constexpr StaticText view() const { return {text, N}; }
};

template <std::size_t N>
constexpr TestName<N> test_name(StaticText scope) {
    TestName<N> name;
    write_test_name(scope, name.text);
    return name;
}

// Benchmark names carry the width mark of the console report.
struct BenchmarkMark {
    constexpr void apply(TestDescriptor& d) const { d.pad_name = true; }
};
inline constexpr BenchmarkMark benchmark_mark{};

// The length of the namespaces part of `full` (the qualified name of a
// generated class, anonymous namespaces left out), its final "::" included.
constexpr std::size_t namespaces_size(StaticText full) {
    for (std::size_t at = full.size() < 2 ? 0 : full.size() - 1; at-- > 0;)
        if (double_colon_at(full.data(), at)) return at + 2;
    return 0;
}

// A check's name: the namespaces of its generated class and `shown`, the
// name given to the macro, in place of the class's own.
template <std::size_t N>
constexpr TestName<N> check_name(StaticText full, StaticText shown) {
    TestName<N> name;
    const std::size_t namespaces = namespaces_size(full);
    const char* const from = full.data();
    for (std::size_t i = 0; i < namespaces; ++i) name.text[i] = from[i];
    const char* const given = shown.data();
    for (std::size_t i = 0; i < shown.size(); ++i) name.text[namespaces + i] = given[i];
    return name;
}

template <class... Attributes>
constexpr TestDescriptor registered_descriptor(StaticText full_name, StaticText short_name, std::source_location where,
                                               std::uint32_t prefix_length, std::uint32_t suffix_length,
                                               const Attributes&... attributes) {
    TestDescriptor d = unit_test_descriptor(full_name, short_name, where, prefix_length, suffix_length);
    (attributes.apply(d), ...);
    return d;
}

// A table of cases or a type list, registered as one entry of the
// `ryn_test_tables` section and made into one test per row when the list is
// built (registered_tests): row i is named `descriptor.name` + "/" +
// label(i), or + "<" + label(i) + ">" for a type list, and runs run(i).
struct TestTable {
    TestDescriptor descriptor;
    bool of_types;
    std::size_t (*count)();
    // A view that lives at least until the next call.
    StaticText (*label)(std::size_t row);
    void (*run)(std::size_t row);
};

// The label a row's printed form gives: runs of anything but letters,
// digits and "_.+-" become one "_", none at either end ("(4, 2)" gives
// "4_2"); the row's number when nothing is left.
std::string row_label(string_view_type printed, std::size_t row);

// What stands in a row's context for a printed form that threw (called
// while the exception is handled): "(printing it threw TYPE with message
// "...")".
std::string unprintable_row();

// The context of a row's failure reports: "row LABEL: VALUE". A value whose
// printed form throws still runs; its reports say so in place of the value.
ScopedContext row_scope(StaticText label, ValueRef value);

// The name of a type, kept for as long as the process runs.
StaticText kept_type_name(const std::type_info& type);

// A row with a label of its own (see ryn::runner::named).
template <class Row>
struct NamedRow {
    StaticText label;
    Row value;
};

// The labels of a table's rows, in the table's order, kept out of line: a
// row's own label, or the label of its printed form (row_label), or what
// making that label threw, for label() to throw again: that row alone is
// lost, not the table.
class TableLabels {
public:
    TableLabels();
    ~TableLabels();
    TableLabels(const TableLabels&) = delete;
    TableLabels& operator=(const TableLabels&) = delete;

    void add(StaticText label);
    void add_printed(ValueRef value);
    StaticText label(std::size_t row) const;

private:
    struct Labels;
    Labels* labels_;
};

template <class T>
struct row_of {
    using type = T;
    static const T& value(const T& row) { return row; }
    static void label(TableLabels& labels, const T& row) { labels.add_printed(message_ref(row)); }
};
template <class T>
struct row_of<NamedRow<T>> {
    using type = T;
    static const T& value(const NamedRow<T>& row) { return row.value; }
    static void label(TableLabels& labels, const NamedRow<T>& row) { labels.add(row.label); }
};

// The first element of what a range-based for loop walks through.
template <class Range>
auto first_of(const Range& range) {
    if constexpr (std::is_array_v<Range>) {
        return range + 0;
    } else if constexpr (requires { range.begin(); }) {
        return range.begin();
    } else {
        return begin(range);
    }
}

// The rows of a table, kept with their labels, in the table's order.
template <class Table>
class TableRows {
    using Element = std::remove_cvref_t<decltype(*first_of(std::declval<const Table&>()))>;

public:
    using value_type = typename row_of<Element>::type;

    explicit TableRows(const Table& table) {
        try {
            Row** tail = &first_;
            for (const auto& element : table) {
                row_of<Element>::label(labels_, element);
                *tail = new Row{row_of<Element>::value(element), nullptr};
                tail = &(*tail)->next;
                ++size_;
            }
            rows_ = new Row*[size_ + 1];
            std::size_t at = 0;
            for (Row* row = first_; row != nullptr; row = row->next) rows_[at++] = row;
        } catch (...) {
            release();
            throw;
        }
    }
    TableRows(const TableRows&) = delete;
    TableRows& operator=(const TableRows&) = delete;
    ~TableRows() { release(); }

    std::size_t size() const { return size_; }
    const value_type& value(std::size_t row) const { return rows_[row]->value; }
    StaticText label(std::size_t row) const { return labels_.label(row); }

private:
    struct Row {
        value_type value;
        Row* next;
    };
    void release() {
        while (first_ != nullptr) {
            Row* next = first_->next;
            delete first_;
            first_ = next;
        }
        delete[] rows_;
        rows_ = nullptr;
    }

    TableLabels labels_;
    Row* first_ = nullptr;
    Row** rows_ = nullptr;
    std::size_t size_ = 0;
};

// The readable names of a list of types, and a call of `Check::body<T>`
// for the type at a position.
template <class... Types>
struct TypeList {
    static constexpr std::size_t size = sizeof...(Types);
    static StaticText type_label(std::size_t at) {
        const std::type_info* const types[] = {&typeid(Types)...};
        return kept_type_name(*types[at]);
    }
    template <class Check>
    static void call(std::size_t at) {
        static constexpr void (*bodies[])() = {&Check::template body<Types>...};
        bodies[at]();
    }
};

// The base of a typed fixture check: `Fixture` itself when it is a class,
// `Fixture<T>` when it is a class template. Only the overload whose kind of
// parameter matches the argument survives; `fixture_of` unwraps the answer.
template <class Fixture, class T>
std::type_identity<Fixture> fixture_kind();
template <template <class...> class Fixture, class T>
std::type_identity<Fixture<T>> fixture_kind();
template <class Kind>
using fixture_of = typename Kind::type;

}  // namespace detail

// A row of a table of cases with a label of its own: `named("empty", "")`.
template <class Row>
detail::NamedRow<std::decay_t<Row>> named(StaticText label, Row&& value) {
    return {label, static_cast<Row&&>(value)};
}

}  // namespace ryn::runner


#ifndef RYN_DETAIL_CAT
#define RYN_DETAIL_CAT2(a, b) a##b
#define RYN_DETAIL_CAT(a, b) RYN_DETAIL_CAT2(a, b)
#endif
#define RYN_DETAIL_UNPAREN(...) __VA_ARGS__

// What every generated class has: `ryn_scope`, whose text names the
// namespaces around the class.
#define RYN_DETAIL_SCOPE \
    static constexpr const char* ryn_scope() { return ::std::source_location::current().function_name(); }

// The pieces every registering macro shares. `cls` is the generated class,
// a name of the macros' own so that it hides nothing the body uses; `shown`
// (a literal) is the check's name after the namespaces around `cls`, and
// `span` the text whose columns the descriptor records, right after
// `prefix`, the macro's text before it, and right before `suffix`, the
// macro's text after it up to its closing parenthesis.
// The class's qualified name is needed only while compiling: it is a
// constant of a consteval function, so that no build keeps it (an
// unoptimized one keeps every named constant, and these would sit between the
// names the program reads, tripling the pages a walk over a long list's
// names touches). The scope is read once and kept there: reading it is most
// of what a check costs the compiler. The test cases keep the alignment of
// their type, so that they lie side by side as in a static list instead of
// padded to the 32 bytes g++ gives large constants.
#define RYN_DETAIL_NAMED(cls, shown) \
    static constexpr auto RYN_DETAIL_CAT(cls, _name) = []() consteval { \
        constexpr ::ryn::runner::StaticText scope = ::ryn::runner::detail::qualified_scope( \
            ::ryn::runner::StaticText::of_c_string(cls::ryn_scope()), ::ryn::runner::detail::scope_member); \
        constexpr auto scope_name = \
            ::ryn::runner::detail::test_name<::ryn::runner::detail::test_name_size(scope)>(scope); \
        static_assert(::ryn::runner::detail::is_qualified_name_of(scope_name.view(), \
                                                                  ::ryn::runner::StaticText(#cls, sizeof(#cls) - 1)), \
                      "this compiler spells the function name of " #cls \
                      "::ryn_scope in a way the runner " \
                      "cannot read the check's qualified name from"); \
        return ::ryn::runner::detail::check_name<::ryn::runner::detail::namespaces_size(scope_name.view()) + \
                                                 sizeof(shown) - 1>(scope_name.view(), \
                                                                    ::ryn::runner::StaticText(shown, \
                                                                                              sizeof(shown) - 1)); \
    } \
    ();

#define RYN_DETAIL_DESCRIPTOR(cls, prefix, span, suffix, ...) \
    [] { \
        using ::ryn::runner::TestKind; \
        using ::ryn::runner::test_attributes::ignore; \
        using ::ryn::runner::test_attributes::kind; \
        using ::ryn::runner::test_attributes::serial; \
        using ::ryn::runner::test_attributes::should_fail; \
        static_cast<void>(ignore), static_cast<void>(serial), static_cast<void>(should_fail); /* maybe unused */ \
        return ::ryn::runner::detail::registered_descriptor(RYN_DETAIL_CAT(cls, _name).view(), \
                                                            ::ryn::runner::StaticText(span, sizeof(span) - 1), \
                                                            ::std::source_location::current(), sizeof(prefix) - 1, \
                                                            sizeof(suffix) - 1 __VA_OPT__(, ) __VA_ARGS__); \
    }()

#define RYN_DETAIL_ENTRY(cls, prefix, shown, span, suffix, body, ...) \
    RYN_DETAIL_NAMED(cls, shown) \
    alignas(::ryn::runner::TestCase) static constexpr ::ryn::runner::TestCase RYN_DETAIL_CAT(cls, _case){ \
        RYN_DETAIL_DESCRIPTOR(cls, prefix, span, suffix __VA_OPT__(, ) __VA_ARGS__), body}; \
    [[gnu::used, gnu::retain, gnu::section("ryn_tests"), \
      gnu::aligned(alignof(void*))]] static constinit const ::ryn::runner::TestCase* RYN_DETAIL_CAT(cls, _entry) = \
        &RYN_DETAIL_CAT(cls, _case);

#define RYN_DETAIL_TABLE_ENTRY(cls, prefix, shown, span, suffix, of_types, ...) \
    RYN_DETAIL_NAMED(cls, shown) \
    static constexpr ::ryn::runner::detail::TestTable RYN_DETAIL_CAT(cls, _table){ \
        RYN_DETAIL_DESCRIPTOR(cls, prefix, span, suffix __VA_OPT__(, ) __VA_ARGS__), of_types, &cls::count, \
        &cls::label, &cls::run}; \
    [[gnu::used, gnu::retain, gnu::section("ryn_test_tables"), \
      gnu::aligned(alignof(void*))]] static constexpr const ::ryn::runner::detail::TestTable* RYN_DETAIL_CAT(cls, \
                                                                                                             _entry) = \
        &RYN_DETAIL_CAT(cls, _table);

// Declares and registers the check `name`; the body follows in braces.
#define RYN_TEST(name, ...) RYN_DETAIL_TEST(RYN_DETAIL_CAT(ryn_test_, name), name __VA_OPT__(, ) __VA_ARGS__)
#define RYN_DETAIL_TEST(cls, name, ...) \
    struct cls { \
        static void run(); \
        RYN_DETAIL_SCOPE \
    }; \
    RYN_DETAIL_ENTRY(cls, "RYN_TEST(", #name, #name, "" __VA_OPT__(", " #__VA_ARGS__), \
                     &cls::run __VA_OPT__(, ) __VA_ARGS__) \
    void cls::run()

// Declares and registers the benchmark `name`; its body follows in braces and
// measures its routine with `bencher.iter(routine)`.
#define RYN_BENCH(name, ...) RYN_DETAIL_BENCH(RYN_DETAIL_CAT(ryn_bench_, name), name __VA_OPT__(, ) __VA_ARGS__)
#define RYN_DETAIL_BENCH(cls, name, ...) \
    struct cls { \
        static void run(::ryn::runner::Bencher& bencher); \
        RYN_DETAIL_SCOPE \
    }; \
    RYN_DETAIL_ENTRY(cls, "RYN_BENCH(", #name, #name, "" __VA_OPT__(", " #__VA_ARGS__), &cls::run, \
                     ::ryn::runner::detail::benchmark_mark __VA_OPT__(, ) __VA_ARGS__) \
    void cls::run(::ryn::runner::Bencher& bencher)

// Declares and registers the check `Fixture::name`, whose body is a member
// of a class derived from `Fixture` (a default-constructible class, named
// without qualification): the body sees its members, a fresh one per run,
// constructed before the body and destroyed after it, also when it fails.
// The class of the body has no member but the body itself, so that it hides
// no member of the fixture (a fixture's `run` stays the fixture's); the
// registering class beside it holds the rest.
#define RYN_TEST_F(Fixture, name, ...) \
    RYN_DETAIL_TEST_F(RYN_DETAIL_CAT(RYN_DETAIL_CAT(ryn_fixture_, Fixture), RYN_DETAIL_CAT(_, name)), Fixture, \
                      name __VA_OPT__(, ) __VA_ARGS__)
#define RYN_DETAIL_TEST_F(cls, Fixture, name, ...) \
    struct RYN_DETAIL_CAT(cls, _body) : Fixture { \
        void ryn_body(); \
    }; \
    struct cls { \
        static void run() { \
            RYN_DETAIL_CAT(cls, _body) ryn_fixture; \
            ryn_fixture.ryn_body(); \
        } \
        RYN_DETAIL_SCOPE \
    }; \
    RYN_DETAIL_ENTRY(cls, "RYN_TEST_F(", #Fixture "::" #name, #Fixture ", " #name, "" __VA_OPT__(", " #__VA_ARGS__), \
                     &cls::run __VA_OPT__(, ) __VA_ARGS__) \
    void RYN_DETAIL_CAT(cls, _body)::ryn_body()

// The members a table's registering class shares: its rows, built on first
// use from `table` (see TestTable), their count and labels, and `run`,
// which calls `call(row value)` with the row's value and label noted as
// context for every failure report of the row.
#define RYN_DETAIL_TABLE_MEMBERS(table, call) \
    using Rows = ::ryn::runner::detail::TableRows<::std::remove_cvref_t<decltype(table)>>; \
    static const Rows& rows() { \
        static const Rows kept(table); \
        return kept; \
    } \
    static ::std::size_t count() { return rows().size(); } \
    static ::ryn::runner::StaticText label(::std::size_t at) { return rows().label(at); } \
    static void run(::std::size_t at) { \
        const ::ryn::runner::ScopedContext ryn_row = \
            ::ryn::runner::detail::row_scope(rows().label(at), ::ryn::runner::detail::message_ref(rows().value(at))); \
        call(rows().value(at)); \
    } \
    RYN_DETAIL_SCOPE

// Declares one check per row of `table` (an expression giving a range,
// parenthesized when it has a comma), each a test of its own named
// "name/LABEL"; the body takes the row's value as `row` (a const
// reference). A row made with ryn::runner::named(label, value) has that
// label, any other the label of its printed form (row_label). Failure
// reports name the row and its value.
#define RYN_TEST_TABLE(name, table, row, ...) \
    RYN_DETAIL_TABLE(RYN_DETAIL_CAT(ryn_table_, name), name, table, row __VA_OPT__(, ) __VA_ARGS__)
#define RYN_DETAIL_TABLE(cls, name, table, row, ...) \
    struct cls { \
        RYN_DETAIL_TABLE_MEMBERS(table, body) \
        static void body(const Rows::value_type& row); \
    }; \
    RYN_DETAIL_TABLE_ENTRY(cls, "RYN_TEST_TABLE(", #name, #name, ", " #table ", " #row __VA_OPT__(", " #__VA_ARGS__), \
                           false __VA_OPT__(, ) __VA_ARGS__) \
    void cls::body(const cls::Rows::value_type& row)

// A table of cases whose body is a member of a class derived from `Fixture`,
// as in RYN_TEST_F: one check per row, named "Fixture::name/LABEL", a fresh
// fixture for each, constructed before the body and destroyed after it.
#define RYN_TEST_TABLE_F(Fixture, name, table, row, ...) \
    RYN_DETAIL_TABLE_F(RYN_DETAIL_CAT(RYN_DETAIL_CAT(ryn_table_fixture_, Fixture), RYN_DETAIL_CAT(_, name)), Fixture, \
                       name, table, row __VA_OPT__(, ) __VA_ARGS__)
#define RYN_DETAIL_TABLE_F(cls, Fixture, name, table, row, ...) \
    struct RYN_DETAIL_CAT(cls, _body); \
    struct cls { \
        RYN_DETAIL_TABLE_MEMBERS(table, body) \
        static void body(const Rows::value_type& row); \
    }; \
    struct RYN_DETAIL_CAT(cls, _body) : Fixture { \
        void ryn_body(const cls::Rows::value_type& row); \
    }; \
    inline void cls::body(const cls::Rows::value_type& row) { \
        RYN_DETAIL_CAT(cls, _body) ryn_fixture; \
        ryn_fixture.ryn_body(row); \
    } \
    RYN_DETAIL_TABLE_ENTRY(cls, "RYN_TEST_TABLE_F(", #Fixture "::" #name, #Fixture ", " #name, \
                           ", " #table ", " #row __VA_OPT__(", " #__VA_ARGS__), false __VA_OPT__(, ) __VA_ARGS__) \
    void RYN_DETAIL_CAT(cls, _body)::ryn_body(const cls::Rows::value_type& row)

// Declares one check per type of `types` (a parenthesized list), each a test
// of its own named "name<TYPE>"; in the body the type is `TestType`.
#define RYN_TEST_TYPES(name, types, ...) \
    RYN_DETAIL_TYPES(RYN_DETAIL_CAT(ryn_types_, name), name, types __VA_OPT__(, ) __VA_ARGS__)
#define RYN_DETAIL_TYPES(cls, name, types, ...) \
    struct cls { \
        using List = ::ryn::runner::detail::TypeList<RYN_DETAIL_UNPAREN types>; \
        template <class TestType> \
        static void body(); \
        static ::std::size_t count() { return List::size; } \
        static ::ryn::runner::StaticText label(::std::size_t at) { return List::type_label(at); } \
        static void run(::std::size_t at) { List::template call<cls>(at); } \
        RYN_DETAIL_SCOPE \
    }; \
    RYN_DETAIL_TABLE_ENTRY(cls, "RYN_TEST_TYPES(", #name, #name, ", " #types __VA_OPT__(", " #__VA_ARGS__), \
                           true __VA_OPT__(, ) __VA_ARGS__) \
    template <class TestType> \
    void cls::body()

// A type list whose body is a member of a class derived from `Fixture`: a
// class, or a class template over the type (`template <class T> struct
// Fixture`), which is then made for each type (`Fixture<TestType>`). One
// check per type, named "Fixture::name<TYPE>". The fixture is a base that
// depends on `TestType`, so the body reaches its members through `this->`
// (or `TestFixture::`, the base's name in the body).
#define RYN_TEST_TYPES_F(Fixture, name, types, ...) \
    RYN_DETAIL_TYPES_F(RYN_DETAIL_CAT(RYN_DETAIL_CAT(ryn_types_fixture_, Fixture), RYN_DETAIL_CAT(_, name)), Fixture, \
                       name, types __VA_OPT__(, ) __VA_ARGS__)
#define RYN_DETAIL_TYPES_F(cls, Fixture, name, types, ...) \
    template <class TestType> \
    struct RYN_DETAIL_CAT(cls, _body) \
        : ::ryn::runner::detail::fixture_of<decltype(::ryn::runner::detail::fixture_kind<Fixture, TestType>())> { \
        using TestFixture = \
            ::ryn::runner::detail::fixture_of<decltype(::ryn::runner::detail::fixture_kind<Fixture, TestType>())>; \
        void ryn_body(); \
    }; \
    struct cls { \
        using List = ::ryn::runner::detail::TypeList<RYN_DETAIL_UNPAREN types>; \
        template <class TestType> \
        static void body() { \
            RYN_DETAIL_CAT(cls, _body)<TestType> ryn_fixture; \
            ryn_fixture.ryn_body(); \
        } \
        static ::std::size_t count() { return List::size; } \
        static ::ryn::runner::StaticText label(::std::size_t at) { return List::type_label(at); } \
        static void run(::std::size_t at) { List::template call<cls>(at); } \
        RYN_DETAIL_SCOPE \
    }; \
    RYN_DETAIL_TABLE_ENTRY(cls, "RYN_TEST_TYPES_F(", #Fixture "::" #name, #Fixture ", " #name, \
                           ", " #types __VA_OPT__(", " #__VA_ARGS__), true __VA_OPT__(, ) __VA_ARGS__) \
    template <class TestType> \
    void RYN_DETAIL_CAT(cls, _body)<TestType>::ryn_body()
