// The RYN21 driver library: the pieces that its self-test exercises.
//
// - Tile exceptions: the sixteen exception types a tile reports, their codes
//   and names, and the decoding of a code.
// - Host calls: whether two transfers of a host call claim the same storage.
// - Packet framing: splitting a message into packets, the last one marked.
// - The self-test suite: the three checks of these pieces, handed to the test
//   runner by the executable's entry point.
//
// Nothing here has mutable state: every operation may run on any thread at
// any time, on any number of values at once. Failures are results, never
// raised and never logged; only the checks raise (test) failures.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <span>
#include <string_view>
#include <vector>

#include "ryn_package/host_call.hpp"
#include "runner/execution/test_case.hpp"

namespace ryn::driver {

class TileException;

// Decoding a code yields the type, or the code itself when it names none.
using DecodeResult = std::expected<TileException, std::uint8_t>;

// The exception that stopped a tile, as the tile reports it: a one-byte
// value whose code is the member's value. `None` is an ordinary type (the tile
// reports no exception), not an absent value.
//
// The members are spelled like the display names, and `TileException::None`
// and friends convert implicitly, so code reads as if this were the enum
// itself while the names and decoding stay attached to the type.
class TileException {
public:
    enum Value : std::uint8_t {
        None = 0,
        RetirementBreak = 1,
        PatchedBreak0 = 2,
        PatchedBreak1 = 3,
        BreakOnSync = 4,
        FloatingPoint = 5,
        MemoryConflict = 6,
        InvalidExchangeConfiguration = 7,
        InvalidMemoryAddress = 8,
        InvalidOperand = 9,
        InvalidProgramCounter = 10,
        DataBreak = 11,
        InvalidInstruction = 12,
        ExchangeError = 13,
        MemoryError = 14,
        InstructionBreak = 15,
    };

    static constexpr std::size_t count = 16;

    constexpr TileException(Value value) : value_(value) {}  // implicit on purpose, see above

    // The type of `code`, for 0 to 15; for 16 to 255 an error carrying `code`.
    // The upper bits are never masked off: 16 is an error, not `None`.
    static DecodeResult from_code(std::uint8_t code);

    // All sixteen types, position i holding the type of code i.
    static const std::array<TileException, count> in_code_order;

    constexpr std::uint8_t code() const { return value_; }
    // The register-level name, "TEXCPT_..."; static storage, never built.
    std::string_view architecture_name() const;
    // The member's name as spelled above, e.g. "PatchedBreak0"; static storage.
    std::string_view variant_name() const;

    friend constexpr bool operator==(TileException, TileException) = default;

private:
    Value value_;
};

static_assert(sizeof(TileException) == 1, "a tile exception travels as one byte");

// Message forms, as failed equality checks show them: a type by its display
// name ("PatchedBreak0"), a decode result as "Ok(PatchedBreak0)" or "Err(16)".
// Declared here, beside the type, so argument-dependent lookup finds them for
// both (std::expected's template argument brings this namespace along).
std::ostream& operator<<(std::ostream& out, TileException exception);
std::ostream& operator<<(std::ostream& out, TileException::Value exception);
std::ostream& operator<<(std::ostream& out, const DecodeResult& result);

// True if two transfers of `call`, from either list, lie in the same storage
// area and claim overlapping ranges (half-open, clamped at 2^64 - 1 as
// HostTransfer describes). Transfers are taken from the first list, then the
// second, each compared with every earlier one; the answer comes at the first
// overlap. Reads only the transfer lists; `call` must not be null and is not
// changed. Allocates one working list of both lists' total size.
bool host_call_reuses_storage(const ryn::package::HostCall* call);

// Packet framing. A message is split into packets of at most `max_payload`
// bytes each, numbered from 0; the last packet, and only it, carries the final
// mark, so a receiver knows where the message ends without knowing its size.
struct PacketHeader {
    std::uint32_t sequence = 0;  // position in the message, from 0
    std::uint16_t length = 0;    // payload bytes in this packet
    bool final = false;          // the message ends with this packet

    friend bool operator==(const PacketHeader&, const PacketHeader&) = default;
};

struct Packet {
    PacketHeader header;
    std::vector<std::uint8_t> payload;  // header.length bytes

    friend bool operator==(const Packet&, const Packet&) = default;
};

enum class FramingError : std::uint8_t {
    ZeroPacketSize,      // max_payload 0: no packet could carry anything
    PacketSizeTooLarge,  // max_payload above max_packet_payload: the length would not fit its header field
    TooManyPackets,      // the sequence number would wrap, and receivers would reorder the message
    TruncatedHeader,     // fewer than packet_header_size bytes to decode
    ReservedBitsSet,     // a header uses bits this version does not define
};

// Writes the member's name, e.g. "ZeroPacketSize".
std::ostream& operator<<(std::ostream& out, FramingError error);

inline constexpr std::size_t max_packet_payload = 0xFFFF;

// Splits `message` into packets. An empty message still gives one packet (empty
// and final), so that a receiver always sees the end of every message; a
// message that fills its last packet exactly gives no trailing empty packet.
// Errors: ZeroPacketSize, PacketSizeTooLarge, TooManyPackets (checked before
// anything is allocated or copied).
std::expected<std::vector<Packet>, FramingError> frame_packets(std::span<const std::uint8_t> message,
                                                               std::size_t max_payload);

// The header as it travels, little-endian: sequence (4 bytes), length (2), flags
// (1; bit 0 is the final mark) and a reserved byte that is always 0.
inline constexpr std::size_t packet_header_size = 8;
std::array<std::uint8_t, packet_header_size> encode_header(const PacketHeader& header);
// Reads a header from the first packet_header_size bytes of `bytes` (more
// are ignored). Errors: TruncatedHeader, ReservedBitsSet (any flag bit but
// bit 0, or a non-zero reserved byte), so that a header of a later format is
// refused rather than misread.
std::expected<PacketHeader, FramingError> decode_header(std::span<const std::uint8_t> bytes);

// The self-test suite: the three checks of this library, in name order, with
// their static descriptors. Lives for the whole process; the runner reads it.
std::span<const ryn::runner::TestCase> self_tests();

}  // namespace ryn::driver
