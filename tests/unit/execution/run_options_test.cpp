#include "runner/execution/run_options.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <deque>
#include <limits>
#include <random>

#include "runner/failure/failure.hpp"
#include "tests/e2e/support/scoped_env.hpp"

namespace ryn::runner {
namespace {

using test_files::ScopedEnv;

// Gives the made-up tests a body to hold. Selection looks only at descriptors, so nothing here
// runs it.
void passing_body() {}

// Builds a test from the parts of a descriptor that selection reads. The name is stored as a view,
// so the caller must keep its characters alive for as long as the test or a copy of it is used.
TestCase make_test(std::string_view name, bool ignored = false, FailureExpectation expectation = {}) {
    TestCase test{TestDescriptor{}, TestFn{passing_body}};
    test.descriptor.name = name;
    test.descriptor.ignored = ignored;
    test.descriptor.failure_expectation = expectation;
    return test;
}

// The self-test's three checks, in the order of its static list.
const std::vector<TestCase>& self_test_list() {
    // Kept in name order, because expected results are written in list order and exact selection
    // may search a sorted list by halves.
    static const std::vector<TestCase> tests = {
        make_test("tests::decodes_every_ryn21_exception_type"),
        make_test("tests::detects_reused_host_transfer_storage"),
        make_test("tests::framing_marks_final_packet"),
    };
    return tests;
}

// The views lead to the strings behind the descriptors, not into the vector, so the result may
// outlive a temporary list such as the one select_tests returns.
std::vector<std::string_view> names_of(const std::vector<TestCase>& tests) {
    std::vector<std::string_view> names;
    for (const TestCase& t : tests) names.push_back(t.descriptor.name);
    return names;
}

// A lookup that knows one setting, `name`, with `value` (nullopt: unset).
SettingLookup only_setting(std::string_view name, std::optional<std::string> value) {
    // The lambda owns copies of both strings, since it is returned and used after the arguments
    // are gone. It hands out a copy of the value on each call, so it can be asked repeatedly.
    return [name = std::string(name), value = std::move(value)](std::string_view asked) -> std::optional<std::string> {
        // Any other name counts as unset, which exposes a reader that asks for the wrong setting.
        if (asked != name) return std::nullopt;
        return value;
    };
}

// The three names in list order. The tables below use them both as expected results and as exact
// filters.
constexpr std::string_view decodes = "tests::decodes_every_ryn21_exception_type";
constexpr std::string_view detects = "tests::detects_reused_host_transfer_storage";
constexpr std::string_view framing = "tests::framing_marks_final_packet";

// Pins the state that the other tests start from: they set only the options they are about and
// rely on the rest being as listed here.
TEST(RunOptions, DefaultsDescribeARunOfEveryTestWithNoOption) {
    const RunOptions options;
    EXPECT_FALSE(options.list_only);
    EXPECT_TRUE(options.name_filters.empty());
    EXPECT_FALSE(options.exact_match);
    EXPECT_TRUE(options.skip_filters.empty());
    EXPECT_EQ(options.ignored_policy, IgnoredPolicy::Default);
    EXPECT_FALSE(options.exclude_expected_failures);
    // The one switch in this list that starts on. Benchmarks start off, so a run without options
    // takes plain tests only.
    EXPECT_TRUE(options.run_plain_tests);
    EXPECT_FALSE(options.run_benchmarks);
    EXPECT_FALSE(options.force_in_process);
    EXPECT_FALSE(options.log_file.has_value());
    EXPECT_FALSE(options.no_capture);
    EXPECT_EQ(options.color, ColorChoice::Auto);
    EXPECT_EQ(options.format, ReportFormat::Pretty);
    EXPECT_FALSE(options.shuffle);
    // No value means that no seed was given, which is different from a seed of 0. The other
    // optional settings here make the same distinction.
    EXPECT_FALSE(options.shuffle_seed.has_value());
    EXPECT_FALSE(options.thread_count.has_value());
    EXPECT_FALSE(options.time_options.has_value());
    EXPECT_FALSE(options.fail_fast);
    EXPECT_FALSE(options.show_output);
    EXPECT_FALSE(options.shard.has_value());
    EXPECT_FALSE(options.xml_output_file.has_value());
    EXPECT_FALSE(options.shard_status_file.has_value());
}

TEST(TimeOptions, LimitsFollowTheKindAndUnclassifiedTestsAreFixed) {
    const TimeOptions defaults;
    TimeOptions custom;
    // Six different values, so that a mix-up of two kinds, or of the two limits within a kind,
    // changes a result.
    custom.unit_limits = {Millis(1), Millis(2)};
    custom.integration_limits = {Millis(3), Millis(4)};
    custom.doctest_limits = {Millis(5), Millis(6)};
    // A kind with its limits from untouched options and from the customized ones. Unclassified has
    // the same pair in both columns because none of the three settable pairs applies to it.
    struct Row {
        TestKind kind;
        TimeLimits by_default;
        TimeLimits customized;
    } rows[] = {
        {TestKind::Unit, {Millis(50), Millis(100)}, {Millis(1), Millis(2)}},
        {TestKind::Integration, {Millis(500), Millis(1000)}, {Millis(3), Millis(4)}},
        {TestKind::Doc, {Millis(500), Millis(1000)}, {Millis(5), Millis(6)}},
        {TestKind::Unclassified, {Millis(60'000), Millis(120'000)}, {Millis(60'000), Millis(120'000)}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.kind));
        EXPECT_EQ(defaults.limits_for(row.kind), row.by_default);
        EXPECT_EQ(custom.limits_for(row.kind), row.customized);
    }
}

TEST(ReachesLimit, AReachedLimitIncludesEquality) {
    using std::chrono::nanoseconds;
    // The last two rows guard the conversion between units. 9'300'000'000'000 ms would be 9.3e18
    // ns, above the signed 64-bit maximum of about 9.22e18, so a plain conversion could turn
    // negative and report one second as past the limit.
    struct Row {
        nanoseconds elapsed;
        Millis limit;
        bool reached;
    } rows[] = {
        {nanoseconds(100'000'000), Millis(100), true},
        {nanoseconds(99'999'999), Millis(100), false},
        {nanoseconds(100'000'001), Millis(100), true},
        {nanoseconds(0), Millis(0), true},
        {nanoseconds(5), Millis(0), true},
        // A limit too large for nanoseconds must not wrap into a small one.
        {nanoseconds::max(), Millis::max(), false},
        {nanoseconds(1'000'000'000), Millis(9'300'000'000'000), false},
    };
    for (const Row& row : rows) {
        // Spells out both numbers with their units, since the rows have no label and differ by as
        // little as a nanosecond.
        SCOPED_TRACE(std::to_string(row.elapsed.count()) + "ns vs " + std::to_string(row.limit.count()) + "ms");
        EXPECT_EQ(reaches_limit(row.elapsed, row.limit), row.reached);
    }
}

TEST(SelectTests, FiltersAndSkipFiltersOnTheSelfTestList) {
    // A change to fresh options and the names that must remain, in list order. Filters match any
    // part of a name unless exact_match is set.
    struct Row {
        std::string label;
        std::function<void(RunOptions&)> set;
        std::vector<std::string_view> expected;
    } rows[] = {
        {"no option", [](RunOptions&) {}, {decodes, detects, framing}},
        {"substring", [](RunOptions& o) { o.name_filters = {"decodes"}; }, {decodes}},
        {"module prefix", [](RunOptions& o) { o.name_filters = {"tests::"}; }, {decodes, detects, framing}},
        {"empty filter", [](RunOptions& o) { o.name_filters = {""}; }, {decodes, detects, framing}},
        {"case matters", [](RunOptions& o) { o.name_filters = {"DECODES"}; }, {}},
        {"exact short name",
         [](RunOptions& o) {
             // Exact matching compares full names, so the short name that works as a substring
             // finds nothing.
             o.name_filters = {"decodes"};
             o.exact_match = true;
         },
         {}},
        {"exact full name",
         [](RunOptions& o) {
             o.name_filters = {std::string(framing)};
             o.exact_match = true;
         },
         {framing}},
        {"exact empty filter",
         [](RunOptions& o) {
             // An empty text is part of every name but equal to none of these, so the same filter
             // that keeps all tests above keeps none here.
             o.name_filters = {""};
             o.exact_match = true;
         },
         {}},
        {"exact names out of order and twice",
         [](RunOptions& o) {
             // The result follows the list, not the filters, and a filter given twice does not
             // bring its test in twice.
             o.name_filters = {std::string(framing), std::string(decodes), std::string(framing)};
             o.exact_match = true;
         },
         {decodes, framing}},
        {"two filters",
         [](RunOptions& o) {
             // Several filters widen the choice: a test stays if at least one of them matches.
             o.name_filters = {"framing", "decodes"};
         },
         {decodes, framing}},
        {"two filters reversed",
         [](RunOptions& o) {
             o.name_filters = {"decodes", "framing"};
         },
         {decodes, framing}},
        {"overlapping filters",
         [](RunOptions& o) {
             // "de" matches decodes and detects, which "tests::" has matched already. Each is
             // still kept once.
             o.name_filters = {"tests::", "de"};
         },
         {decodes, detects, framing}},
        {"skip", [](RunOptions& o) { o.skip_filters = {"framing"}; }, {decodes, detects}},
        {"exact skip of a short name",
         [](RunOptions& o) {
             // exact_match governs skip filters too, so a short name skips nothing.
             o.skip_filters = {"framing"};
             o.exact_match = true;
         },
         {decodes, detects, framing}},
        {"exact skip of a full name",
         [](RunOptions& o) {
             o.skip_filters = {std::string(detects)};
             o.exact_match = true;
         },
         {decodes, framing}},
        {"empty skip drops all", [](RunOptions& o) { o.skip_filters = {""}; }, {}},
        {"filter then skip",
         [](RunOptions& o) {
             // "de" keeps decodes and detects, then the skip removes detects for the "storage" in
             // its name. A skip wins over a filter that matches.
             o.name_filters = {"de"};
             o.skip_filters = {"storage"};
         },
         {decodes}},
        {"only ignored", [](RunOptions& o) { o.ignored_policy = IgnoredPolicy::Only; }, {}},
        {"include ignored",
         [](RunOptions& o) { o.ignored_policy = IgnoredPolicy::Include; },
         {decodes, detects, framing}},
        {"exclude expected failures",
         [](RunOptions& o) { o.exclude_expected_failures = true; },
         {decodes, detects, framing}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Fresh options for every row, so that no setting leaks from one row into the next.
        RunOptions options;
        row.set(options);
        std::vector<TestCase> kept = select_tests(options, self_test_list());
        EXPECT_EQ(names_of(kept), row.expected);
        for (const TestCase& t : kept) EXPECT_FALSE(t.descriptor.ignored);
    }
}

TEST(SelectTests, IgnoredPolicyAndExpectedFailuresOnFlaggedTests) {
    // Covers all four combinations of ignored or not and expecting a failure or not. The last test
    // expects a failure with a text, which must count as an expected failure just like the plain
    // form.
    const std::vector<TestCase> tests = {
        make_test("a::ignored", true),
        make_test("b::plain"),
        make_test("c::expects_failure", false, FailureExpectation::yes()),
        make_test("d::expects_text", true, FailureExpectation::containing("boom")),
    };
    struct Row {
        std::string label;
        IgnoredPolicy policy;
        bool exclude_expected_failures;
        // Kept names, each with the ignored flag the copy must carry.
        std::vector<std::pair<std::string_view, bool>> expected;
    } rows[] = {
        {"default keeps flags",
         IgnoredPolicy::Default,
         false,
         {{"a::ignored", true}, {"b::plain", false}, {"c::expects_failure", false}, {"d::expects_text", true}}},
        {"include clears flags",
         IgnoredPolicy::Include,
         false,
         {{"a::ignored", false}, {"b::plain", false}, {"c::expects_failure", false}, {"d::expects_text", false}}},
        {"only keeps the flagged, cleared",
         IgnoredPolicy::Only,
         false,
         {{"a::ignored", false}, {"d::expects_text", false}}},
        {"excluding expected failures", IgnoredPolicy::Default, true, {{"a::ignored", true}, {"b::plain", false}}},
        {"excluded before only", IgnoredPolicy::Only, true, {{"a::ignored", false}}},
    };
    // The last row fixes the order of the steps: d::expects_text is ignored and would pass the
    // Only policy, but it expects a failure and is removed, which leaves a::ignored alone.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        RunOptions options;
        options.ignored_policy = row.policy;
        options.exclude_expected_failures = row.exclude_expected_failures;
        // The pairs keep a name next to its flag, so one comparison covers both which tests stay
        // and whether their flag was cleared.
        std::vector<std::pair<std::string_view, bool>> kept;
        for (const TestCase& t : select_tests(options, tests))
            kept.emplace_back(t.descriptor.name, t.descriptor.ignored);
        EXPECT_EQ(kept, row.expected);
    }
    // Selection works on copies: the list itself keeps its flags.
    EXPECT_TRUE(tests[0].descriptor.ignored);
    EXPECT_TRUE(tests[3].descriptor.ignored);
}

// Exact selection must give what checking every test against every filter
// gives, for filters that hit, miss, repeat and fall before, between and after
// the names, on lists in name order (the binary search) and on lists that are
// not: shuffled, or holding a name twice (where a search would miss tests).
TEST(SelectTests, ExactLookupAgreesWithCheckingEveryTest) {
    std::mt19937 random(20240611);
    const std::string alphabet = "ab:";
    auto random_name = [&](std::size_t max_length) {
        std::string name;
        std::size_t length = std::uniform_int_distribution<std::size_t>(0, max_length)(random);
        for (std::size_t i = 0; i < length; ++i)
            name += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(random)];
        return name;
    };
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string> names;
        for (int i = 0; i < 12; ++i) names.push_back(random_name(4));
        std::ranges::sort(names);
        switch (round % 4) {
        case 0: names.erase(std::unique(names.begin(), names.end()), names.end()); break;
        case 1:  // sorted, repeats kept
            break;
        case 2:
            names.erase(std::unique(names.begin(), names.end()), names.end());
            std::ranges::shuffle(names, random);
            break;
        case 3: std::ranges::shuffle(names, random); break;
        }
        std::vector<TestCase> tests;
        for (const std::string& n : names) tests.push_back(make_test(n));

        RunOptions options;
        options.exact_match = true;
        for (int i = 0; i < 5; ++i) options.name_filters.push_back(random_name(4));

        std::vector<std::string_view> expected;
        for (const std::string& n : names)
            if (std::ranges::find(options.name_filters, n) != options.name_filters.end()) expected.push_back(n);
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(names_of(select_tests(options, tests)), expected);
        // The same list read through pointers (as the registered checks
        // are), stored in the reverse order so that only the pointers give
        // the order, and with its name order found out beforehand (as
        // runner_main does): the same selection.
        const std::vector<TestCase> stored(tests.rbegin(), tests.rend());
        std::vector<const TestCase*> pointers;
        for (std::size_t i = 0; i < stored.size(); ++i) pointers.push_back(&stored[stored.size() - 1 - i]);
        const TestList through_pointers{std::span<const TestCase* const>(pointers)};
        const bool strict = std::ranges::adjacent_find(names, [](const std::string& a, const std::string& b) {
                                return a >= b;
                            }) == names.end();
        EXPECT_EQ(through_pointers.in_strict_name_order(), strict);
        EXPECT_EQ(TestList(tests).in_strict_name_order(), strict);
        EXPECT_EQ(names_of(select_tests(options, through_pointers)), expected);
        EXPECT_EQ(names_of(select_tests(options, through_pointers.with_strict_name_order(strict))), expected);
    }
}

// --- the split over shards ------------------------------------------------

// Tests named "t::000", "t::001" and so on: zero-padded, so that name order
// is number order. Descriptors only view their names, so the names are kept
// for the life of the program.
std::vector<TestCase> numbered_tests(std::size_t count) {
    // A deque, because push_back leaves the existing strings where they are. In a vector, growth
    // would move them and leave the earlier views dangling. Every call appends new strings, even
    // for numbers used before.
    static std::deque<std::string> names;
    std::vector<TestCase> tests;
    for (std::size_t i = 0; i < count; ++i) {
        std::string digits = std::to_string(i);
        // Pads to three digits, so 7 becomes "t::007". The count may be 1000 at most: a fourth
        // digit would make the unsigned subtraction wrap.
        names.push_back("t::" + std::string(3 - digits.size(), '0') + digits);
        tests.push_back(make_test(names.back()));
    }
    return tests;
}

// Runs the selection from scratch on each call, which lets a test call it twice and compare the
// results.
std::vector<std::string_view> shard_names(const RunOptions& options, const std::vector<TestCase>& tests) {
    return names_of(select_tests(options, tests));
}

TEST(SelectTests, ShardsOfTheSelfTestListEachGetTheirOwnChecks) {
    struct Row {
        // The index counts from 0 and stays below the total. Tests are dealt out in turn by
        // position: with 2 shards, positions 0 and 2 go to shard 0 and position 1 to shard 1.
        std::uint64_t index, total;
        std::vector<std::string_view> expected;
    } rows[] = {
        {0, 1, {decodes, detects, framing}},
        {0, 2, {decodes, framing}},
        {1, 2, {detects}},
        {0, 3, {decodes}},
        {1, 3, {detects}},
        {2, 3, {framing}},
        // More shards than tests: the shards past the last test are empty.
        {3, 5, {}},
        {4, 5, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.index) + " of " + std::to_string(row.total));
        RunOptions options;
        options.shard = TestShard{row.index, row.total};
        EXPECT_EQ(names_of(select_tests(options, self_test_list())), row.expected);
    }
}

