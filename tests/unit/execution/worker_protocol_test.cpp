#include "runner/execution/worker_protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ryn::runner {
namespace {

// Eight bytes, low byte first: u64(3) is 03 followed by seven zero bytes.
std::string u64(std::uint64_t value) {
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return out;
}

// A frame is one type byte, the body size in four bytes with the lowest first, and the body. An
// empty body gives five bytes.
std::string message(char type, const std::string& body) {
    std::string out(1, type);
    const auto size = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
    return out + body;
}

TEST(WorkerProtocol, EveryMessageComesBackAsItWasSentAlsoInPieces) {
    const std::vector<WorkerMessage> sent = {
        WorkerStarted{2},
        WorkerLongRunning{2},
        WorkerFinished{2, TestVerdict::failed_with("the test ended the process with exit(0)"),
                       ExecTime{std::chrono::nanoseconds(1'500'000)}, std::string("out\0put\n", 8)},
        WorkerFinished{0, TestVerdict::passed(), std::nullopt, ""},
        WorkerFinished{1, {TestVerdict::Kind::Benchmarked, "", {12, 3}}, std::nullopt, ""},
        WorkerFinished{1, TestVerdict::skipped_for("no board"), std::nullopt, "looked\n"},
        WorkerDone{},
        WorkerEnded{1},
    };
    std::string stream;
    for (const WorkerMessage& m : sent) stream += encode_worker_message(m);
    // Fed a byte at a time: a message is taken only once it is whole.
    std::string arrived;
    std::vector<WorkerMessage> received;
    for (char byte : stream) {
        arrived.push_back(byte);
        std::string_view unread = arrived;
        while (true) {
            auto decoded = decode_worker_message(unread, 3);
            ASSERT_TRUE(decoded.has_value()) << decoded.error();
            if (!*decoded) break;
            received.push_back(std::move(**decoded));
        }
        arrived.erase(0, arrived.size() - unread.size());
    }
    EXPECT_EQ(received, sent);
    EXPECT_TRUE(arrived.empty());
}

TEST(WorkerProtocol, BytesThatAreNoMessageAreRefusedWithTheReason) {
    // Index, verdict kind, skip flag, message, bench median and spread, time
    // flag, time, captured output.
    const std::string finished_fields = u64(0) + std::string(1, '\0') + std::string(1, '\0') + u64(0) + u64(0) +
                                        u64(0) + std::string(1, '\0') + u64(0) + u64(0);
    const std::string no_skip(1, '\0');
    const struct {
        const char* what;
        std::string bytes;
        std::string error;
    } rows[] = {
        {"unknown type", message('X', ""), "the test process sends a message of unknown type 88"},
        {"oversized", std::string("F") + std::string("\xFF\xFF\xFF\x7F", 4),
         "a message from the test process is too long (2147483647 bytes)"},
        {"index beyond the run", message('S', u64(3)), "the test process names test 3 of a run of 3"},
        {"short index", message('S', "\x01\x02"), "a message from the test process is cut short"},
        {"bytes beyond the fields", message('S', u64(1) + "x"),
         "a message from the test process has bytes beyond its fields"},
        {"done with a body", message('D', "x"), "a message from the test process has bytes beyond its fields"},
        {"ending test beyond the run", message('E', u64(7)), "the test process names test 7 of a run of 3"},
        {"ending test cut short", message('E', "\x01"), "a message from the test process is cut short"},
        {"verdict that does not exist", message('F', u64(0) + "\x09" + finished_fields.substr(9)),
         "the test process sends a verdict that does not exist (9)"},
        {"text longer than the message", message('F', u64(0) + std::string(1, '\0') + no_skip + u64(1000)),
         "a message from the test process is cut short"},
        {"time flag neither 0 nor 1",
         message('F', u64(0) + std::string(1, '\0') + no_skip + u64(0) + u64(0) + u64(0) + "\x02" + u64(0) + u64(0)),
         "the test process sends a malformed exec time"},
        {"skip flag neither 0 nor 1", message('F', u64(0) + "\x03\x02" + finished_fields.substr(10)),
         "the test process sends a skip that is no ignored verdict"},
        {"skip of a passed test", message('F', u64(0) + std::string(1, '\0') + "\x01" + finished_fields.substr(10)),
         "the test process sends a skip that is no ignored verdict"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::string_view bytes = row.bytes;
        auto decoded = decode_worker_message(bytes, 3);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error(), row.error);
        EXPECT_EQ(bytes.size(), row.bytes.size()) << "a refused message is left where it was";
    }
    // The same fields, well formed, decode.
    const std::string well_formed = message('F', finished_fields);
    std::string_view good = well_formed;
    auto decoded = decode_worker_message(good, 3);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_TRUE(decoded->has_value());
}

}  // namespace
}  // namespace ryn::runner
