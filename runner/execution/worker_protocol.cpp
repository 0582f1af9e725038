#include "runner/execution/worker_protocol.hpp"

#include "runner/capture/capture.hpp"

namespace ryn::runner {

namespace {

enum Type : std::uint8_t { Started = 'S', LongRun = 'L', Finished = 'F', Done = 'D', Ended = 'E' };

// Shifting makes the byte order independent of the machine: 258 becomes 02 01 and six zero bytes.
void put_u64(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void put_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void put_text(std::string& out, std::string_view text) {
    put_u64(out, text.size());
    out.append(text);
}

// Reads the fields of one message body; every read checks what is left.
class Fields {
public:
    explicit Fields(std::string_view body) : body_(body) {}
    bool u8(std::uint8_t& value) {
        if (body_.empty()) return false;
        value = static_cast<std::uint8_t>(body_.front());
        body_.remove_prefix(1);
        return true;
    }
    bool u64(std::uint64_t& value) {
        if (body_.size() < 8) return false;
        value = 0;
        for (int i = 0; i < 8; ++i) value |= std::uint64_t{static_cast<std::uint8_t>(body_[i])} << (8 * i);
        body_.remove_prefix(8);
        return true;
    }
    bool output(CapturedOutput& value) {
        std::uint64_t size = 0;
        if (!u64(size) || size > body_.size()) return false;
        // Kept as the worker's capture kept it, compressed where it
        // compresses: the runner keeps every test's output to the run's end.
        value = keep_as_captured(body_.substr(0, size));
        body_.remove_prefix(size);
        return true;
    }
    bool text(std::string& value) {
        std::uint64_t size = 0;
        if (!u64(size) || size > body_.size()) return false;
        value.assign(body_.substr(0, size));
        body_.remove_prefix(size);
        return true;
    }
    bool done() const { return body_.empty(); }

private:
    std::string_view body_;
};

std::expected<WorkerMessage, std::string> decode_body(std::uint8_t type, std::string_view body,
                                                      std::uint64_t test_count) {
    Fields fields(body);
    const auto index_of = [&](std::uint64_t& index) -> std::optional<std::string> {
        if (!fields.u64(index)) return "a message from the test process is cut short";
        if (index >= test_count)
            return "the test process names test " + std::to_string(index) + " of a run of " +
                   std::to_string(test_count);
        return std::nullopt;
    };
    const auto trailing = "a message from the test process has bytes beyond its fields";
    switch (type) {
    case Started:
    case LongRun:
    case Ended: {
        std::uint64_t index = 0;
        if (auto error = index_of(index)) return std::unexpected(*error);
        if (!fields.done()) return std::unexpected(trailing);
        if (type == Started) return WorkerStarted{index};
        if (type == Ended) return WorkerEnded{index};
        return WorkerLongRunning{index};
    }
    case Finished: {
        WorkerFinished finished;
        if (auto error = index_of(finished.run_index)) return std::unexpected(*error);
        std::uint8_t kind = 0;
        std::uint8_t skipped = 0;
        std::uint8_t has_time = 0;
        std::uint64_t nanoseconds = 0;
        if (!fields.u8(kind) || !fields.u8(skipped) || !fields.text(finished.verdict.message) ||
            !fields.u64(finished.verdict.bench.median_ns) || !fields.u64(finished.verdict.bench.spread_ns) ||
            !fields.u8(has_time) || !fields.u64(nanoseconds) || !fields.output(finished.captured_output))
            return std::unexpected("a message from the test process is cut short");
        if (kind > static_cast<std::uint8_t>(TestVerdict::Kind::TimeLimitExceeded))
            return std::unexpected("the test process sends a verdict that does not exist (" + std::to_string(kind) +
                                   ")");
        if (skipped > 1 || (skipped == 1 && kind != static_cast<std::uint8_t>(TestVerdict::Kind::Ignored)))
            return std::unexpected("the test process sends a skip that is no ignored verdict");
        if (has_time > 1 || (has_time == 0 && nanoseconds != 0))
            return std::unexpected("the test process sends a malformed exec time");
        if (nanoseconds > static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count()))
            return std::unexpected("the test process sends an exec time out of range");
        finished.verdict.kind = static_cast<TestVerdict::Kind>(kind);
        finished.verdict.skipped = skipped == 1;
        if (has_time == 1)
            finished.exec_time = ExecTime{std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds))};
        if (!fields.done()) return std::unexpected(trailing);
        return finished;
    }
    case Done:
        if (!fields.done()) return std::unexpected(trailing);
        return WorkerDone{};
    default: return std::unexpected("the test process sends a message of unknown type " + std::to_string(type));
    }
}

}  // namespace

std::string encode_worker_finished_head(const WorkerFinished& finished) {
    std::string body;
    put_u64(body, finished.run_index);
    body.push_back(static_cast<char>(finished.verdict.kind));
    body.push_back(finished.verdict.skipped ? 1 : 0);
    put_text(body, finished.verdict.message);
    put_u64(body, finished.verdict.bench.median_ns);
    put_u64(body, finished.verdict.bench.spread_ns);
    body.push_back(finished.exec_time ? 1 : 0);
    put_u64(body, finished.exec_time ? static_cast<std::uint64_t>(finished.exec_time->duration.count()) : 0);
    put_u64(body, finished.captured_output.size());
    std::string out;
    out.reserve(5 + body.size());
    out.push_back(static_cast<char>(Finished));
    put_u32(out, static_cast<std::uint32_t>(body.size() + finished.captured_output.size()));
    out += body;
    return out;
}

std::string encode_worker_message(const WorkerMessage& message) {
    if (const auto* finished = std::get_if<WorkerFinished>(&message)) {
        std::string whole = encode_worker_finished_head(*finished);
        finished->captured_output.for_each_chunk([&](std::string_view piece) { whole.append(piece); });
        return whole;
    }
    std::string body;
    std::uint8_t type = Done;
    if (const auto* started = std::get_if<WorkerStarted>(&message)) {
        type = Started;
        put_u64(body, started->run_index);
    } else if (const auto* long_running = std::get_if<WorkerLongRunning>(&message)) {
        type = LongRun;
        put_u64(body, long_running->run_index);
    } else if (const auto* ended = std::get_if<WorkerEnded>(&message)) {
        type = Ended;
        put_u64(body, ended->run_index);
    }
    std::string out;
    out.reserve(5 + body.size());
    out.push_back(static_cast<char>(type));
    put_u32(out, static_cast<std::uint32_t>(body.size()));
    out += body;
    return out;
}

std::expected<std::optional<WorkerMessage>, std::string> decode_worker_message(std::string_view& bytes,
                                                                               std::uint64_t test_count) {
    if (bytes.size() < 5) return std::optional<WorkerMessage>{};
    const auto type = static_cast<std::uint8_t>(bytes[0]);
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i) size |= std::uint32_t{static_cast<std::uint8_t>(bytes[1 + i])} << (8 * i);
    if (size > max_worker_message)
        return std::unexpected("a message from the test process is too long (" + std::to_string(size) + " bytes)");
    if (type != Started && type != LongRun && type != Finished && type != Done && type != Ended)
        return std::unexpected("the test process sends a message of unknown type " + std::to_string(type));
    if (bytes.size() - 5 < size) return std::optional<WorkerMessage>{};
    auto message = decode_body(type, bytes.substr(5, size), test_count);
    if (!message) return std::unexpected(message.error());
    bytes.remove_prefix(5 + std::size_t{size});
    return std::optional<WorkerMessage>(std::move(*message));
}

}  // namespace ryn::runner
