// internal: not for suites to include.
//
// What the runner's own sources read of the check forms' outcomes: the
// exception that an expression under THROWS / NO_THROW threw, which the
// forms themselves only hold a pointer to.
#pragma once

#include <optional>
#include <string>

#include "runner/failure/checks.hpp"

namespace ryn::runner::detail {

struct Thrown {
    std::string type;                 // the exception's type
    std::optional<std::string> what;  // its what(), for a std::exception
};

}  // namespace ryn::runner::detail
