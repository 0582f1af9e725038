// The fuzz targets leave the throw hook out (see CMakeLists.txt); without it
// no throw is recorded, so no throw site is ever known.
#include "runner/failure/throw_hook.hpp"

const void* ryn::runner::detail::throw_return_address(const void*, const void*) noexcept { return nullptr; }
