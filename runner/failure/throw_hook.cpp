// The throw hook: the executable's own __cxa_throw, which every throw
// expression of the program calls. It records where the throw came from (see
// throw_sites.hpp) and forwards to the next definition in the lookup order:
// the C++ library's, or a sanitizer's, which in turn forwards to the C++
// library's. The C++ library's own throws (std::vector::at and the like) reach
// it too, because the executable exports the definition and the library calls
// __cxa_throw through its procedure linkage table; their records name no
// source, and they keep the records of freed exceptions from being taken for
// theirs. Kept in a file of its own so that builds which link a sanitizer
// runtime statically (the fuzz targets) can leave it out, as they leave out
// the thread-start hook.
//
// Its parameters are spelled as the compiler declares the function itself for
// every throw expression (the thrown type's std::type_info as a plain
// pointer), which is why nothing here includes <cxxabi.h>.
#include <cstddef>

#include "runner/capture/capture_stdio.hpp"
#include "runner/failure/throw_hook.hpp"

namespace {

struct ThrowRecord {
    const void* object;
    const void* type;
    const void* return_address;
};

// Enough for a throw from inside a catch block or a destructor that runs
// while an earlier exception unwinds. Plain data, so no thread-local
// constructor runs and the hook can record on any thread at any time.
constexpr std::size_t kept_throws = 8;
constinit thread_local ThrowRecord throws_[kept_throws] = {};
constinit thread_local std::size_t next_throw_ = 0;

using ThrowFn = void (*)(void*, void*, void (*)(void*));

ThrowFn next_cxa_throw() {
    static const auto next = reinterpret_cast<ThrowFn>(ryn::runner::detail::next_definition("__cxa_throw"));
    return next;
}

}  // namespace

const void* ryn::runner::detail::throw_return_address(const void* object, const void* type) noexcept {
    // Newest first: a record of an older exception that lived at the same
    // address is shadowed by the newer one.
    for (std::size_t back = 1; back <= kept_throws && back <= next_throw_; ++back) {
        const ThrowRecord& record = throws_[(next_throw_ - back) % kept_throws];
        if (record.object == object) return record.type == type ? record.return_address : nullptr;
    }
    return nullptr;
}

extern "C" [[noreturn]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
    throws_[next_throw_ % kept_throws] = {object, type, __builtin_return_address(0)};
    ++next_throw_;
    next_cxa_throw()(object, type, destroy);
    __builtin_unreachable();
}
