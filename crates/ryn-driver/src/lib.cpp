// The RYN21 driver library pieces (see lib.hpp) and, at the end of this file,
// the three checks of the self-test suite with their static list.
#include "lib.hpp"

#include <algorithm>
#include <limits>
#include <ostream>

#include "runner/failure/assertions.hpp"

namespace ryn::driver {

// ---------------------------------------------------------------------------
// Tile exceptions

namespace {

// Both name tables are indexed by code, so a lookup is one array access and
// the text is a literal with static storage: no message ever builds a name.
constexpr std::array<std::string_view, TileException::count> variant_names{
    "None",
    "RetirementBreak",
    "PatchedBreak0",
    "PatchedBreak1",
    "BreakOnSync",
    "FloatingPoint",
    "MemoryConflict",
    "InvalidExchangeConfiguration",
    "InvalidMemoryAddress",
    "InvalidOperand",
    "InvalidProgramCounter",
    "DataBreak",
    "InvalidInstruction",
    "ExchangeError",
    "MemoryError",
    "InstructionBreak",
};

constexpr std::array<std::string_view, TileException::count> architecture_names{
    "TEXCPT_NONE",          "TEXCPT_RBRK",       "TEXCPT_PBRK0",      "TEXCPT_PBRK1",
    "TEXCPT_BOS",           "TEXCPT_FP",         "TEXCPT_CONFLICT",   "TEXCPT_EXCONF",
    "TEXCPT_INVALID_ADDR",  "TEXCPT_INVALID_OP", "TEXCPT_INVALID_PC", "TEXCPT_DBRK",
    "TEXCPT_INVALID_INSTR", "TEXCPT_EXERR",      "TEXCPT_MEMERR",     "TEXCPT_IBRK",
};

}  // namespace

// Constant-initialized, so other translation units may read it during their
// own static initialization.
constinit const std::array<TileException, TileException::count> TileException::in_code_order{
    None,
    RetirementBreak,
    PatchedBreak0,
    PatchedBreak1,
    BreakOnSync,
    FloatingPoint,
    MemoryConflict,
    InvalidExchangeConfiguration,
    InvalidMemoryAddress,
    InvalidOperand,
    InvalidProgramCounter,
    DataBreak,
    InvalidInstruction,
    ExchangeError,
    MemoryError,
    InstructionBreak,
};

DecodeResult TileException::from_code(std::uint8_t code) {
    // Codes are dense from 0, so every code below the count is the member of
    // that value; anything above is refused whole rather than masked, since a
    // tile that sends 16 has not sent `None`.
    if (code >= count) return std::unexpected(code);
    return TileException(static_cast<Value>(code));
}

std::string_view TileException::architecture_name() const { return architecture_names[value_]; }

std::string_view TileException::variant_name() const { return variant_names[value_]; }

std::ostream& operator<<(std::ostream& out, TileException exception) { return out << exception.variant_name(); }

// Without this overload a bare member (`TileException::None`) would print as
// its number through the integer promotion.
std::ostream& operator<<(std::ostream& out, TileException::Value exception) { return out << TileException(exception); }

std::ostream& operator<<(std::ostream& out, const DecodeResult& result) {
    if (result.has_value()) return out << "Ok(" << *result << ')';
    // Widened so the carried byte prints as a number, not as a character.
    return out << "Err(" << static_cast<unsigned>(result.error()) << ')';
}

// ---------------------------------------------------------------------------
// Host calls

namespace {

// A transfer already examined: its storage area and its clamped range.
struct ClaimedRange {
    ryn::package::StorageId storage_id;
    std::uint64_t start;
    std::uint64_t end;
};

// offset + length, or 2^64 - 1 when the sum does not fit: such a transfer
// claims everything from its offset on, and a wrapped sum would instead make
// it look like a short range near 0.
std::uint64_t claimed_end(const ryn::package::HostTransfer& transfer) {
    std::uint64_t end = 0;
    if (__builtin_add_overflow(transfer.offset, transfer.length, &end))
        return std::numeric_limits<std::uint64_t>::max();
    return end;
}

}  // namespace

bool host_call_reuses_storage(const ryn::package::HostCall* call) {
    std::vector<ClaimedRange> claimed;
    // Sized once for the longest walk, so no append in the loop reallocates.
    claimed.reserve(call->first_transfers.size() + call->second_transfers.size());
    for (const auto* transfers : {&call->first_transfers, &call->second_transfers}) {
        for (const ryn::package::HostTransfer& transfer : *transfers) {
            const ClaimedRange range{transfer.storage_id, transfer.offset, claimed_end(transfer)};
            // Strict on both sides: ranges that only touch share no storage,
            // and an empty range overlaps only a range it lies strictly inside.
            const bool reused = std::ranges::any_of(claimed, [&range](const ClaimedRange& earlier) {
                return earlier.storage_id == range.storage_id && earlier.start < range.end && earlier.end > range.start;
            });
            claimed.push_back(range);
            if (reused) return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// Packet framing

namespace {

constexpr std::uint8_t final_flag = 0x01;

}  // namespace

std::ostream& operator<<(std::ostream& out, FramingError error) {
    switch (error) {
    case FramingError::ZeroPacketSize: return out << "ZeroPacketSize";
    case FramingError::PacketSizeTooLarge: return out << "PacketSizeTooLarge";
    case FramingError::TooManyPackets: return out << "TooManyPackets";
    case FramingError::TruncatedHeader: return out << "TruncatedHeader";
    case FramingError::ReservedBitsSet: return out << "ReservedBitsSet";
    }
    return out << "FramingError(" << static_cast<unsigned>(error) << ')';
}

std::expected<std::vector<Packet>, FramingError> frame_packets(std::span<const std::uint8_t> message,
                                                               std::size_t max_payload) {
    if (max_payload == 0) return std::unexpected(FramingError::ZeroPacketSize);
    if (max_payload > max_packet_payload) return std::unexpected(FramingError::PacketSizeTooLarge);
    // Written so that it cannot overflow; an empty message still takes one
    // packet, which carries the final mark.
    const std::size_t count = message.empty() ? 1 : (message.size() - 1) / max_payload + 1;
    if (count - 1 > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(FramingError::TooManyPackets);

    std::vector<Packet> packets;
    packets.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
        const std::size_t begin = index * max_payload;
        const std::size_t length = std::min(max_payload, message.size() - begin);
        const auto bytes = message.subspan(begin, length);
        packets.push_back(Packet{
            .header = {.sequence = static_cast<std::uint32_t>(index),
                       .length = static_cast<std::uint16_t>(length),
                       .final = index + 1 == count},
            .payload = {bytes.begin(), bytes.end()},
        });
    }
    return packets;
}

std::array<std::uint8_t, packet_header_size> encode_header(const PacketHeader& header) {
    return {
        static_cast<std::uint8_t>(header.sequence),       static_cast<std::uint8_t>(header.sequence >> 8),
        static_cast<std::uint8_t>(header.sequence >> 16), static_cast<std::uint8_t>(header.sequence >> 24),
        static_cast<std::uint8_t>(header.length),         static_cast<std::uint8_t>(header.length >> 8),
        header.final ? final_flag : std::uint8_t{0},      0,
    };
}

std::expected<PacketHeader, FramingError> decode_header(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < packet_header_size) return std::unexpected(FramingError::TruncatedHeader);
    if ((bytes[6] & ~final_flag) != 0 || bytes[7] != 0) return std::unexpected(FramingError::ReservedBitsSet);
    const auto byte = [&bytes](std::size_t at, int shift) { return static_cast<std::uint32_t>(bytes[at]) << shift; };
    return PacketHeader{
        .sequence = byte(0, 0) | byte(1, 8) | byte(2, 16) | byte(3, 24),
        .length = static_cast<std::uint16_t>(byte(4, 0) | byte(5, 8)),
        .final = (bytes[6] & final_flag) != 0,
    };
}

// ---------------------------------------------------------------------------
// The self-test suite

namespace tests {

// Registers a check of module "tests"; the descriptor's columns span exactly
// the name, which stands right after the three characters "TC(".
#define TC(name) RYN_TEST_AT("TC(", "tests", name)

// The sixteen types in code order, written out here rather than taken from the
// library, so that the exception-type check compares the library's own list with it.
constexpr std::array<TileException, TileException::count> exception_types_in_code_order{
    TileException::None,
    TileException::RetirementBreak,
    TileException::PatchedBreak0,
    TileException::PatchedBreak1,
    TileException::BreakOnSync,
    TileException::FloatingPoint,
    TileException::MemoryConflict,
    TileException::InvalidExchangeConfiguration,
    TileException::InvalidMemoryAddress,
    TileException::InvalidOperand,
    TileException::InvalidProgramCounter,
    TileException::DataBreak,
    TileException::InvalidInstruction,
    TileException::ExchangeError,
    TileException::MemoryError,
    TileException::InstructionBreak,
};

// The checks are numbered from here on: their descriptors and failure reports
// name these lines, and the numbering keeps those positions stable whatever
// is edited above. Their lines and columns are part of what the self-test
// reports, so the formatter leaves them as they are.
// clang-format off
#line 1915
    TC(framing_marks_final_packet) {
        // Ten bytes in packets of at most four: two full packets and a short
        // last one, which alone carries the final mark as a receiver reads it.
        const std::array<std::uint8_t, 10> message{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        const auto packets = frame_packets(message, 4);
        RYN_ASSERT(packets.has_value());
        RYN_ASSERT_EQ(packets->size(), std::size_t{3});
        std::vector<std::uint8_t> received;
        for (std::size_t i = 0; i < packets->size(); ++i) {
            const auto header = decode_header(encode_header((*packets)[i].header));
            RYN_ASSERT(header.has_value() && header->sequence == i);
            const bool last = i + 1 == packets->size();
            RYN_ASSERT(header->final == last);
            received.insert(received.end(), (*packets)[i].payload.begin(), (*packets)[i].payload.end());
        }
        RYN_ASSERT(std::ranges::equal(received, message));
    }

    TC(detects_reused_host_transfer_storage) {
        // The first list's two ranges coincide but lie on different storage
        // areas, and the second list's range starts where the first one ends.
        ryn::package::HostCall call{
            .name = "graph",
            .first_transfers = {{.offset = 0, .aux_value = 0, .length = 4096, .storage_id = {1}},
                                {.offset = 0, .aux_value = 0, .length = 4096, .storage_id = {2}}},
            .second_transfers = {{.offset = 4096, .aux_value = 0, .length = 4, .storage_id = {1}}},
            .first_list = {}, .second_list = {},
            .value64 = 0, .value32 = 1,
        };
        RYN_ASSERT(!host_call_reuses_storage(&call));
        // Now the first list claims [0, 4096) of storage 1 twice.
        call.first_transfers[1].storage_id = {1};
        RYN_ASSERT(host_call_reuses_storage(&call));
    }

    // Every code decodes to its type, in the library's order, with the register prefix.
    TC(decodes_every_ryn21_exception_type) {
        for (std::uint8_t i = 0; const TileException exception : exception_types_in_code_order) {
            RYN_ASSERT_EQ(TileException::from_code(i), DecodeResult(exception));
            RYN_ASSERT_EQ(TileException::in_code_order[i], exception);
            RYN_ASSERT(exception.architecture_name().starts_with("TEXCPT_"));
            ++i;
        }
    }

// clang-format on
#undef TC

}  // namespace tests

std::span<const ryn::runner::TestCase> self_tests() {
    // In name order, which is the order listings and reports show.
    static constexpr std::array<ryn::runner::TestCase, 3> list{{
        {tests::decodes_every_ryn21_exception_type_descriptor, &tests::decodes_every_ryn21_exception_type},
        {tests::detects_reused_host_transfer_storage_descriptor, &tests::detects_reused_host_transfer_storage},
        {tests::framing_marks_final_packet_descriptor, &tests::framing_marks_final_packet},
    }};
    return list;
}

}  // namespace ryn::driver
