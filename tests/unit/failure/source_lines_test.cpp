#include "runner/failure/source_lines.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

namespace ryn::runner {
namespace {

// Builds line table sections byte by byte, little-endian as on x86-64.
struct Bytes {
    std::vector<std::byte> data;

    Bytes& u8(unsigned v) {
        data.push_back(std::byte(v & 0xff));
        return *this;
    }
    Bytes& u16(unsigned v) { return u8(v).u8(v >> 8); }
    Bytes& u32(std::uint32_t v) { return u16(v & 0xffff).u16(v >> 16); }
    Bytes& u64(std::uint64_t v) { return u32(static_cast<std::uint32_t>(v)).u32(static_cast<std::uint32_t>(v >> 32)); }
    Bytes& uleb(std::uint64_t v) {
        do {
            unsigned byte = v & 0x7f;
            v >>= 7;
            u8(v != 0 ? byte | 0x80 : byte);
        } while (v != 0);
        return *this;
    }
    Bytes& sleb(std::int64_t v) {
        bool more = true;
        while (more) {
            unsigned byte = static_cast<unsigned>(v & 0x7f);
            v >>= 7;
            more = !((v == 0 && !(byte & 0x40)) || (v == -1 && (byte & 0x40)));
            u8(more ? byte | 0x80 : byte);
        }
        return *this;
    }
    Bytes& str(std::string_view text) {
        for (char c : text) u8(static_cast<unsigned char>(c));
        return u8(0);
    }
    Bytes& append(const Bytes& other) {
        data.insert(data.end(), other.data.begin(), other.data.end());
        return *this;
    }
    std::size_t size() const { return data.size(); }
};

// Line program opcodes.
constexpr unsigned copy = 1, advance_pc = 2, advance_line = 3, set_file = 4, set_column = 5;
constexpr int line_base = -5;
constexpr unsigned line_range = 14, opcode_base = 13;

Bytes set_address(std::uint64_t address) { return Bytes().u8(0).uleb(9).u8(2).u64(address); }
Bytes end_sequence() { return Bytes().u8(0).uleb(1).u8(1); }
// One special opcode: the address and the line advance together, a row is added.
Bytes special(unsigned address_advance, int line_advance) {
    return Bytes().u8(static_cast<unsigned>(line_advance - line_base) + line_range * address_advance + opcode_base);
}

Bytes common_fields() {
    Bytes b;
    b.u8(1).u8(1).u8(1).u8(static_cast<unsigned>(line_base) & 0xff).u8(line_range).u8(opcode_base);
    for (unsigned length : {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1}) b.u8(length);
    return b;
}

// A unit: length, version (and for version 5 the address and segment
// selector sizes), header length, then `header` and `program`.
Bytes unit(unsigned version, const Bytes& header, const Bytes& program) {
    Bytes after_length;
    after_length.u16(version);
    if (version >= 5) after_length.u8(8).u8(0);
    after_length.u32(static_cast<std::uint32_t>(header.size())).append(header).append(program);
    return Bytes().u32(static_cast<std::uint32_t>(after_length.size())).append(after_length);
}

// A version 5 unit in the layout g++ writes: directory names in
// .debug_line_str, file names inline; files 0 and 1 both the main file.
// Rows: 0x1000 main.cpp:10:5, 0x1004 main.cpp:12:5, 0x100c util.hpp:2:17,
// sequence end 0x1010.
struct Fixture {
    Bytes line_str;
    Bytes section;
};

Fixture version5_and_4() {
    Fixture f;
    f.line_str.str("/src").str("lib");

    // First, a unit whose only sequence is code the linker dropped: it
    // starts at address 0 and would otherwise cover everything below 0x3000.
    Bytes dropped_header = common_fields();
    dropped_header.u8(1).uleb(1).uleb(0x08).uleb(1).str("/src");
    dropped_header.u8(2).uleb(1).uleb(0x08).uleb(2).uleb(0x0f);
    dropped_header.uleb(2).str("dropped.hpp").uleb(0).str("dropped.hpp").uleb(0);
    Bytes dropped_program = set_address(0);
    dropped_program.u8(advance_line).sleb(6).u8(copy).u8(advance_pc).uleb(0x3000).append(end_sequence());
    f.section.append(unit(5, dropped_header, dropped_program));

    Bytes header = common_fields();
    header.u8(1).uleb(1).uleb(0x1f);  // directories: path as line_strp
    header.uleb(2).u32(0).u32(5);
    header.u8(2).uleb(1).uleb(0x08).uleb(2).uleb(0x0f);  // files: path string, directory udata
    header.uleb(3).str("main.cpp").uleb(0).str("main.cpp").uleb(0).str("util.hpp").uleb(1);
    Bytes program = set_address(0x1000);
    program.u8(advance_line).sleb(9).u8(set_column).uleb(5).u8(copy);
    program.append(special(4, 2));
    program.u8(set_file).uleb(2).u8(set_column).uleb(17).u8(advance_pc).uleb(8).u8(advance_line).sleb(-10).u8(copy);
    program.u8(advance_pc).uleb(4).append(end_sequence());
    f.section.append(unit(5, header, program));

    // A version 4 unit after it: directories and files as strings, files
    // counted from 1. Rows: 0x2000 /inc/four.cpp:20:0, end 0x2002.
    Bytes old_header = common_fields();
    old_header.str("/inc").u8(0);
    old_header.str("four.cpp").uleb(1).uleb(0).uleb(0).u8(0);
    Bytes old_program = set_address(0x2000);
    old_program.u8(advance_line).sleb(19).u8(copy).u8(advance_pc).uleb(2).append(end_sequence());
    f.section.append(unit(4, old_header, old_program));
    return f;
}

std::optional<SourceLine> find(const Fixture& f, std::uint64_t address) {
    return find_source_line(f.section.data, f.line_str.data, {}, address);
}

struct Lookup {
    std::uint64_t address;
    std::optional<SourceLine> expected;
};

const Lookup lookups[] = {
    {0x0000, std::nullopt},
    {0x0fff, std::nullopt},
    {0x1000, SourceLine{"/src/main.cpp", 10, 5}},
    {0x1003, SourceLine{"/src/main.cpp", 10, 5}},
    {0x1004, SourceLine{"/src/main.cpp", 12, 5}},
    {0x100b, SourceLine{"/src/main.cpp", 12, 5}},
    // A relative directory lies in the compilation directory (directory 0).
    {0x100c, SourceLine{"/src/lib/util.hpp", 2, 17}},
    {0x100f, SourceLine{"/src/lib/util.hpp", 2, 17}},
    // The end of a sequence is the first address after it.
    {0x1010, std::nullopt},
    {0x1fff, std::nullopt},
    {0x2000, SourceLine{"/inc/four.cpp", 20, 0}},
    {0x2001, SourceLine{"/inc/four.cpp", 20, 0}},
    {0x2002, std::nullopt},
};

TEST(SourceLines, RowsOfVersion5And4Units) {
    const Fixture f = version5_and_4();
    for (const Lookup& lookup : lookups) {
        SCOPED_TRACE(lookup.address);
        EXPECT_EQ(find(f, lookup.address), lookup.expected);
    }
}

// A table cut short or with any one byte changed gives no answer or a
// well-formed one, and never reads outside the sections (the sanitizer
// builds see to that).
TEST(SourceLines, DamagedTablesNeverReadOutsideTheSection) {
    const Fixture f = version5_and_4();
    for (std::size_t size = 0; size < f.section.size(); ++size) {
        SCOPED_TRACE("cut to " + std::to_string(size));
        Fixture cut = f;
        cut.section.data.resize(size);
        for (const Lookup& lookup : lookups) {
            auto found = find(cut, lookup.address);
            if (found) {
                EXPECT_EQ(found, lookup.expected);
            }
        }
    }
    for (std::size_t at = 0; at < f.section.size(); ++at) {
        for (unsigned value : {0x00u, 0x7fu, 0x80u, 0xffu}) {
            Fixture changed = f;
            changed.section.data[at] = std::byte(value);
            for (const Lookup& lookup : lookups) (void)find(changed, lookup.address);
        }
    }
}

// A directory or file list whose count is more than its bytes could hold
// (entries of no fields, or simply too many) is refused at once, not followed
// entry by entry.
TEST(SourceLines, AnEntryListLongerThanItsBytesIsRefused) {
    struct Row {
        const char* what;
        Bytes lists;
    };
    const Row rows[] = {
        {"directories of no fields", Bytes().u8(0).uleb(std::uint64_t{1} << 40)},
        {"files of no fields", Bytes().u8(1).uleb(1).uleb(0x08).uleb(1).str("/src").u8(0).uleb(std::uint64_t{1} << 40)},
        {"more files than bytes",
         Bytes().u8(1).uleb(1).uleb(0x08).uleb(1).str("/src").u8(1).uleb(1).uleb(0x0b).uleb(std::uint64_t{1} << 40)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Bytes header = common_fields();
        header.append(row.lists);
        Bytes program = set_address(0x1000);
        program.u8(advance_line).sleb(9).u8(copy).u8(advance_pc).uleb(4).append(end_sequence());
        const Bytes section = unit(5, header, program);
        EXPECT_EQ(find_source_line(section.data, {}, {}, 0x1000), std::nullopt);
    }
}

[[gnu::noinline]] const void* return_address() {
    const void* address = __builtin_return_address(0);
    asm volatile("" ::: "memory");
    return address;
}

// This very program's line table: the call just made is on this line.
TEST(SourceLines, TheRunningProgramsOwnCode) {
    // The position taken and the code it names share a line.
    // clang-format off
    const void* after_call = return_address(); const auto here = std::source_location::current();
    // clang-format on
    auto found = source_line_of(reinterpret_cast<std::uintptr_t>(after_call) - 1);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->file.ends_with(here.file_name())) << found->file;
    EXPECT_EQ(found->line, here.line());
    EXPECT_GT(found->column, 0u);
    EXPECT_EQ(source_line_of(0), std::nullopt);
}

}  // namespace
}  // namespace ryn::runner