// Whatever the counts: together the shards hold every selected test exactly
// once, each share is in list order, shares differ in size by one at most
// (so none is empty when there are at least as many tests as shards), and
// the same options give the same share every time.
TEST(SelectTests, ShardsTogetherHoldEverySelectedTestExactlyOnce) {
    // Includes no tests at all, a single test, and counts both below and above most of the totals.
    for (std::size_t count : {0, 1, 2, 3, 4, 5, 7, 10, 64, 100}) {
        const std::vector<TestCase> tests = numbered_tests(count);
        // 101 is above the largest count, so even the list of 100 tests leaves a shard empty.
        for (std::uint64_t total : {1, 2, 3, 4, 7, 10, 64, 101}) {
            SCOPED_TRACE(std::to_string(count) + " tests, " + std::to_string(total) + " shards");
            std::vector<std::string_view> all;
            // Starting values that the first share replaces or confirms: no share can be larger
            // than the count or smaller than 0.
            std::size_t smallest = count, largest = 0;
            for (std::uint64_t index = 0; index < total; ++index) {
                RunOptions options;
                options.shard = TestShard{index, total};
                std::vector<std::string_view> share = shard_names(options, tests);
                EXPECT_TRUE(std::ranges::is_sorted(share));
                // A second, separate selection with equal options. Shards run apart from each
                // other, so a share that varied between calls could lose or repeat tests.
                EXPECT_EQ(shard_names(options, tests), share) << "shard " << index << " is not deterministic";
                smallest = std::min(smallest, share.size());
                largest = std::max(largest, share.size());
                all.insert(all.end(), share.begin(), share.end());
            }
            // The shares interleave, so joined together they are not in list order. Sorting
            // restores it, and a test that was lost or handed out twice still makes the comparison
            // fail.
            std::ranges::sort(all);
            EXPECT_EQ(all, names_of(tests));
            // Cannot wrap below zero, since the total is at least 1 and one share has set both
            // values. Ten tests on 4 shards give 3, 3, 2 and 2.
            EXPECT_LE(largest - smallest, 1u);
            // With fewer tests than shards an empty share is correct, so the lower bound holds
            // only from here on.
            if (count >= total) {
                EXPECT_GE(smallest, 1u);
            }
        }
    }
}

