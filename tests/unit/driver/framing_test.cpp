// Packet framing: splitting a message, the final mark, and the header bytes.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <sstream>
#include <vector>

#include "lib.hpp"

namespace {

using ryn::driver::decode_header;
using ryn::driver::encode_header;
using ryn::driver::frame_packets;
using ryn::driver::FramingError;
using ryn::driver::max_packet_payload;
using ryn::driver::Packet;
using ryn::driver::packet_header_size;
using ryn::driver::PacketHeader;

// Bytes count 1, 2, 3 and so on, wrapping from 255 to 0, so neighbours differ and a swapped, lost
// or doubled stretch shows up when the payloads are joined again. Size 0 gives an empty message.
std::vector<std::uint8_t> message_of(std::size_t size) {
    std::vector<std::uint8_t> message(size);
    std::iota(message.begin(), message.end(), std::uint8_t{1});
    return message;
}

TEST(FramePackets, NumbersThePacketsAndMarksOnlyTheLast) {
    struct Case {
        const char* what;
        std::size_t message_size;
        std::size_t max_payload;
        // Expected payload size of each packet, in order; the number of entries is the expected
        // number of packets.
        std::vector<std::size_t> lengths;
    };
    const Case cases[] = {
        // A receiver must always see an end, so nothing still makes a packet.
        {"empty message", 0, 4, {0}},
        {"empty message, packet size 1", 0, 1, {0}},
        {"shorter than a packet", 3, 4, {3}},
        {"exactly one packet", 4, 4, {4}},
        {"short last packet", 10, 4, {4, 4, 2}},
        // No empty packet after a full last one.
        {"exact multiple", 8, 4, {4, 4}},
        {"one byte per packet", 3, 1, {1, 1, 1}},
        {"largest packet size", 70000, max_packet_payload, {max_packet_payload, 70000 - max_packet_payload}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Kept in a variable so that it outlives the packets, whose payloads are read below.
        const std::vector<std::uint8_t> message = message_of(c.message_size);
        const auto packets = frame_packets(message, c.max_payload);
        ASSERT_TRUE(packets.has_value()) << packets.error();
        // Must stop the row on a mismatch, because the loop indexes lengths by packet number.
        ASSERT_EQ(packets->size(), c.lengths.size());
        std::vector<std::uint8_t> received;
        for (std::size_t i = 0; i < packets->size(); ++i) {
            const Packet& packet = (*packets)[i];
            SCOPED_TRACE(i);
            EXPECT_EQ(packet.header.sequence, i);
            EXPECT_EQ(packet.header.length, c.lengths[i]);
            EXPECT_EQ(packet.payload.size(), c.lengths[i]);
            // True for the last packet and false for all before it, so a mark set too early fails
            // as well as a missing one. A message of 10 bytes in packets of 4 gives false, false,
            // true.
            EXPECT_EQ(packet.header.final, i + 1 == packets->size());
            received.insert(received.end(), packet.payload.begin(), packet.payload.end());
        }
        // Joining the payloads in sequence order must give back the message, which the lengths
        // alone would not prove.
        EXPECT_EQ(received, message);
    }
}

TEST(FramePackets, RejectsPacketSizesThatCannotCarryAMessage) {
    struct Case {
        const char* what;
        std::size_t message_size;
        std::size_t max_payload;
        FramingError error;
    };
    // The packet size is judged on its own, whatever the message: 10 bytes would fit in one packet
    // of the oversized limit and are still refused, and zero is refused even when there is nothing
    // to split.
    const Case cases[] = {
        // Zero would never make progress through a non-empty message.
        {"zero", 10, 0, FramingError::ZeroPacketSize},
        {"zero, empty message", 0, 0, FramingError::ZeroPacketSize},
        // The length field has 16 bits.
        {"one above the largest", 10, max_packet_payload + 1, FramingError::PacketSizeTooLarge},
        {"largest size_t", 10, std::numeric_limits<std::size_t>::max(), FramingError::PacketSizeTooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A temporary message is enough here, as only the error is read after the call.
        const auto packets = frame_packets(message_of(c.message_size), c.max_payload);
        ASSERT_FALSE(packets.has_value());
        EXPECT_EQ(packets.error(), c.error);
    }
}

// A message needing more than 2^32 packets would wrap the 32-bit sequence
// number. The message is a reserved, inaccessible mapping: framing must refuse
// it from the size alone, before it reads or copies a byte.
TEST(FramePackets, RefusesAMessageWhoseSequenceNumbersWouldWrap) {
    // Sequence numbers 0 to 2^32 - 1 cover 2^32 packets. At one byte per packet this size needs
    // one more, the smallest count that wraps.
    const std::size_t size = (std::size_t{1} << 32) + 1;
    // PROT_NONE makes any access fault, so a read ends the test at once, and MAP_NORESERVE asks
    // for no swap space behind the 4 GiB.
    void* mapping = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    const std::span<const std::uint8_t> message(static_cast<const std::uint8_t*>(mapping), size);
    const auto packets = frame_packets(message, 1);
    // Unmapped before the checks, because a failed ASSERT returns and would leave the mapping
    // behind.
    munmap(mapping, size);
    ASSERT_FALSE(packets.has_value());
    EXPECT_EQ(packets.error(), FramingError::TooManyPackets);
}

TEST(PacketHeader, EncodesLittleEndianWithTheFinalMarkInBitZero) {
    struct Case {
        PacketHeader header;
        std::array<std::uint8_t, packet_header_size> bytes;
    };
    // Bytes 0 to 3 hold the sequence, 4 and 5 the length, 6 the flags, and 7 stays zero. In the
    // third row 0x04030201 becomes 1, 2, 3, 4 and 0x0605 becomes 5, 6, so every byte shows its own
    // place.
    const Case cases[] = {
        {{.sequence = 0, .length = 0, .final = false}, {0, 0, 0, 0, 0, 0, 0, 0}},
        {{.sequence = 0, .length = 0, .final = true}, {0, 0, 0, 0, 0, 0, 1, 0}},
        {{.sequence = 0x04030201, .length = 0x0605, .final = false}, {1, 2, 3, 4, 5, 6, 0, 0}},
        {{.sequence = 0xFFFFFFFF, .length = 0xFFFF, .final = true}, {255, 255, 255, 255, 255, 255, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header.sequence);
        EXPECT_EQ(encode_header(c.header), c.bytes);
        // Decodes the bytes written in the table, not the encoder's output, so a mistake shared by
        // both directions cannot cancel out.
        const auto decoded = decode_header(c.bytes);
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        EXPECT_EQ(*decoded, c.header);
    }
}

TEST(PacketHeader, DecodeIgnoresBytesAfterTheHeader) {
    // The first eight bytes are the header, and the last three must not count as an error or
    // change a field.
    const std::array<std::uint8_t, 11> bytes{7, 0, 0, 0, 3, 0, 1, 0, 0xAA, 0xBB, 0xCC};
    const auto decoded = decode_header(bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    // The outer parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(*decoded, (PacketHeader{.sequence = 7, .length = 3, .final = true}));
}

TEST(PacketHeader, DecodeRefusesShortOrUnknownHeaders) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        FramingError error;
    };
    // Seven bytes are refused although the flags byte is already there. 0x81 sets bit 7 and bit 0:
    // a valid final mark does not excuse an unknown bit beside it.
    const Case cases[] = {
        {"no bytes", {}, FramingError::TruncatedHeader},
        {"seven bytes", {0, 0, 0, 0, 0, 0, 1}, FramingError::TruncatedHeader},
        {"flag bit 1", {0, 0, 0, 0, 0, 0, 0x02, 0}, FramingError::ReservedBitsSet},
        {"flag bit 7 beside the final mark", {0, 0, 0, 0, 0, 0, 0x81, 0}, FramingError::ReservedBitsSet},
        {"reserved byte", {0, 0, 0, 0, 0, 0, 1, 1}, FramingError::ReservedBitsSet},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto decoded = decode_header(c.bytes);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error(), c.error);
    }
}

// The failure messages of the tests above print errors through this same operator.
TEST(FramingError, PrintsItsName) {
    struct Case {
        FramingError error;
        const char* name;
    };
    const Case cases[] = {
        {FramingError::ZeroPacketSize, "ZeroPacketSize"},   {FramingError::PacketSizeTooLarge, "PacketSizeTooLarge"},
        {FramingError::TooManyPackets, "TooManyPackets"},   {FramingError::TruncatedHeader, "TruncatedHeader"},
        {FramingError::ReservedBitsSet, "ReservedBitsSet"},
    };
    for (const Case& c : cases) {
        // A new stream for each case, or the names would pile up in one string.
        std::ostringstream out;
        out << c.error;
        EXPECT_EQ(out.str(), c.name);
    }
}

}  // namespace
