// Where reports write: output sinks, and standard output with or without
// terminal colors.
//
// Only the runner's thread writes a report, so nothing here locks.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "runner/report/terminal.hpp"
#include "runner/text/io.hpp"

namespace ryn::runner {

// Where a report writes its bytes. The real one is a file descriptor; tests
// substitute a string, or one that fails on its Nth write.
class OutputSink {
public:
    virtual ~OutputSink() = default;
    // Writes and flushes `bytes` at once; returns the first error.
    virtual IoResult write(std::string_view bytes) = 0;
};

// Writes straight to a file descriptor (standard output by default).
class FdSink final : public OutputSink {
public:
    explicit FdSink(int fd = 1) : fd_(fd) {}
    IoResult write(std::string_view bytes) override;

private:
    int fd_;
};

// Writes to the process's standard output as the report knows it: descriptor
// 1, or the runner's own copy of it while a test has reopened stdout onto
// another file (report_output_descriptor in runner/capture/capture.hpp). On
// the thread that owns the report batch (runner/text/report_batch.hpp) the
// bytes are gathered there instead, and go out with the batch.
class StandardOutputSink final : public OutputSink {
public:
    IoResult write(std::string_view bytes) override;
};

// Standard output as the reports see it: `terminal` when a description for
// TERM loaded (colors can be written), `plain` otherwise. Owns its sink.
class ReportOutput {
public:
    ReportOutput(std::unique_ptr<OutputSink> sink, std::optional<TerminalColors> terminal)
        : sink_(std::move(sink)), terminal_(std::move(terminal)) {}

    // Standard output (StandardOutputSink). With `colors_wanted`, terminal when TERM's
    // description loads; it is loaded on the first such call and reused by
    // later ones. Without, plain, and the terminal database is not read at
    // all: a run without colors never depends on what TERM names.
    static ReportOutput standard(bool colors_wanted);

    bool is_terminal() const { return terminal_.has_value(); }
    // Writes and flushes `bytes`; returns the sink's first error.
    IoResult write(std::string_view bytes) { return sink_->write(bytes); }
    // With `use_color` on a terminal: set-foreground, word and reset together
    // in one write, so that nothing a test prints straight to the stream can
    // land inside the colored span. Otherwise the word alone.
    IoResult write_colored(std::string_view word, Color color, bool use_color);
    // The bytes write_colored writes, appended to `out` instead.
    void append_colored(std::string& out, std::string_view word, Color color, bool use_color) const;

private:
    std::unique_ptr<OutputSink> sink_;
    std::optional<TerminalColors> terminal_;
};

}  // namespace ryn::runner
