#include "runner/failure/source_lines.hpp"

#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ryn::runner {

namespace {

// Little-endian reads from a byte range. A read past the end yields 0 and
// marks the reader failed, so a damaged table ends the search instead of
// reading outside the section.
class Reader {
public:
    explicit Reader(std::span<const std::byte> bytes) : bytes_(bytes) {}

    bool ok() const { return !failed_; }
    bool at_end() const { return at_ >= bytes_.size(); }
    std::size_t at() const { return at_; }
    std::size_t size() const { return bytes_.size(); }
    void seek(std::size_t at) {
        if (at > bytes_.size()) fail();
        else
            at_ = at;
    }
    void skip(std::uint64_t count) {
        if (count > bytes_.size() - at_) fail();
        else
            at_ += static_cast<std::size_t>(count);
    }

    std::uint64_t unsigned_of_size(std::size_t size) {
        if (size > 8 || size > bytes_.size() - at_) {
            fail();
            return 0;
        }
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < size; ++i)
            value |= static_cast<std::uint64_t>(std::to_integer<std::uint8_t>(bytes_[at_ + i])) << (8 * i);
        at_ += size;
        return value;
    }
    std::uint8_t u8() { return static_cast<std::uint8_t>(unsigned_of_size(1)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(unsigned_of_size(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(unsigned_of_size(4)); }
    std::uint64_t u64() { return unsigned_of_size(8); }

    std::uint64_t uleb() {
        std::uint64_t value = 0;
        for (unsigned shift = 0;; shift += 7) {
            if (at_end()) {
                fail();
                return 0;
            }
            const auto byte = std::to_integer<std::uint8_t>(bytes_[at_++]);
            if (shift < 64) value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) return value;
        }
    }
    std::int64_t sleb() {
        std::uint64_t value = 0;
        unsigned shift = 0;
        std::uint8_t byte = 0;
        do {
            if (at_end()) {
                fail();
                return 0;
            }
            byte = std::to_integer<std::uint8_t>(bytes_[at_++]);
            if (shift < 64) value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            shift += 7;
        } while ((byte & 0x80) != 0);
        if (shift < 64 && (byte & 0x40) != 0) value |= ~std::uint64_t{0} << shift;
        return static_cast<std::int64_t>(value);
    }
    std::string_view c_string() {
        const char* start = reinterpret_cast<const char*>(bytes_.data()) + at_;
        const void* end = at_end() ? nullptr : std::memchr(start, 0, bytes_.size() - at_);
        if (end == nullptr) {
            fail();
            return {};
        }
        std::string_view text(start, static_cast<std::size_t>(static_cast<const char*>(end) - start));
        at_ += text.size() + 1;
        return text;
    }

private:
    void fail() {
        failed_ = true;
        at_ = bytes_.size();
    }

    std::span<const std::byte> bytes_;
    std::size_t at_ = 0;
    bool failed_ = false;
};

std::string_view string_at(std::span<const std::byte> section, std::uint64_t offset) {
    if (offset >= section.size()) return {};
    Reader reader(section);
    reader.seek(static_cast<std::size_t>(offset));
    return reader.c_string();
}

// Attribute forms that DWARF 5 line table headers use for their entries.
enum Form : std::uint64_t {
    form_block = 0x09,
    form_data1 = 0x0b,
    form_data2 = 0x05,
    form_data4 = 0x06,
    form_data8 = 0x07,
    form_data16 = 0x1e,
    form_string = 0x08,
    form_strp = 0x0e,
    form_udata = 0x0f,
    form_line_strp = 0x1f,
};
constexpr std::uint64_t content_path = 1;
constexpr std::uint64_t content_directory_index = 2;

struct Sections {
    std::span<const std::byte> line_str;
    std::span<const std::byte> str;
};

// One value of an entry; strings land in `text`, numbers in `number`. False
// for a form this reader does not know (the unit is then left alone).
bool read_form(Reader& reader, std::uint64_t form, bool dwarf64, const Sections& sections, std::string_view& text,
               std::uint64_t& number) {
    switch (form) {
    case form_string: text = reader.c_string(); return true;
    case form_line_strp: text = string_at(sections.line_str, dwarf64 ? reader.u64() : reader.u32()); return true;
    case form_strp: text = string_at(sections.str, dwarf64 ? reader.u64() : reader.u32()); return true;
    case form_udata: number = reader.uleb(); return true;
    case form_data1: number = reader.u8(); return true;
    case form_data2: number = reader.u16(); return true;
    case form_data4: number = reader.u32(); return true;
    case form_data8: number = reader.u64(); return true;
    case form_data16: reader.skip(16); return true;
    case form_block: reader.skip(reader.uleb()); return true;
    default: return false;
    }
}

std::string join(std::string_view directory, std::string_view name) {
    if (directory.empty()) return std::string(name);
    std::string path(directory);
    if (!path.ends_with('/')) path += '/';
    path += name;
    return path;
}

struct FileEntry {
    std::string_view name;
    std::uint64_t directory = 0;
};

struct UnitHeader {
    std::uint16_t version = 0;
    std::uint8_t address_size = 8;
    std::uint8_t minimum_instruction_length = 1;
    std::int8_t line_base = 0;
    std::uint8_t line_range = 1;
    std::uint8_t opcode_base = 1;
    std::vector<std::uint8_t> standard_opcode_lengths;
    std::vector<std::string_view> directories;
    std::vector<FileEntry> files;

    // The path of file register value `index`: 0-based from version 5 on,
    // 1-based before. Directory 0 is the compilation directory, which
    // versions before 5 do not state.
    std::string path_of(std::uint64_t index) const {
        if (version < 5) {
            if (index == 0) return {};
            --index;
        }
        if (index >= files.size()) return {};
        const FileEntry& file = files[static_cast<std::size_t>(index)];
        if (file.name.starts_with('/')) return std::string(file.name);
        std::string path;
        if (version >= 5) {
            if (file.directory < directories.size()) {
                // Directories other than 0 may be given relative to 0, the
                // compilation directory.
                const std::string_view directory = directories[static_cast<std::size_t>(file.directory)];
                if (file.directory > 0 && !directory.starts_with('/')) path = join(directories[0], directory);
                else
                    path = directory;
            }
        } else if (file.directory > 0 && file.directory <= directories.size()) {
            path = directories[static_cast<std::size_t>(file.directory - 1)];
        }
        return join(path, file.name);
    }
};

// Version 5 directory and file lists: a format (pairs of content and form),
// then the entries in it.
template <class Store>
bool read_entry_list(Reader& reader, bool dwarf64, const Sections& sections, Store&& store) {
    const std::uint8_t format_count = reader.u8();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> format;
    for (std::uint8_t i = 0; i < format_count && reader.ok(); ++i) {
        const std::uint64_t content = reader.uleb();
        format.emplace_back(content, reader.uleb());
    }
    const std::uint64_t count = reader.uleb();
    // Each entry takes at least one byte when the format has a field. An
    // empty format with entries, or more entries than bytes left, is a
    // damaged table, whose count would otherwise be followed one empty entry
    // at a time (up to 2^64 of them).
    if (count > 0 && (format.empty() || count > reader.size() - reader.at())) return false;
    for (std::uint64_t i = 0; i < count && reader.ok(); ++i) {
        FileEntry entry;
        for (auto [content, form] : format) {
            std::string_view text;
            std::uint64_t number = 0;
            if (!read_form(reader, form, dwarf64, sections, text, number)) return false;
            if (content == content_path) entry.name = text;
            if (content == content_directory_index) entry.directory = number;
        }
        store(entry);
    }
    return reader.ok();
}

bool read_header(Reader& reader, bool dwarf64, const Sections& sections, UnitHeader& header,
                 std::size_t& program_start) {
    header.version = reader.u16();
    if (header.version < 2 || header.version > 5) return false;
    if (header.version >= 5) {
        header.address_size = reader.u8();
        reader.u8();  // segment selector size
    }
    const std::uint64_t header_length = dwarf64 ? reader.u64() : reader.u32();
    if (!reader.ok() || header_length > reader.size() - reader.at()) return false;
    program_start = reader.at() + static_cast<std::size_t>(header_length);
    header.minimum_instruction_length = reader.u8();
    if (header.version >= 4) reader.u8();  // maximum operations per instruction
    reader.u8();                           // default is_stmt
    header.line_base = static_cast<std::int8_t>(reader.u8());
    header.line_range = reader.u8();
    header.opcode_base = reader.u8();
    if (header.line_range == 0 || header.opcode_base == 0) return false;
    for (int i = 1; i < header.opcode_base; ++i) header.standard_opcode_lengths.push_back(reader.u8());
    if (header.version >= 5) {
        if (!read_entry_list(reader, dwarf64, sections,
                             [&](const FileEntry& entry) { header.directories.push_back(entry.name); }))
            return false;
        return read_entry_list(reader, dwarf64, sections,
                               [&](const FileEntry& entry) { header.files.push_back(entry); });
    }
    while (reader.ok()) {
        std::string_view directory = reader.c_string();
        if (directory.empty()) break;
        header.directories.push_back(directory);
    }
    while (reader.ok()) {
        FileEntry entry{reader.c_string()};
        if (entry.name.empty()) break;
        entry.directory = reader.uleb();
        reader.uleb();  // modification time
        reader.uleb();  // length
        header.files.push_back(entry);
    }
    return reader.ok();
}

struct Row {
    std::uint64_t address = 0;
    std::uint64_t file = 1;
    std::int64_t line = 1;
    std::uint64_t column = 0;
};

// Moves `line` by `delta`, wrapping around as addresses do: a damaged table
// may ask for any advance, and a signed overflow would be undefined.
void advance_line(std::int64_t& line, std::int64_t delta) {
    line = static_cast<std::int64_t>(static_cast<std::uint64_t>(line) + static_cast<std::uint64_t>(delta));
}

// Runs one unit's line program; the row in force at `address`, if the unit
// covers it. Rows of a sequence come in ascending address order, and the row
// for an address holds up to the next row's address.
//
// A sequence that starts at address 0 describes code the linker dropped (an
// inline function that another unit also defined): the linker leaves its
// start at 0 rather than removing it. In a linked program or shared object no
// code lies at 0, where the ELF header is, so such a sequence matches nothing;
// read as it stands, it would claim the program's first kilobytes of code.
std::optional<Row> run_line_program(Reader& reader, const UnitHeader& header, std::uint64_t address,
                                    std::vector<FileEntry>& extra_files) {
    Row state;
    std::optional<Row> previous;
    bool dropped = false;
    auto emit = [&]() -> std::optional<Row> {
        if (dropped) return std::nullopt;
        std::optional<Row> found;
        if (previous && previous->address <= address && address < state.address) found = previous;
        previous = state;
        return found;
    };
    const std::uint64_t min_length = header.minimum_instruction_length;
    while (!reader.at_end() && reader.ok()) {
        const std::uint8_t opcode = reader.u8();
        if (opcode >= header.opcode_base) {
            const unsigned adjusted = opcode - header.opcode_base;
            state.address += (adjusted / header.line_range) * min_length;
            advance_line(state.line, header.line_base + static_cast<int>(adjusted % header.line_range));
            if (auto found = emit()) return found;
            continue;
        }
        switch (opcode) {
        case 0: {  // extended
            const std::uint64_t length = reader.uleb();
            const std::size_t start = reader.at();
            if (length == 0 || length > reader.size() - start) return std::nullopt;
            const std::uint8_t sub = reader.u8();
            if (sub == 1) {  // end of sequence
                if (auto found = emit()) return found;
                state = Row{};
                previous.reset();
                dropped = false;
            } else if (sub == 2) {  // set address
                state.address = reader.unsigned_of_size(static_cast<std::size_t>(length - 1));
                if (!previous && state.address == 0) dropped = true;
            } else if (sub == 3 && header.version < 5) {  // define file
                FileEntry entry{reader.c_string()};
                entry.directory = reader.uleb();
                extra_files.push_back(entry);
            }
            reader.seek(start + static_cast<std::size_t>(length));
            break;
        }
        case 1:  // copy
            if (auto found = emit()) return found;
            break;
        case 2: state.address += reader.uleb() * min_length; break;
        case 3: advance_line(state.line, reader.sleb()); break;
        case 4: state.file = reader.uleb(); break;
        case 5: state.column = reader.uleb(); break;
        case 8: state.address += ((255u - header.opcode_base) / header.line_range) * min_length; break;
        case 9: state.address += reader.u16(); break;
        case 6:   // negate is_stmt
        case 7:   // basic block
        case 10:  // prologue end
        case 11:  // epilogue begin
            break;
        default:  // set_isa, and opcodes this reader does not know: skip their operands
            for (std::uint8_t i = 0; i < header.standard_opcode_lengths[opcode - 1u]; ++i) reader.uleb();
            break;
        }
    }
    return std::nullopt;
}

// An object file mapped for reading, with its line table sections.
struct DebugLines {
    std::span<const std::byte> line;
    std::span<const std::byte> line_str;
    std::span<const std::byte> str;
};

std::optional<DebugLines> map_debug_lines(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    void* mapped = MAP_FAILED;
    if (::fstat(fd, &info) == 0 && info.st_size > 0)
        mapped = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) return std::nullopt;
    const std::span<const std::byte> file(static_cast<const std::byte*>(mapped),
                                          static_cast<std::size_t>(info.st_size));
    auto release = [&] {
        ::munmap(mapped, file.size());
        return std::nullopt;
    };

    Elf64_Ehdr elf;
    if (file.size() < sizeof elf) return release();
    std::memcpy(&elf, file.data(), sizeof elf);
    if (std::memcmp(elf.e_ident, ELFMAG, SELFMAG) != 0 || elf.e_ident[EI_CLASS] != ELFCLASS64 ||
        elf.e_ident[EI_DATA] != ELFDATA2LSB || elf.e_shentsize != sizeof(Elf64_Shdr) || elf.e_shoff == 0 ||
        elf.e_shoff > file.size() || elf.e_shnum > (file.size() - elf.e_shoff) / sizeof(Elf64_Shdr) ||
        elf.e_shstrndx >= elf.e_shnum)
        return release();
    auto section_header = [&](std::size_t index) {
        Elf64_Shdr header;
        std::memcpy(&header, file.data() + elf.e_shoff + index * sizeof header, sizeof header);
        return header;
    };
    auto contents = [&](const Elf64_Shdr& header) -> std::span<const std::byte> {
        if (header.sh_type == SHT_NOBITS || (header.sh_flags & SHF_COMPRESSED) != 0 || header.sh_offset > file.size() ||
            header.sh_size > file.size() - header.sh_offset)
            return {};
        return file.subspan(static_cast<std::size_t>(header.sh_offset), static_cast<std::size_t>(header.sh_size));
    };
    const std::span<const std::byte> names = contents(section_header(elf.e_shstrndx));
    DebugLines lines;
    for (std::size_t i = 0; i < elf.e_shnum; ++i) {
        const Elf64_Shdr header = section_header(i);
        const std::string_view name = string_at(names, header.sh_name);
        if (name == ".debug_line") lines.line = contents(header);
        if (name == ".debug_line_str") lines.line_str = contents(header);
        if (name == ".debug_str") lines.str = contents(header);
    }
    if (lines.line.empty()) return release();
    return lines;
}

// Mapped object files by path, kept for the life of the process (an object
// without a line table is remembered as such, so it is opened only once).
const std::optional<DebugLines>& debug_lines_of(const std::string& path) {
    static std::mutex lock;
    static auto* mapped = new std::map<std::string, std::optional<DebugLines>>();
    std::lock_guard guard(lock);
    auto found = mapped->find(path);
    if (found == mapped->end()) found = mapped->emplace(path, map_debug_lines(path)).first;
    return found->second;
}

struct LoadedObject {
    std::uintptr_t address;
    std::string path;
    std::uintptr_t bias = 0;
    bool found = false;
};

int find_object(dl_phdr_info* info, std::size_t, void* data) {
    auto* object = static_cast<LoadedObject*>(data);
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD) continue;
        const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        if (object->address >= start && object->address - start < segment.p_memsz) {
            // The main program comes with an empty name.
            object->path = info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' ? info->dlpi_name
                                                                                    : "/proc/self/exe";
            object->bias = info->dlpi_addr;
            object->found = true;
            return 1;
        }
    }
    return 0;
}

}  // namespace

