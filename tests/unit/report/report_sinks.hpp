// Output sinks and small builders shared by the report formats' unit tests.
#pragma once

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/report/output.hpp"
#include "runner/report/report.hpp"
#include "runner/report/terminal.hpp"

namespace ryn::runner::testing {

// What a fake sink saw. Shared, because the ReportOutput owns the sink itself.
struct SinkLog {
    std::string bytes;                // everything written successfully
    std::vector<std::string> pieces;  // one entry per successful write
    std::size_t attempts = 0;         // every call, failed ones included
    std::size_t attempts_after_failure = 0;
    // The call (1-based) from which on every write fails, if any.
    std::optional<std::size_t> fail_at{};
};

// Keeps every write; fails on the log's `fail_at`-th call and on every call
// after it, counting those late calls.
class RecordingSink final : public OutputSink {
public:
    explicit RecordingSink(std::shared_ptr<SinkLog> log, std::optional<std::size_t> fail_at = std::nullopt,
                           IoError error = IoError{EPIPE})
        : log_(std::move(log)), error_(error) {
        if (fail_at) log_->fail_at = fail_at;
    }

    IoResult write(std::string_view bytes) override {
        ++log_->attempts;
        if (log_->fail_at && log_->attempts >= *log_->fail_at) {
            if (log_->attempts > *log_->fail_at) ++log_->attempts_after_failure;
            return std::unexpected(error_);
        }
        log_->bytes.append(bytes);
        log_->pieces.emplace_back(bytes);
        return {};
    }

private:
    std::shared_ptr<SinkLog> log_;
    IoError error_;
};

// Distinct, visible stand-ins for the terminal's sequences, so expected
// output can be written out by hand.
inline TerminalColors fake_colors() {
    TerminalColors colors;
    colors.set_foreground[1] = "<red>";
    colors.set_foreground[2] = "<green>";
    colors.set_foreground[3] = "<yellow>";
    colors.set_foreground[6] = "<cyan>";
    colors.reset = "</>";
    return colors;
}

inline ReportOutput recording_output(std::shared_ptr<SinkLog> log, bool terminal = false,
                                     std::optional<std::size_t> fail_at = std::nullopt) {
    std::optional<TerminalColors> colors;
    if (terminal) colors = fake_colors();
    return ReportOutput(std::make_unique<RecordingSink>(std::move(log), fail_at), std::move(colors));
}

inline TestDescriptor named(std::string_view name) {
    TestDescriptor d;
    d.name = name;
    return d;
}

// A unit test of the driver library, as the machine-readable reports see it.
inline TestDescriptor unit_test(std::string_view name) {
    TestDescriptor d = named(name);
    d.source_path = "crates/ryn-driver/src/lib.cpp";
    return d;
}

inline FinishedTest finished(const TestDescriptor& descriptor, TestVerdict verdict, std::string output = {},
                             std::optional<ExecTime> exec_time = std::nullopt) {
    FinishedTest test;
    test.descriptor = descriptor;
    test.verdict = std::move(verdict);
    test.captured_output = std::move(output);
    test.exec_time = exec_time;
    return test;
}

}  // namespace ryn::runner::testing
