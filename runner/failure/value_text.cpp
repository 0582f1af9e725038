// The writers of value_text.hpp: a string stream, and the texts of the
// values whose type the header's dispatch has already told apart.
#include "runner/failure/value_text.hpp"

#include <ios>
#include <sstream>
#include <string>
#include <string_view>

#include "runner/failure/assertions.hpp"
#include "runner/failure/checks.hpp"
#include "runner/text/quote.hpp"

namespace ryn::runner::detail {

ValueWriter::ValueWriter() : out_(new std::ostringstream) { *out_ << std::boolalpha; }

ValueWriter::~ValueWriter() { delete out_; }

std::ostream& ValueWriter::stream() { return *out_; }

std::string ValueWriter::take() {
    std::string text = std::move(*out_).str();
    out_->str(std::string());
    return text;
}

void write(ValueWriter& out, bool value) { out.stream() << value; }
void write(ValueWriter& out, char value) { out.stream() << value; }
void write(ValueWriter& out, short value) { out.stream() << value; }
void write(ValueWriter& out, unsigned short value) { out.stream() << value; }
void write(ValueWriter& out, int value) { out.stream() << value; }
void write(ValueWriter& out, unsigned value) { out.stream() << value; }
void write(ValueWriter& out, long value) { out.stream() << value; }
void write(ValueWriter& out, unsigned long value) { out.stream() << value; }
void write(ValueWriter& out, long long value) { out.stream() << value; }
void write(ValueWriter& out, unsigned long long value) { out.stream() << value; }
void write(ValueWriter& out, float value) { out.stream() << value; }
void write(ValueWriter& out, double value) { out.stream() << value; }
void write(ValueWriter& out, long double value) { out.stream() << value; }
void write(ValueWriter& out, const void* value) { out.stream() << value; }
void write(ValueWriter& out, std::nullptr_t) { out.stream() << nullptr; }

void write_text(ValueWriter& out, StaticText text) { out.stream() << std::string_view(text); }

void write_quoted(ValueWriter& out, StaticText text) { out.stream() << quoted_text(text, QuoteStyle::Bytes); }

void write_c_text(ValueWriter& out, const char* text, bool nested) {
    if (text == nullptr) {
        write_text(out, "nullptr");
    } else if (nested) {
        write_quoted(out, StaticText::of_c_string(text));
    } else {
        write_text(out, StaticText::of_c_string(text));
    }
}

void write_type(ValueWriter& out, const std::type_info& type, std::size_t size) {
    out.stream() << '<' << type_name(type) << ": " << size << (size == 1 ? " byte>" : " bytes>");
}

void write_exact(ValueWriter& out, float value) { write_text(out, exact_number(value)); }
void write_exact(ValueWriter& out, double value) { write_text(out, exact_number(value)); }
void write_exact(ValueWriter& out, long double value) { write_text(out, exact_number(value)); }

std::string value_text(ValueRef ref) {
    ValueWriter out;
    ref.write(out, ref.object);
    return out.take();
}

}  // namespace ryn::runner::detail