std::optional<SourceLine> find_source_line(std::span<const std::byte> debug_line,
                                           std::span<const std::byte> debug_line_str,
                                           std::span<const std::byte> debug_str, std::uint64_t address) {
    const Sections sections{debug_line_str, debug_str};
    Reader units(debug_line);
    while (!units.at_end()) {
        std::uint64_t length = units.u32();
        const bool dwarf64 = length == 0xffffffff;
        if (dwarf64) length = units.u64();
        if (!units.ok() || (!dwarf64 && length >= 0xfffffff0) || length > units.size() - units.at())
            return std::nullopt;
        const std::size_t start = units.at();
        units.skip(length);

        Reader unit(debug_line.subspan(start, static_cast<std::size_t>(length)));
        UnitHeader header;
        std::size_t program_start = 0;
        if (!read_header(unit, dwarf64, sections, header, program_start)) continue;
        unit.seek(program_start);
        std::vector<FileEntry> extra_files;
        std::optional<Row> row = run_line_program(unit, header, address, extra_files);
        if (!row) continue;
        header.files.insert(header.files.end(), extra_files.begin(), extra_files.end());
        std::string file = header.path_of(row->file);
        if (file.empty() || row->line <= 0 || row->line > 0xffffffff || row->column > 0xffffffff) return std::nullopt;
        return SourceLine{std::move(file), static_cast<std::uint32_t>(row->line),
                          static_cast<std::uint32_t>(row->column)};
    }
    return std::nullopt;
}

std::optional<SourceLine> source_line_of(std::uintptr_t address) {
    LoadedObject object{address, {}};
    dl_iterate_phdr(find_object, &object);
    if (!object.found) return std::nullopt;
    const std::optional<DebugLines>& lines = debug_lines_of(object.path);
    if (!lines) return std::nullopt;
    return find_source_line(lines->line, lines->line_str, lines->str, address - object.bias);
}

}  // namespace ryn::runner
