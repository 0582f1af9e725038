#include "runner/report/output.hpp"

#include <utility>

#include "runner/capture/capture.hpp"
#include "runner/text/report_batch.hpp"

namespace ryn::runner {

IoResult FdSink::write(std::string_view bytes) {
    // Straight to the descriptor: no stdio buffer sits between a report piece
    // and the reader, so progress stays visible and the first error is ours.
    return write_all(fd_, bytes);
}

IoResult StandardOutputSink::write(std::string_view bytes) {
    // The runner's thread gathers while a run batches its report; every
    // other write goes out at once.
    if (report_batch_owned_here()) return write_to_report_batch(bytes);
    return write_all(report_output_descriptor(), bytes);
}

ReportOutput ReportOutput::standard(bool colors_wanted) {
    if (!colors_wanted) return ReportOutput(std::make_unique<StandardOutputSink>(), std::nullopt);
    // A run and a listing never both happen in one process, but a formatter
    // may be built more than once; the database is read only the first time.
    static const std::optional<TerminalColors> colors = TerminalColors::load_from_environment();
    return ReportOutput(std::make_unique<StandardOutputSink>(), colors);
}

IoResult ReportOutput::write_colored(std::string_view word, Color color, bool use_color) {
    if (!use_color || !terminal_) return write(word);
    std::string bytes;
    append_colored(bytes, word, color, use_color);
    return write(bytes);
}

void ReportOutput::append_colored(std::string& out, std::string_view word, Color color, bool use_color) const {
    if (!use_color || !terminal_) {
        out += word;
        return;
    }
    out += terminal_->set_foreground[static_cast<std::size_t>(color)];
    out += word;
    out += terminal_->reset;
}

}  // namespace ryn::runner
