// capability_takes_numbers_only: every capability text it accepts expands
// with numbers for all nine parameters without the terminfo library reading
// a number as a string. A text it wrongly accepts crashes (or trips the
// sanitizers) inside tiparm, the way a broken terminal description once
// crashed the report before any output.
//
// The input is the capability text, up to its first NUL (a terminfo string
// cannot hold one); its first byte also gives the value of the parameters.
#include <cstdint>
#include <string>

#include "runner/report/terminal.hpp"

// After our own header: term.h defines every capability name as a macro.
#include <term.h>

// The library keeps what it learnt of every text it expanded, which is
// nothing for a description's few capabilities but grows without bound over
// millions of fuzz inputs; this releases it. Not in the library's headers.
extern "C" void _nc_free_tparm(TERMINAL*);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string capability(reinterpret_cast<const char*>(data), size);
    const std::string text = capability.substr(0, capability.find('\0'));
    if (!ryn::runner::capability_takes_numbers_only(text)) return 0;
    const int number = size > 0 ? data[0] % 16 : 0;
    (void)tiparm(text.c_str(), number, number, number, number, number, number, number, number, number);
    static unsigned expanded = 0;
    if (++expanded % 4096 == 0) _nc_free_tparm(cur_term);
    return 0;
}
