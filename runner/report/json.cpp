#include "runner/report/json.hpp"

#include <charconv>
#include <chrono>
#include <optional>
#include <string>

#include "runner/report/machine_text.hpp"
#include "runner/report/output.hpp"
#include "runner/report/text.hpp"

namespace ryn::runner {

namespace {

// Builds one line: "{ ", members joined by ", ", " }" and a line feed, in
// the report's own buffer, which keeps its capacity from line to line.
class JsonLine {
public:
    explicit JsonLine(std::string& line) : line_(line) { line_.assign("{"); }

    // A text member. Text may come from anywhere (captured output, messages
    // built at run time), so it is read as UTF-8 first: one invalid byte would
    // otherwise make the whole line unreadable to a JSON parser.
    JsonLine& text(std::string_view key, std::string_view value) {
        open_member(key);
        line_ += '"';
        append_lossy_json_text(line_, value);
        line_ += '"';
        return *this;
    }
    // Captured output, read chunk by chunk into the line. A line that
    // grows past a few megabytes goes out in parts on the way (the same
    // bytes), so that a huge output is never held twice.
    JsonLine& output(std::string_view key, const CapturedOutput& value, ReportOutput& to) {
        open_member(key);
        line_ += '"';
        const Spill spill{std::size_t{4} << 20, [&to](std::string& part) {
                              IoResult written = to.write(part);
                              part.clear();
                              return written;
                          }};
        if (IoResult written = append_json_text(line_, value, spill); !written) error_ = written.error();
        line_ += '"';
        return *this;
    }
    // A member whose value is one of the report's own words (plain ASCII, no
    // quote or backslash), written as it is.
    JsonLine& word(std::string_view key, std::string_view value) {
        open_member(key);
        line_ += '"';
        line_ += value;
        line_ += '"';
        return *this;
    }
    JsonLine& number(std::string_view key, std::uint64_t value) {
        char digits[24];
        const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
        static_cast<void>(error);  // 20 digits at most: it always fits
        return bare(key, std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }
    JsonLine& duration(std::string_view key, std::chrono::nanoseconds value) {
        open_member(key);
        append_json_duration(line_, value);
        return *this;
    }
    JsonLine& boolean(std::string_view key, bool value) { return bare(key, value ? "true" : "false"); }
    JsonLine& bare(std::string_view key, std::string_view value) {
        open_member(key);
        line_ += value;
        return *this;
    }

    IoResult write_to(ReportOutput& output) {
        if (error_) return std::unexpected(*error_);
        line_ += " }\n";
        return output.write(line_);
    }

private:
    void open_member(std::string_view key) {
        line_ += first_ ? " \"" : ", \"";
        first_ = false;
        line_ += key;
        line_ += "\": ";
    }

    std::string& line_;
    bool first_ = true;
    std::optional<IoError> error_;  // of a part written early; nothing more is written
};

std::string_view event_word(TestVerdict::Kind kind) {
    switch (kind) {
    case TestVerdict::Kind::Passed: return "ok";
    case TestVerdict::Kind::Ignored: return "ignored";
    case TestVerdict::Kind::Failed:
    case TestVerdict::Kind::FailedWithMessage:
    case TestVerdict::Kind::TimeLimitExceeded:
    case TestVerdict::Kind::Benchmarked: break;
    }
    return "failed";
}

}  // namespace

JsonReport::JsonReport(ReportOutput output) : output_(std::move(output)) {}

IoResult JsonReport::on_discovery_start() {
    return JsonLine(line_).word("type", "suite").word("event", "discovery").write_to(output_);
}

IoResult JsonReport::on_test_discovered(const TestDescriptor& test, std::string_view kind_word) {
    JsonLine line(line_);
    line.word("type", kind_word)
        .word("event", "discovered")
        .text("name", test.name)
        .boolean("ignore", test.ignored)
        .text("ignore_message", test.ignore_message.value_or(""))
        .text("source_path", test.source_path)
        .number("start_line", test.start_line)
        .number("start_col", test.start_column)
        .number("end_line", test.end_line)
        .number("end_col", test.end_column);
    // Only a test with an attribute beyond those above says so.
    if (test.serial) line.bare("attributes", "[\"serial\"]");
    return line.write_to(output_);
}

IoResult JsonReport::on_discovery_finish(const ListingCounts& counts) {
    return JsonLine(line_)
        .word("type", "suite")
        .word("event", "completed")
        .number("tests", counts.tests)
        .number("benchmarks", counts.benchmarks)
        .number("total", counts.tests + counts.benchmarks)
        .number("ignored", counts.ignored)
        .write_to(output_);
}

IoResult JsonReport::on_run_start(std::uint64_t test_count, std::optional<std::uint64_t> shuffle_seed) {
    JsonLine line(line_);
    line.word("type", "suite").word("event", "started").number("test_count", test_count);
    // The seed is what a user needs to repeat a shuffled order; without
    // shuffling there is none to show.
    if (shuffle_seed) line.number("shuffle_seed", *shuffle_seed);
    return line.write_to(output_);
}

IoResult JsonReport::on_test_start(const TestDescriptor& test) {
    return JsonLine(line_).word("type", "test").word("event", "started").text("name", test.name).write_to(output_);
}

IoResult JsonReport::on_timeout(const TestDescriptor& test) {
    return JsonLine(line_).word("type", "test").word("event", "timeout").text("name", test.name).write_to(output_);
}

IoResult JsonReport::on_result(const TestDescriptor& test, const TestVerdict& verdict,
                               const std::optional<ExecTime>& exec_time, const CapturedOutput& captured_output,
                               const ReportState& state) {
    using Kind = TestVerdict::Kind;
    JsonLine line(line_);
    if (verdict.kind == Kind::Benchmarked) {
        return line.word("type", "bench")
            .text("name", test.name)
            .number("median", verdict.bench.median_ns)
            .number("deviation", verdict.bench.spread_ns)
            .write_to(output_);
    }
    line.word("type", "test").text("name", test.name).word("event", event_word(verdict.kind));
    if (exec_time) line.duration("exec_time", exec_time->duration);
    // What a passing test printed is noise unless it was asked for; what a
    // failing one printed (its failure report included) is the evidence.
    if (!captured_output.empty() && (state.show_output || verdict.kind != Kind::Passed)) {
        line.output("stdout", captured_output, output_);
    }
    switch (verdict.kind) {
    case Kind::FailedWithMessage: line.text("message", verdict.message); break;
    case Kind::TimeLimitExceeded: line.word("reason", "time limit exceeded"); break;
    case Kind::Ignored:
        if (test.ignore_message) line.text("message", *test.ignore_message);
        break;
    case Kind::Passed:
    case Kind::Failed:
    case Kind::Benchmarked: break;
    }
    return line.write_to(output_);
}

std::expected<bool, IoError> JsonReport::on_run_finish(const ReportState& state) {
    const bool succeeded = state.failed == 0;
    JsonLine line(line_);
    line.word("type", "suite")
        .word("event", succeeded ? "ok" : "failed")
        .number("passed", state.passed)
        .number("failed", state.failed)
        .number("ignored", state.ignored)
        .number("measured", state.measured)
        .number("filtered_out", state.filtered_out);
    // The console run records the duration before it finishes the report, so
    // this member is always there in practice.
    if (state.exec_time) line.duration("exec_time", *state.exec_time);
    if (auto written = line.write_to(output_); !written) return std::unexpected(written.error());
    return succeeded;
}

IoResult JsonReport::on_merged_doc_times(double total_seconds, double compilation_seconds) {
    return JsonLine(line_)
        .word("type", "report")
        .bare("total_time", json_seconds(total_seconds))
        .bare("compilation_time", json_seconds(compilation_seconds))
        .write_to(output_);
}

}  // namespace ryn::runner
