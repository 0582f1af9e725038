// The source position of a code address, read from the line table of the
// debug information (.debug_line, DWARF versions 2 to 5) of the executable or
// shared object that holds the address: file, line and column, as the
// compiler recorded them. Used to name where a C++ exception was thrown.
//
// The object file is read once, the first time one of its addresses is looked
// up, and stays mapped; each lookup then decodes the line programs, which
// costs about a millisecond per megabyte of line table. Safe to call from any
// thread; not from a signal handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ryn::runner {

struct SourceLine {
    std::string file;  // as the line table names it: directory joined with the file name
    std::uint32_t line = 0;
    std::uint32_t column = 0;  // 0 when the compiler recorded none
    friend bool operator==(const SourceLine&, const SourceLine&) = default;
};

// The position of the instruction at `address` in the running process;
// nothing when the address lies in no loaded object, the object has no line
// table, or the table has no row for it.
std::optional<SourceLine> source_line_of(std::uintptr_t address);

// The position of `address` (an address as the line programs state them) in
// a .debug_line section, with the .debug_line_str and .debug_str sections its
// file names may point into (empty when absent). For tests, and the building
// block of source_line_of.
std::optional<SourceLine> find_source_line(std::span<const std::byte> debug_line,
                                           std::span<const std::byte> debug_line_str,
                                           std::span<const std::byte> debug_str, std::uint64_t address);

}  // namespace ryn::runner
