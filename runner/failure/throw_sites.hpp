// Where the C++ exceptions of the calling thread were thrown.
//
// Every throw expression calls __cxa_throw. The executable defines it
// (throw_hook.cpp): it records the thrown object and the address of the call
// in a small per-thread ring of the last throws, then hands over to the C++
// library's own (or a sanitizer's). A failure report for an exception that
// escaped a test body then names the throw expression instead of the place
// that caught it.
//
// Recording costs two stores per throw; reading the position from the debug
// information (source_lines.hpp) happens only when a report asks for it.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>

#include "runner/failure/source_lines.hpp"

namespace ryn::runner {

// The position of the throw expression that threw the exception that
// `exception` holds, on this thread, when it is among the thread's last few
// throws and lies in the program's own code. Nothing for an exception thrown
// inside a shared library that calls the C++ library directly (the standard
// library's own std::out_of_range, for one), thrown on another thread and
// passed on (std::future), thrown inside a library header installed on the
// system (std::optional::value), or without debug information for the
// address.
std::optional<SourceLine> throw_site_of(const std::exception_ptr& exception);

}  // namespace ryn::runner
