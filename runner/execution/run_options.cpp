#include "runner/execution/run_options.hpp"
#include "runner/text/decimal.hpp"
#include "runner/text/utf8.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

#include "runner/failure/failure.hpp"

namespace ryn::runner {

namespace {

bool filter_matches(std::string_view filter, std::string_view name, bool exact) {
    return exact ? name == filter : name.find(filter) != std::string_view::npos;
}

bool any_filter_matches(const std::vector<std::string>& filters, std::string_view name, bool exact) {
    return std::ranges::any_of(filters, [&](const std::string& f) { return filter_matches(f, name, exact); });
}

// The name filters with --exact, for a list in strict name order: each filter
// is looked up by binary search, so picking a few tests out of a long list
// costs a few comparisons per filter. Positions are sorted and deduplicated
// so the result is the plain rule's: list order, no test twice.
std::vector<TestCase> keep_exact_names(const std::vector<std::string>& filters, TestList tests) {
    std::vector<std::size_t> found;
    for (const std::string& filter : filters) {
        auto at = std::ranges::lower_bound(tests, std::string_view(filter), std::less<>{},
                                           [](const TestCase& t) { return std::string_view(t.descriptor.name); });
        if (at != tests.end() && std::string_view(at->descriptor.name) == filter)
            found.push_back(static_cast<std::size_t>(at - tests.begin()));
    }
    std::ranges::sort(found);
    found.erase(std::unique(found.begin(), found.end()), found.end());
    std::vector<TestCase> kept;
    kept.reserve(found.size());
    for (std::size_t i : found) kept.push_back(tests[i]);
    return kept;
}

Millis saturating_millis(std::uint64_t count) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<Millis::rep>::max());
    return Millis(static_cast<Millis::rep>(std::min(count, max)));
}

}  // namespace

const TimeLimits& TimeOptions::limits_for(TestKind kind) const {
    switch (kind) {
    case TestKind::Unit: return unit_limits;
    case TestKind::Integration: return integration_limits;
    case TestKind::Doc: return doctest_limits;
    case TestKind::Unclassified: break;
    }
    return unclassified_limits;
}

bool reaches_limit(std::chrono::nanoseconds elapsed, Millis limit) {
    // For a whole number of milliseconds L: elapsed >= L exactly when the
    // elapsed time truncated to milliseconds is >= L; converting L to
    // nanoseconds instead would overflow for limits of a few hundred years.
    return std::chrono::floor<Millis>(elapsed) >= limit;
}

std::vector<TestCase> select_tests(const RunOptions& options, TestList tests) {
    std::vector<TestCase> kept;
    if (options.name_filters.empty()) {
        kept.assign(tests.begin(), tests.end());
    } else if (options.exact_match && tests.in_strict_name_order()) {
        kept = keep_exact_names(options.name_filters, tests);
    } else {
        for (const TestCase& test : tests)
            if (any_filter_matches(options.name_filters, test.descriptor.name, options.exact_match))
                kept.push_back(test);
    }

    if (!options.skip_filters.empty()) {
        std::erase_if(kept, [&](const TestCase& t) {
            return any_filter_matches(options.skip_filters, t.descriptor.name, options.exact_match);
        });
    }
    if (options.exclude_expected_failures) {
        std::erase_if(kept, [](const TestCase& t) { return t.descriptor.failure_expectation.expects_failure(); });
    }
    switch (options.ignored_policy) {
    case IgnoredPolicy::Default: break;
    case IgnoredPolicy::Include:
        for (TestCase& t : kept) t.descriptor.ignored = false;
        break;
    case IgnoredPolicy::Only:
        std::erase_if(kept, [](const TestCase& t) { return !t.descriptor.ignored; });
        for (TestCase& t : kept) t.descriptor.ignored = false;
        break;
    }
    // Last, so that the split is over exactly the tests the run would
    // otherwise run: every shard of one selection gets its share of it.
    if (options.shard) keep_shard(kept, *options.shard);
    return kept;
}

void keep_shard(std::vector<TestCase>& tests, TestShard shard) {
    // Round robin rather than contiguous blocks: neighbours in name order
    // tend to be alike (same module, similar cost), and dealing them out
    // spreads them over the shards.
    std::size_t kept = 0;
    for (std::uint64_t position = shard.index; position < tests.size();) {
        if (kept != position) tests[kept] = std::move(tests[position]);
        ++kept;
        // Checked before stepping: a total near 2^64 would wrap around.
        if (tests.size() - position <= shard.total) break;
        position += shard.total;
    }
    tests.erase(tests.begin() + static_cast<std::ptrdiff_t>(kept), tests.end());
}

TimeLimits read_time_limits(const SettingLookup& settings, std::string_view name, TimeLimits fallback) {
    std::optional<std::string> value = text_setting(settings, name);
    if (!value) return fallback;

    std::size_t comma = value->find(',');
    if (comma == std::string::npos) {
        raise_failure(Payload("Duration variable " + std::string(name) +
                              " expected to have 2 numbers separated by comma, but got " + *value));
    }
    std::string_view parts[2] = {std::string_view(*value).substr(0, comma), std::string_view(*value).substr(comma + 1)};
    std::uint64_t numbers[2] = {};
    for (int i = 0; i < 2; ++i) {
        auto number = parse_decimal(parts[i]);
        if (!number) {
            raise_failure(Payload("Duration value in variable " + std::string(name) +
                                  " is expected to be a number, but got " + std::string(parts[i])));
        }
        numbers[i] = *number;
    }
    if (numbers[0] > numbers[1])
        raise_failure(Payload::of_static("Test execution warn time should be less or equal to the critical time"));
    return TimeLimits{saturating_millis(numbers[0]), saturating_millis(numbers[1])};
}

void raise_setting_error(std::string_view name, std::string_view value, std::string_view should,
                         std::source_location where) {
    raise_failure(Payload(std::string(name) + " is `" + std::string(value) + "`, should " + std::string(should) + "."),
                  where);
}

std::optional<std::string> process_setting(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> text_setting(const SettingLookup& settings, std::string_view name) {
    std::optional<std::string> value = settings(name);
    if (value && !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

std::optional<std::string> text_setting(std::string_view name) { return text_setting(process_setting, name); }

}  // namespace ryn::runner
