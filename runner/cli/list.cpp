// --list: the selected tests through the chosen format's discovery operations,
// and their log lines.
#include "runner/cli/list.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/report/console.hpp"
#include "runner/report/console_run.hpp"
#include "runner/execution/registration.hpp"
#include "runner/execution/registration_internal.hpp"
#include "runner/text/io.hpp"

namespace ryn::runner {

IoResult print_test_list(const RunOptions& options, TestList tests, ReportOutput output) {
    RunOptions listing = options;
    // JUnit has no listing of its own; it lists like the default format.
    if (listing.format == ReportFormat::Junit) listing.format = ReportFormat::Pretty;
    listing.color = ColorChoice::Never;
    // Building a report resolves the thread count, and a listing must not
    // depend on the thread-count setting: a malformed one must not stop it.
    listing.thread_count = 1;

    // The log file comes first, so that a path that cannot be created stops
    // the listing before any of it is written.
    FileHandle log;
    if (options.log_file) {
        auto created = create_log_file(*options.log_file);
        if (!created) return std::unexpected(created.error());
        log = FileHandle(*created);
    }

    std::unique_ptr<ReportFormatter> formatter = make_report(listing, NameWidth(tests), std::move(output));
    if (auto started = formatter->on_discovery_start(); !started) return started;

    ListingCounts counts;
    for (const TestCase& test : select_tests(options, tests)) {
        std::string_view kind_word = test.is_benchmark() ? "benchmark" : "test";
        if (test.is_benchmark()) {
            ++counts.benchmarks;
        } else {
            ++counts.tests;
        }
        if (test.descriptor.ignored) ++counts.ignored;
        if (auto listed = formatter->on_test_discovered(test.descriptor, kind_word); !listed) return listed;
        // A table whose rows could not be built is listed as the one test
        // that stands in for it; why goes to standard error, beside the
        // listing that programs read. A warning that cannot be written must
        // not stop the listing.
        if (std::optional<std::string_view> why = unbuilt_message(test))
            (void)write_all(2, "warning: " + std::string(*why) + "\n");
        if (log.is_open()) {
            std::string line = std::string(kind_word) + " " + std::string(test.descriptor.name) + "\n";
            if (auto logged = write_all(log.get(), line); !logged) return logged;
        }
    }
    return formatter->on_discovery_finish(counts);
}

IoResult print_test_list(const RunOptions& options, TestList tests) {
    if (auto open = check_open(1); !open) return open;
    // A listing is never colored, so the terminal database is not read.
    return print_test_list(options, tests, ReportOutput::standard(false));
}

}  // namespace ryn::runner
