// find_source_line over arbitrary line tables: the decoder reads sections
// that come from whatever object file a thrown exception's address lies in,
// so no input may make it read outside them, loop without end or trip the
// sanitizers, and the same input must always give the same answer.
//
// Input: the address looked up (8 bytes, little-endian), the sizes of the
// .debug_line_str and .debug_str sections (2 bytes each, little-endian), those
// two sections, and the .debug_line section as the rest. Each section is
// copied into a buffer of its own exact size, so that reading past the end of
// one is a reported overflow rather than a read of its neighbour. The seeds
// (fuzz/corpus/source_line) are the sections of small programs that g++
// built with DWARF 3, 4 and 5 (.debug_str left out where the line table does
// not use it), each with an address inside its `main`.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "runner/failure/source_lines.hpp"

namespace {

std::uint64_t little_endian(const std::uint8_t* bytes, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
    return value;
}

std::vector<std::byte> section(const std::uint8_t* bytes, std::size_t size) {
    const auto* first = reinterpret_cast<const std::byte*>(bytes);
    return std::vector<std::byte>(first, first + size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t head = 12;
    if (size < head) return 0;
    const std::uint64_t address = little_endian(data, 8);
    const std::size_t line_str_size = little_endian(data + 8, 2);
    const std::size_t str_size = little_endian(data + 10, 2);
    if (head + line_str_size + str_size > size) return 0;
    const std::vector<std::byte> line_str = section(data + head, line_str_size);
    const std::vector<std::byte> str = section(data + head + line_str_size, str_size);
    const std::vector<std::byte> line = section(data + head + line_str_size + str_size,
                                                size - head - line_str_size - str_size);

    const std::optional<ryn::runner::SourceLine> found = ryn::runner::find_source_line(line, line_str, str, address);
    const std::optional<ryn::runner::SourceLine> again = ryn::runner::find_source_line(line, line_str, str, address);
    if (found != again) {
        std::fprintf(stderr, "source_line_fuzz: two lookups of one address disagree\n");
        std::abort();
    }
    return 0;
}
