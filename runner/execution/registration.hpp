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
// namespaces are left out of it). Its source position is the compiler's: the
// line of the macro and the columns of the name, which must follow the
// opening parenthesis directly, as above. The attributes after the name, in
// any order and combination:
//   ignore, ignore("reason")            skipped unless ignored tests are asked for
//   should_fail, should_fail("text")    passes only if the body raises a failure
//                                       (whose message contains the text)
//   kind(TestKind::Integration)         also Doc, Unclassified; Unit by default
//
// Each check is one constant-initialized pointer in the `ryn_tests` section
// of the program, so the linker collects the checks of every object file it
// links, and the complete list exists before `main` runs; registered_tests()
// reads it. An object file that the link leaves out (a member of a static
// library that nothing else references) takes its checks with it: keep
// checks in the executable's own sources or link their library whole. A
// shared library has a section of its own, which this program's list does
// not read.
// Checks must be written at namespace scope, in a source file (not a header
// that several files include). Each check is a class of its name whose
// static member `run` is the body (traces show "tests::frames_one_packet::run()"),
// so a check cannot itself be called `run` or `ryn_scope`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <source_location>
#include <span>
#include <string_view>

#include "runner/execution/test_case.hpp"

namespace ryn::runner {

// Every check registered in this program, ordered by name (byte order). Built
// once, on the first call, from the linker's section; lives for the whole
// process. Two checks of the same name stay side by side (runner_main refuses
// the list; see find_duplicate_name).
std::span<const TestCase> registered_tests();

// The checks registered in this program in the order the linker placed them.
std::span<const TestCase* const> registered_test_entries();

// Two tests of `tests` that share a name, the first pair in name order, or
// none. Costs one pass for a list in name order.
struct DuplicateName {
    const TestDescriptor* first;
    const TestDescriptor* second;
};
std::optional<DuplicateName> find_duplicate_name(std::span<const TestCase> tests);

// The attributes a registered check may carry.
namespace test_attributes {

struct IgnoreWithReason {
    std::string_view reason;
    constexpr void apply(TestDescriptor& d) const {
        d.ignored = true;
        d.ignore_message = reason;
    }
};

struct Ignore {
    constexpr void apply(TestDescriptor& d) const { d.ignored = true; }
    constexpr IgnoreWithReason operator()(std::string_view reason) const { return {reason}; }
};

struct ShouldFailWith {
    std::string_view text;
    constexpr void apply(TestDescriptor& d) const { d.failure_expectation = FailureExpectation::containing(text); }
};

struct ShouldFail {
    constexpr void apply(TestDescriptor& d) const { d.failure_expectation = FailureExpectation::yes(); }
    constexpr ShouldFailWith operator()(std::string_view text) const { return {text}; }
};

struct Kind {
    TestKind value;
    constexpr void apply(TestDescriptor& d) const { d.kind = value; }
};

inline constexpr Ignore ignore{};
inline constexpr ShouldFail should_fail{};
constexpr Kind kind(TestKind value) { return {value}; }

}  // namespace test_attributes

namespace detail {

inline constexpr std::string_view anonymous_scope = "{anonymous}::";

// The qualified name of the class whose member `scope_probe` reported
// `function_name` (the compiler's text, e.g.
// "static constexpr const char* tests::name::scope_probe()"), anonymous
// namespaces left out. Counted first, then copied into storage of that size.
constexpr std::string_view qualified_scope(std::string_view function_name, std::string_view member) {
    std::size_t end = function_name.rfind(member);
    if (end == std::string_view::npos || end < 2) return {};
    end -= 2;  // the "::" before the member
    std::size_t start = function_name.rfind(' ', end);
    start = start == std::string_view::npos ? 0 : start + 1;
    return function_name.substr(start, end - start);
}

constexpr std::size_t test_name_size(std::string_view scope) {
    std::size_t size = 0;
    while (!scope.empty()) {
        if (scope.starts_with(anonymous_scope)) {
            scope.remove_prefix(anonymous_scope.size());
        } else {
            scope.remove_prefix(1);
            ++size;
        }
    }
    return size;
}

template <std::size_t N>
struct TestName {
    char text[N + 1]{};
    constexpr std::string_view view() const { return {text, N}; }
};

template <std::size_t N>
constexpr TestName<N> test_name(std::string_view scope) {
    TestName<N> name;
    std::size_t at = 0;
    while (!scope.empty()) {
        if (scope.starts_with(anonymous_scope)) {
            scope.remove_prefix(anonymous_scope.size());
        } else {
            name.text[at++] = scope.front();
            scope.remove_prefix(1);
        }
    }
    return name;
}

// Benchmark names carry the width mark of the console report.
struct BenchmarkMark {
    constexpr void apply(TestDescriptor& d) const { d.pad_name = true; }
};
inline constexpr BenchmarkMark benchmark_mark{};

template <class... Attributes>
constexpr TestDescriptor registered_descriptor(std::string_view full_name, std::string_view short_name,
                                               std::source_location where, std::uint32_t prefix_length,
                                               const Attributes&... attributes) {
    TestDescriptor d = unit_test_descriptor(full_name, short_name, where, prefix_length);
    (attributes.apply(d), ...);
    return d;
}

}  // namespace detail
}  // namespace ryn::runner

