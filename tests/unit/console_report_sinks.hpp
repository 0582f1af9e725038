// Output sinks and small builders shared by the console report's unit tests.
#pragma once

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/report.hpp"

namespace ryn::runner::testing {

// What a fake sink saw. Shared, because the ReportOutput owns the sink itself.
struct SinkLog {
    std::string bytes;                 // everything written successfully
    std::vector<std::string> pieces;   // one entry per successful write
    std::size_t attempts = 0;          // every call, failed ones included
    std::size_t attempts_after_failure = 0;
};

// Keeps every write; fails on the `fail_at`-th call (1-based) and on every
// call after it, counting those late calls.
class RecordingSink final : public OutputSink {
public:
    explicit RecordingSink(std::shared_ptr<SinkLog> log, std::optional<std::size_t> fail_at = std::nullopt,
                           IoError error = IoError{EPIPE})
        : log_(std::move(log)), fail_at_(fail_at), error_(error) {}

    IoResult write(std::string_view bytes) override {
        ++log_->attempts;
        if (fail_at_ && log_->attempts >= *fail_at_) {
            if (log_->attempts > *fail_at_) ++log_->attempts_after_failure;
            return std::unexpected(error_);
        }
        log_->bytes.append(bytes);
        log_->pieces.emplace_back(bytes);
        return {};
    }

private:
    std::shared_ptr<SinkLog> log_;
    std::optional<std::size_t> fail_at_;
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