// The split is over what the filters, skips and ignored policy kept, not over
// the whole list: three tests picked out of nine go one to each of three shards.
TEST(SelectTests, ShardsSplitWhatSelectionKept) {
    std::vector<TestCase> tests = numbered_tests(9);
    // Only 000, 003 and 006 are marked ignored; 000, 003, 006 also sit where a
    // split of the whole list would put them all on shard 0.
    for (std::size_t i : {0, 3, 6}) tests[i].descriptor.ignored = true;
    struct Row {
        std::string label;
        std::function<void(RunOptions&)> set;
        std::vector<std::vector<std::string_view>> shares;  // one per shard of three
    } rows[] = {
        {"name filters",
         [](RunOptions& o) {
             // Each filter matches one test. The kept tests take positions 0, 1 and 2 of the
             // selection, so they land on three different shards.
             o.name_filters = {"000", "003", "006"};
         },
         {{"t::000"}, {"t::003"}, {"t::006"}}},
        {"exact names",
         [](RunOptions& o) {
             // Given out of order to show that the split follows the list, not the order of the
             // filters.
             o.name_filters = {"t::006", "t::000", "t::003"};
             o.exact_match = true;
         },
         {{"t::000"}, {"t::003"}, {"t::006"}}},
        {"skip filters",
         [](RunOptions& o) { o.skip_filters = {"1", "2", "4", "5", "7", "8"}; },
         {{"t::000"}, {"t::003"}, {"t::006"}}},
        {"only ignored",
         [](RunOptions& o) { o.ignored_policy = IgnoredPolicy::Only; },
         {{"t::000"}, {"t::003"}, {"t::006"}}},
        {"filters keep four",
         [](RunOptions& o) {
             // Keeps 001 to 004. The fourth is at position 3 of the selection and wraps round to
             // shard 0, next to 001.
             o.name_filters = {"1", "2", "3", "4"};
         },
         {{"t::001", "t::004"}, {"t::002"}, {"t::003"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        for (std::uint64_t index = 0; index < 3; ++index) {
            RunOptions options;
            row.set(options);
            options.shard = TestShard{index, 3};
            std::vector<TestCase> kept = select_tests(options, tests);
            EXPECT_EQ(names_of(kept), row.shares[index]) << "shard " << index;
            // The Only policy clears the flag on its copies, and a split must not undo that. In
            // the other rows the tests keep their flag, so they are not checked.
            if (options.ignored_policy == IgnoredPolicy::Only) {
                for (const TestCase& t : kept) EXPECT_FALSE(t.descriptor.ignored);
            }
        }
    }
}

// Stepping through the list by adding the total would overflow here: 4 plus the largest 64-bit
// value wraps to 3, and shard 4 would pick up test 3 as well.
TEST(SelectTests, ShardTotalsNearTheLimitDoNotWrapAround) {
    const std::vector<TestCase> tests = numbered_tests(5);
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    struct Row {
        std::uint64_t index, total;
        std::vector<std::string_view> expected;
    } rows[] = {
        {0, max, {"t::000"}}, {1, max, {"t::001"}}, {4, max, {"t::004"}}, {5, max, {}}, {max - 1, max, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.index));
        RunOptions options;
        options.shard = TestShard{row.index, row.total};
        EXPECT_EQ(shard_names(options, tests), row.expected);
    }
}

TEST(ReadTimeLimits, WellFormedValues) {
    // Two numbers with a comma between them: first the limit for a warning, then the critical one.
    // Equal values and zeros are allowed, a single plus sign is accepted, and leading zeros do not
    // mean octal: "010" is ten.
    struct Row {
        std::string value;
        TimeLimits expected;
    } rows[] = {
        {"50,100", {Millis(50), Millis(100)}},
        {"500,2000", {Millis(500), Millis(2000)}},
        {"100,100", {Millis(100), Millis(100)}},
        {"0,0", {Millis(0), Millis(0)}},
        {"+7,+8", {Millis(7), Millis(8)}},
        {"007,010", {Millis(7), Millis(10)}},
        // The largest unsigned 64-bit count is accepted and kept as the
        // longest duration there is rather than wrapping.
        {"18446744073709551615,18446744073709551615", {Millis::max(), Millis::max()}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        // The fallback differs from each expected pair except the first, so a value that was
        // silently ignored would show in the other rows.
        EXPECT_EQ(read_time_limits(only_setting(unit_time_setting, row.value), unit_time_setting, default_unit_limits),
                  row.expected);
    }
}

TEST(ReadTimeLimits, AbsentOrNonTextSettingGivesTheFallback) {
    // Values that no other test here uses, so a result of 11 and 22 can only be the fallback.
    const TimeLimits fallback{Millis(11), Millis(22)};
    EXPECT_EQ(read_time_limits(only_setting(integration_time_setting, std::nullopt), integration_time_setting,
                               fallback),
              fallback);
    // These bytes are not valid UTF-8, so the setting counts as absent and raises no error,
    // although it has a comma. The lookup returns them unfiltered, which means read_time_limits
    // does this check itself.
    EXPECT_EQ(read_time_limits(only_setting(integration_time_setting, "\xff\xfe,1"), integration_time_setting,
                               fallback),
              fallback);
    // Another setting's value is not this one's.
    EXPECT_EQ(read_time_limits(only_setting(unit_time_setting, "1,2"), integration_time_setting, fallback), fallback);
}

TEST(ReadTimeLimits, MalformedValuesRaiseTheirMessage) {
    const std::string name(doctest_time_setting);
    // The shared start of the messages about a bad number. Each row adds the piece of the value
    // that was rejected, with its spaces.
    const std::string number = "Duration value in variable " + name + " is expected to be a number, but got ";
    // The value is split at the first comma, so "5,6,7" complains about "6,7", and the left number
    // is read first, so "abc,xyz" names only abc. An empty value is an error, unlike an unset one.
    // 18446744073709551616 is one more than the largest count that is accepted.
    struct Row {
        std::string value;
        std::string message;
    } rows[] = {
        {"100,50", "Test execution warn time should be less or equal to the critical time"},
        {"50", "Duration variable " + name + " expected to have 2 numbers separated by comma, but got 50"},
        {"", "Duration variable " + name + " expected to have 2 numbers separated by comma, but got "},
        {"50,abc", number + "abc"},
        {"50, 100", number + " 100"},
        {"50 ,100", number + "50 "},
        {"abc,xyz", number + "abc"},
        {",5", number},
        {"5,", number},
        {"5,6,7", number + "6,7"},
        {"++5,6", number + "++5"},
        {"-5,6", number + "-5"},
        {"+,6", number + "+"},
        {"18446744073709551616,1", number + "18446744073709551616"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        // Turns the raised failure into a value, so its text can be compared. No value would mean
        // that the malformed setting was accepted.
        std::optional<Payload> failure = run_catching([&] {
            read_time_limits(only_setting(name, row.value), doctest_time_setting, default_doctest_limits);
        });
        ASSERT_TRUE(failure.has_value());
        // A failure may carry something other than text, so this is settled before text() is read.
        ASSERT_TRUE(failure->is_text());
        EXPECT_EQ(failure->text(), row.message);
    }
}

TEST(TextSetting, ValuesThatAreNotWellFormedUtf8CountAsAbsent) {
    // Bytes for the variable and whether they must come back. An empty value is valid: it returns
    // as an empty string and not as absent. The rejected rows cover sequences that are cut short,
    // longer than needed, out of range or stray.
    struct Row {
        std::string bytes;
        bool valid;
    } rows[] = {
        {"", true},
        {"plain ascii", true},
        {"\xc3\xa9", true},           // U+00E9
        {"\xe2\x82\xac", true},       // U+20AC
        {"\xf0\x9f\x98\x80", true},   // U+1F600
        {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
        {"\xc3", false},              // truncated
        {"\xc0\xaf", false},          // overlong "/"
        {"\xe0\x80\xaf", false},      // overlong
        {"\xed\xa0\x80", false},      // surrogate U+D800
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\x80", false},              // lone continuation
        {"\xe2\x82", false},          // truncated three-byte form
        {"ok\xff", false},
    };
    for (const Row& row : rows) {
        // Prints the bytes in escaped form, because several rows are not valid text and could
        // garble the output of the test.
        SCOPED_TRACE(::testing::PrintToString(row.bytes));
        ScopedEnv setting("RYN_TEST_SETTING_UNDER_TEST", row.bytes);
        std::optional<std::string> value = text_setting("RYN_TEST_SETTING_UNDER_TEST");
        EXPECT_EQ(value, row.valid ? std::optional(row.bytes) : std::nullopt);
    }
    // The same name without a value: a variable that is not set gives the same answer as one with
    // malformed bytes.
    ScopedEnv absent("RYN_TEST_SETTING_UNDER_TEST", std::nullopt);
    EXPECT_EQ(text_setting("RYN_TEST_SETTING_UNDER_TEST"), std::nullopt);
}

}  // namespace
}  // namespace ryn::runner
