// The messages a worker process sends to the runner in an isolated run
// (isolation.hpp): a test started, a test still running after its
// long-running deadline, a test's result, the end of the worker's list, and
// the test that ends the worker's process (after its result).
//
// Each message is a type byte, the length of the rest as 4 bytes (least
// significant first) and the rest; numbers are 8 bytes, least significant
// first; texts are a length and the bytes. The runner trusts nothing it
// reads: the decoder refuses an unknown type, a length that does not match
// the message's fields, a verdict that does not exist, an index beyond the
// run, and any message longer than `max_worker_message`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "runner/execution/execution.hpp"

namespace ryn::runner {

// 1 GiB: far beyond any captured output a test could keep in memory twice.
inline constexpr std::size_t max_worker_message = std::size_t{1} << 30;

struct WorkerStarted {
    std::uint64_t run_index = 0;
    friend bool operator==(const WorkerStarted&, const WorkerStarted&) = default;
};
struct WorkerLongRunning {
    std::uint64_t run_index = 0;
    friend bool operator==(const WorkerLongRunning&, const WorkerLongRunning&) = default;
};
struct WorkerFinished {
    std::uint64_t run_index = 0;
    TestVerdict verdict{};
    std::optional<ExecTime> exec_time{};
    CapturedOutput captured_output{};
    friend bool operator==(const WorkerFinished&, const WorkerFinished&) = default;
};
struct WorkerDone {
    friend bool operator==(const WorkerDone&, const WorkerDone&) = default;
};
// Test `run_index` ends the worker's process (a crash or an exit call; its
// result came before): the other tests in flight were cut short by it.
struct WorkerEnded {
    std::uint64_t run_index = 0;
    friend bool operator==(const WorkerEnded&, const WorkerEnded&) = default;
};

using WorkerMessage = std::variant<WorkerStarted, WorkerLongRunning, WorkerFinished, WorkerDone, WorkerEnded>;

// The bytes of one message.
std::string encode_worker_message(const WorkerMessage& message);

// The bytes of a WorkerFinished message up to its captured output, which
// follows them as it is: a worker writes the two one after the other, so
// that a large output is never copied into a message of its own.
std::string encode_worker_finished_head(const WorkerFinished& finished);

// Reads one message from the front of `bytes` and removes it from there.
// Nothing, and `bytes` unchanged, while the message is still incomplete; an
// error text for bytes that are no message of a run of `test_count` tests,
// after which nothing more of the stream can be trusted.
std::expected<std::optional<WorkerMessage>, std::string> decode_worker_message(std::string_view& bytes,
                                                                               std::uint64_t test_count);

}  // namespace ryn::runner
