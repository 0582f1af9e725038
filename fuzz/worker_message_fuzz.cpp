// decode_worker_message: bytes from a worker of an isolated run, whatever
// they are, either decode to messages or are refused with an error text;
// never a crash, never a read past the input, never a message that names a
// test beyond the run. Every message decoded encodes back to the very bytes
// it came from, and a stream cut anywhere decodes as far as it is whole.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runner/execution/worker_protocol.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "worker_message_fuzz: %s\n", what);
    std::abort();
}

constexpr std::uint64_t test_count = 16;

std::uint64_t run_index_of(const ryn::runner::WorkerMessage& message) {
    using namespace ryn::runner;
    if (const auto* m = std::get_if<WorkerStarted>(&message)) return m->run_index;
    if (const auto* m = std::get_if<WorkerLongRunning>(&message)) return m->run_index;
    if (const auto* m = std::get_if<WorkerFinished>(&message)) return m->run_index;
    if (const auto* m = std::get_if<WorkerEnded>(&message)) return m->run_index;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    using namespace ryn::runner;
    const std::string input(reinterpret_cast<const char*>(bytes), size);
    std::string_view rest = input;
    std::size_t whole = 0;
    while (true) {
        const std::size_t before = rest.size();
        auto message = decode_worker_message(rest, test_count);
        if (!message) {
            if (message.error().empty()) fail("a refusal without a reason");
            if (rest.size() != before) fail("a refused message was taken off the stream");
            break;
        }
        if (!*message) {
            if (rest.size() != before) fail("an incomplete message was taken off the stream");
            break;
        }
        const std::size_t used = before - rest.size();
        if (used == 0) fail("a message of no bytes");
        if (run_index_of(**message) >= test_count) fail("a message names a test beyond the run");
        if (encode_worker_message(**message) != input.substr(whole, used)) fail("a message does not encode back");
        whole += used;
    }
    // The whole messages again, one byte short: the last one is incomplete.
    if (whole > 0) {
        std::string_view cut = std::string_view(input).substr(0, whole - 1);
        while (true) {
            auto message = decode_worker_message(cut, test_count);
            if (!message) fail("a prefix of valid messages refused");
            if (!*message) break;
        }
        if (cut.empty()) fail("a cut message decoded whole");
    }
    return 0;
}
