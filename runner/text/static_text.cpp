// The stream output of static_text.hpp's views.
#include "runner/text/static_text.hpp"

#include <ostream>

namespace ryn::runner {

std::ostream& operator<<(std::ostream& out, StaticText text) {
    return out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::ostream& operator<<(std::ostream& out, const OptionalText& text) {
    if (!text) return out << "nullopt";
    return out << *text;
}

}  // namespace ryn::runner
