// internal: not for suites to include.
//
// What the throw hook (throw_hook.cpp, the executable's own __cxa_throw)
// remembers of the calling thread's last throws, for throw_sites.cpp. The
// fuzz build, which leaves the hook out, defines the same function to say
// that nothing was recorded (fuzz/no_throw_hook.cpp).
#pragma once

namespace ryn::runner::detail {

// The address that the __cxa_throw call which threw `object` (of `type`, a
// std::type_info) on this thread would have returned to, when that throw is
// among the thread's last few; null otherwise. Defined next to the hook,
// which keeps the records: linking this function links the hook. (A program
// linked against a sanitizer runtime, or any shared library that defines
// __cxa_throw ahead of this library, would otherwise never pull the hook in,
// since nothing is missing a definition of __cxa_throw by the time this
// library is searched.)
const void* throw_return_address(const void* object, const void* type) noexcept;

}  // namespace ryn::runner::detail