// The pieces both macros share. The class `name` carries the body as its
// static member `run` (so traces show "tests::name::run()") and, through
// `ryn_scope`, the qualified name the compiler gives it.
#define RYN_DETAIL_REGISTER(prefix, name, body_parameters, ...)                                                 \
    struct name {                                                                                              \
        static void run body_parameters;                                                                       \
        static constexpr const char* ryn_scope() { return ::std::source_location::current().function_name(); } \
    };                                                                                                         \
    static constexpr auto ryn_test_name_##name =                                                               \
        ::ryn::runner::detail::test_name<::ryn::runner::detail::test_name_size(                                \
            ::ryn::runner::detail::qualified_scope(name::ryn_scope(), "ryn_scope"))>(                          \
            ::ryn::runner::detail::qualified_scope(name::ryn_scope(), "ryn_scope"));                           \
    static constexpr ::ryn::runner::TestCase ryn_test_case_##name{                                             \
        [] {                                                                                                   \
            using ::ryn::runner::TestKind;                                                                     \
            using ::ryn::runner::test_attributes::ignore;                                                      \
            using ::ryn::runner::test_attributes::kind;                                                        \
            using ::ryn::runner::test_attributes::should_fail;                                                 \
            static_cast<void>(ignore), static_cast<void>(should_fail); /* maybe unused */                      \
            return ::ryn::runner::detail::registered_descriptor(                                               \
                ryn_test_name_##name.view(), #name, ::std::source_location::current(),                         \
                sizeof(prefix) - 1 __VA_OPT__(, ) __VA_ARGS__);                                                \
        }(),                                                                                                   \
        &name::run};                                                                                           \
    [[gnu::used, gnu::retain, gnu::section("ryn_tests"), gnu::aligned(alignof(void*))]]                        \
    static constexpr const ::ryn::runner::TestCase* ryn_test_entry_##name = &ryn_test_case_##name;             \
    void name::run body_parameters

// Declares and registers the check `name`; the body follows in braces.
#define RYN_TEST(name, ...) RYN_DETAIL_REGISTER("RYN_TEST(", name, () __VA_OPT__(, ) __VA_ARGS__)

// Declares and registers the benchmark `name`; its body follows in braces and
// measures its routine with `bencher.iter(routine)`.
#define RYN_BENCH(name, ...) \
    RYN_DETAIL_REGISTER("RYN_BENCH(", name, (::ryn::runner::Bencher & bencher), \
                        ::ryn::runner::detail::benchmark_mark __VA_OPT__(, ) __VA_ARGS__)
