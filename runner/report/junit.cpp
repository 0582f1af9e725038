#include "runner/report/junit.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "runner/report/machine_text.hpp"

namespace ryn::runner {

namespace {

// `<testcase classname="..." name="..." time="..."` without its closing bracket.
void append_testcase_open(std::string& document, const JunitEntry& entry) {
    const JunitNameView names = split_class_name_view(entry.descriptor.name, entry.descriptor.kind);
    document += "<testcase classname=\"";
    append_xml_attribute(document, names.class_name);
    document += "\" name=\"";
    append_xml_attribute(document, names.name);
    document += "\" time=\"";
    append_json_duration(document, entry.duration);
    document += '"';
}

IoResult append_system_out(std::string& document, const CapturedOutput& captured_output, const Spill& spill) {
    document += "<system-out>";
    IoResult written = append_cdata(document, captured_output, spill);
    document += "</system-out>";
    return written;
}

IoResult append_testcase(std::string& document, const JunitEntry& entry, bool show_output, const Spill& spill) {
    using Kind = TestVerdict::Kind;
    switch (entry.verdict.kind) {
    case Kind::Ignored:
        // A test that never ran shows only in the "tests" and "skipped"
        // counts. One that ran and skipped itself has a testcase of its own,
        // so that the reason it gave and what it printed are not lost.
        if (!entry.verdict.skipped) return {};
        append_testcase_open(document, entry);
        document += "><skipped";
        if (!entry.verdict.message.empty()) {
            document += " message=\"";
            append_xml_attribute(document, entry.verdict.message);
            document += '"';
        }
        document += "/>";
        if (!entry.captured_output.empty()) {
            if (IoResult written = append_system_out(document, entry.captured_output, spill); !written) return written;
        }
        document += "</testcase>";
        return {};
    case Kind::Benchmarked:
        // This program registers no benchmark; should one come, it ran
        // to completion, which is what a passed testcase says.
    case Kind::Passed:
        append_testcase_open(document, entry);
        if (entry.captured_output.empty() || !show_output) {
            document += "/>";
            return {};
        }
        document += '>';
        if (IoResult written = append_system_out(document, entry.captured_output, spill); !written) return written;
        document += "</testcase>";
        return {};
    case Kind::Failed:
    case Kind::FailedWithMessage:
        append_testcase_open(document, entry);
        document += '>';
        if (entry.verdict.kind == Kind::FailedWithMessage) {
            document += "<failure message=\"";
            append_xml_attribute(document, entry.verdict.message);
            document += "\" type=\"assert\"/>";
        } else {
            document += "<failure type=\"assert\"/>";
        }
        if (!entry.captured_output.empty()) {
            if (IoResult written = append_system_out(document, entry.captured_output, spill); !written) return written;
        }
        document += "</testcase>";
        return {};
    case Kind::TimeLimitExceeded:
        // The test itself passed; what it printed says nothing about the
        // limit, so the output stays out of the document.
        append_testcase_open(document, entry);
        document += "><failure type=\"timeout\"/></testcase>";
        return {};
    }
    return {};
}

}  // namespace

JunitReport::JunitReport(ReportOutput output) : output_(std::move(output)) {}

// --list --format junit is answered by the pretty lister, so a listing never
// reaches this report.
IoResult JunitReport::on_discovery_start() { return {}; }
IoResult JunitReport::on_test_discovered(const TestDescriptor&, std::string_view) { return {}; }
IoResult JunitReport::on_discovery_finish(const ListingCounts&) { return {}; }

IoResult JunitReport::on_run_start(std::uint64_t, std::optional<std::uint64_t>) {
    // No line feed: the whole document is one line, ended by the one line
    // feed that on_run_finish writes.
    return output_.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
}

IoResult JunitReport::on_test_start(const TestDescriptor&) { return {}; }
IoResult JunitReport::on_timeout(const TestDescriptor&) { return {}; }

IoResult JunitReport::on_result(const TestDescriptor& test, const TestVerdict& verdict,
                                const std::optional<ExecTime>& exec_time, const CapturedOutput& captured_output,
                                const ReportState&) {
    entries_.push_back(JunitEntry{
        .descriptor = test,
        .verdict = verdict,
        .duration = exec_time ? exec_time->duration : std::chrono::nanoseconds{0},
        // Shares the output's chunks with the report state: no copy.
        .captured_output = captured_output,
    });
    return {};
}

std::expected<bool, IoError> JunitReport::on_run_finish(const ReportState& state) {
    // Taken out first so the entries (and all the output they hold) are gone
    // whatever the write below returns.
    const std::vector<JunitEntry> entries = std::exchange(entries_, {});
    std::string document;
    // About what the document takes, so that building it does not copy it
    // over and over as it grows.
    std::size_t expected_size = 256;
    for (const JunitEntry& entry : entries)
        expected_size += 96 + 2 * entry.descriptor.name.size() + entry.verdict.message.size() +
                         entry.captured_output.size() + entry.captured_output.size() / 8;
    // A large document goes out in parts (below): room for one part then.
    constexpr std::size_t part_size = std::size_t{4} << 20;
    document.reserve(std::min(expected_size, part_size + (std::size_t{64} << 10)));
    document += "<testsuites>";
    document += "<testsuite name=\"test\" package=\"test\" id=\"0\" errors=\"0\" failures=\"";
    document += std::to_string(state.failed);
    document += "\" tests=\"";
    document += std::to_string(state.total);
    document += "\" skipped=\"";
    document += std::to_string(state.ignored);
    document += "\" >";
    // A document that grows past a few megabytes goes out in parts on the
    // way (the same bytes): the outputs it shows are not held twice.
    const Spill spill{part_size, [this](std::string& part) {
                          IoResult written = output_.write(part);
                          part.clear();
                          return written;
                      }};
    for (const JunitEntry& entry : entries) {
        if (IoResult written = append_testcase(document, entry, state.show_output, spill); !written)
            return std::unexpected(written.error());
        if (document.size() >= spill.at) {
            if (IoResult written = spill.write(document); !written) return std::unexpected(written.error());
        }
    }
    document += "<system-out/><system-err/></testsuite></testsuites>\n";
    if (auto written = output_.write(document); !written) return std::unexpected(written.error());
    return state.failed == 0;
}

IoResult JunitReport::on_merged_doc_times(double, double) { return {}; }

}  // namespace ryn::runner
