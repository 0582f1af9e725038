#include "runner/failure/throw_sites.hpp"

#include <cstring>
#include <source_location>
#include <string>
#include <string_view>

#include "runner/failure/throw_hook.hpp"

namespace ryn::runner {

namespace {

// Library headers installed on the system: a throw there is the library's
// (std::optional::value, std::get of a variant), not a place in the code
// under test, which is what a report wants to name.
bool in_system_header(std::string_view file) {
    for (std::string_view prefix : {"/usr/include/", "/usr/lib/", "/usr/local/include/"})
        if (file.starts_with(prefix)) return true;
    return false;
}

// The directory prefix that this build drops from the source paths it
// compiles into positions (the build passes -fmacro-prefix-map, so assertion
// failures and test positions read "tests/x.cpp"), while debug information
// keeps full paths. Read off this very function: its path as compiled in
// against its path in the line table. Empty when the two do not differ that
// way.
[[gnu::noinline]] const std::string& dropped_source_prefix() {
    static const std::string prefix = [] {
        const std::string_view compiled = std::source_location::current().file_name();
        const auto recorded = source_line_of(reinterpret_cast<std::uintptr_t>(&dropped_source_prefix));
        if (!recorded || compiled.starts_with('/') || recorded->file.size() <= compiled.size() ||
            !std::string_view(recorded->file).ends_with(compiled))
            return std::string();
        return recorded->file.substr(0, recorded->file.size() - compiled.size());
    }();
    return prefix;
}

}  // namespace

std::optional<SourceLine> throw_site_of(const std::exception_ptr& exception) {
    if (!exception) return std::nullopt;
    // An exception_ptr holds exactly the address of the thrown object, in the
    // C++ libraries of both GCC and Clang; it has no accessor for it. The
    // type guards against a record of an earlier exception that lived at the
    // same address, should a throw ever bypass the hook.
    static_assert(sizeof(std::exception_ptr) == sizeof(void*));
    const void* object = nullptr;
    std::memcpy(&object, static_cast<const void*>(&exception), sizeof object);
    const void* return_address = detail::throw_return_address(object, exception.__cxa_exception_type());
    if (return_address == nullptr) return std::nullopt;
    // The return address lies just after the call; the call itself is the
    // byte before it.
    auto site = source_line_of(reinterpret_cast<std::uintptr_t>(return_address) - 1);
    if (!site || site->column == 0 || in_system_header(site->file)) return std::nullopt;
    // Written as this build writes every other position.
    const std::string& prefix = dropped_source_prefix();
    if (!prefix.empty() && site->file.starts_with(prefix)) site->file.erase(0, prefix.size());
    return site;
}

}  // namespace ryn::runner
