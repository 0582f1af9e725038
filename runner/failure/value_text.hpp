// How failure messages show values (the rules are message_form's, in
// assertions.hpp). The choice of rule is made by one small template per
// type; the writing itself is done out of line, into an output stream that
// this header only declares, so that a suite that includes the assertion
// forms compiles neither <ostream> nor <sstream>, and the text of a value is
// built only when a check fails.
//
// A value shown by its `operator<<` is written to a std::ostream. Where the
// suite's file has the stream's definition (it includes <ostream>,
// <iostream>, <sstream> and the like), every `operator<<` that takes the
// value counts, as a plain `out << value` would find it. Where it has only
// the declaration, the operators that count are the ones a
// `std::ostream&` binds to without being deduced: a function written for
// `std::ostream&` (a free function or a hidden friend, the usual way), not
// a template over the stream's character type, which is how the standard
// library writes its own (std::shared_ptr, std::bitset, std::error_code):
// those need the stream's definition, so include <ostream> to have them.
// The same holds for the standard types this header tells apart
// (std::string_view, std::optional, tuples): it only declares them, and a
// value of such a type comes with its definition.
// Which of the two applies is decided where a check names the value's type
// and is part of the writer's template arguments (`Stream`), so that two
// files that decide differently never share one writer.
#pragma once

#include "runner/text/standard_declarations.hpp"
#include "runner/text/static_text.hpp"

namespace ryn::runner::detail {

// The text of a message as it is built: an output stream that shows bool
// as true/false ("left: true" reads better than "left: 1" in a failed
// comparison of flags).
class ValueWriter {
public:
    ValueWriter();
    ~ValueWriter();
    ValueWriter(const ValueWriter&) = delete;
    ValueWriter& operator=(const ValueWriter&) = delete;

    std::ostream& stream();
    // The text written so far; the writer is empty afterwards.
    std::string take();

private:
    std::ostringstream* out_;
};

// Each writes what `stream() << value` writes.
void write(ValueWriter& out, bool value);
void write(ValueWriter& out, char value);
void write(ValueWriter& out, short value);
void write(ValueWriter& out, unsigned short value);
void write(ValueWriter& out, int value);
void write(ValueWriter& out, unsigned value);
void write(ValueWriter& out, long value);
void write(ValueWriter& out, unsigned long value);
void write(ValueWriter& out, long long value);
void write(ValueWriter& out, unsigned long long value);
void write(ValueWriter& out, float value);
void write(ValueWriter& out, double value);
void write(ValueWriter& out, long double value);
void write(ValueWriter& out, const void* value);
void write(ValueWriter& out, std::nullptr_t);
void write_text(ValueWriter& out, StaticText text);
// Between double quotation marks, escaped as bytes (QuoteStyle::Bytes).
void write_quoted(ValueWriter& out, StaticText text);
// "nullptr" for a null pointer; else quoted inside a range, tuple or
// optional (`nested`), the text itself outside.
void write_c_text(ValueWriter& out, const char* text, bool nested);
// "<geometry::Point: 8 bytes>"
void write_type(ValueWriter& out, const std::type_info& type, std::size_t size);
// The shortest decimal text that reads back as `value` (exact_number).
void write_exact(ValueWriter& out, float value);
void write_exact(ValueWriter& out, double value);
void write_exact(ValueWriter& out, long double value);

template <class T, class U>
struct dependent {
    using type = U;
};

// The stream's definition is there (see the top of this file). Asked at
// the point where a check's template is instantiated, the end of the file.
template <class T>
concept stream_defined = requires {
    sizeof(typename dependent<T, std::ostream>::type);
};

// Binds to `std::ostream&` but is no stream: only an `operator<<` written
// for `std::ostream&` itself accepts it.
struct StreamProbe {
    operator std::ostream&() const;
};

template <class T, bool Stream>
concept streamable = (Stream && requires(std::ostream & out, const T& value) { out << value; }) ||
                     (!Stream && requires(StreamProbe out, const T& value) { out << value; });

template <class T, class U>
concept same = __is_same(T, U);

// A char pointer or array, of any constness.
template <class T>
concept char_text = (std::is_pointer_v<T> ||
                     std::is_array_v<T>)&&same<std::remove_cv_t<std::remove_pointer_t<std::decay_t<T>>>, char>;

// std::string_view's definition is there (a type that converts to it
// comes with it).
template <class T>
concept view_defined = requires {
    sizeof(typename dependent<T, string_view_type>::type);
};

// Anything that converts to std::string_view.
template <class T>
concept text_like = char_text<T> ||
    (view_defined<T>&& std::is_convertible_v<const T&, typename dependent<T, string_view_type>::type>);

// std::string and std::string_view, whose `operator<<` writes the text.
template <class T>
concept standard_text = same<T, std::string> || same<T, string_view_type>;

// The text of a text_like value.
template <class T>
StaticText text_of(const T& value) {
    if constexpr (char_text<T>) {
        return StaticText::of_c_string(value);
    } else {
        return StaticText(static_cast<typename dependent<T, string_view_type>::type>(value));
    }
}

// What a range-based for loop walks through.
template <class T>
concept iterable = requires(const T& value) {
    value.begin();
    value.end();
}
|| requires(const T& value) {
    begin(value);
    end(value);
};

template <class T>
concept tuple_like = requires {
    std::tuple_size<T>::value;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Character types whose `operator<<` is deleted. (The 128-bit integers,
// which have none, are no arithmetic types in standard C++ and fall through
// to the last rule.)
template <class T>
concept unwritable_number = same<T, wchar_t> || same<T, char8_t> || same<T, char16_t> || same<T, char32_t>;

template <bool Stream, class T>
void write_value(ValueWriter& out, const T& value, bool nested);

// The elements of a tuple from the `I`th on, each found by `get` as a
// structured binding finds it (argument-dependent lookup).
template <bool Stream, std::size_t I, std::size_t N, class Tuple>
void write_elements(ValueWriter& out, const Tuple& value) {
    if constexpr (I < N) {
        if constexpr (I != 0) write_text(out, ", ");
        write_value<Stream>(out, get<I>(value), true);
        write_elements<Stream, I + 1, N>(out, value);
    }
}

// An enumeration without an `operator<<` of its own: a scoped one by its
// number; an unscoped one as a stream shows it, a character for a
// character type underneath, else its promoted number (g++ takes that for
// bool underneath too).
template <class T>
void write_enumeration(ValueWriter& out, const T& value) {
    using U = std::underlying_type_t<T>;
    if constexpr (!std::is_convertible_v<T, U>) {
        write(out, +static_cast<U>(value));
    } else if constexpr (same<U, char> || same<U, signed char> || same<U, unsigned char>) {
        write(out, static_cast<char>(value));
    } else {
        write(out, +value);
    }
}

// One value by the rules of message_form, in their order.
template <bool Stream, class T>
void write_value(ValueWriter& out, const T& value, bool nested) {
    if constexpr (same<T, signed char> || same<T, unsigned char>) {
        write(out, static_cast<int>(value));
    } else if constexpr (std::is_pointer_v<T> && text_like<T>) {
        write_c_text(out, value, nested);
    } else if constexpr (text_like<T> && !std::is_pointer_v<T>) {
        if (nested) {
            write_quoted(out, text_of(value));
        } else if constexpr (standard_text<T> || std::is_array_v<T> || !streamable<T, Stream>) {
            write_text(out, text_of(value));
        } else {
            out.stream() << value;
        }
    } else if constexpr (unwritable_number<T>) {
        write_type(out, typeid(T), sizeof(T));
    } else if constexpr (std::is_arithmetic_v<T> || same<T, std::nullptr_t>) {
        write(out, value);
    } else if constexpr (std::is_pointer_v<T> || std::is_array_v<T>) {
        using Pointee = std::remove_cv_t<std::remove_pointer_t<std::decay_t<T>>>;
        const std::decay_t<T> pointer = value;
        if constexpr (same<Pointee, signed char> || same<Pointee, unsigned char>) {
            // A stream writes these as the texts they point to.
            write_c_text(out, reinterpret_cast<const char*>(pointer), nested);
        } else if constexpr (unwritable_number<Pointee>) {
            write_type(out, typeid(T), sizeof(T));
        } else if constexpr (std::is_function_v<Pointee>) {
            write(out, pointer != nullptr);
        } else {
            write(out, const_cast<const void*>(static_cast<const volatile void*>(pointer)));
        }
    } else if constexpr (std::is_member_pointer_v<T>) {
        write(out, value != nullptr);
    } else if constexpr (streamable<T, Stream>) {
        out.stream() << value;
    } else if constexpr (std::is_enum_v<T>) {
        write_enumeration(out, value);
    } else if constexpr (is_optional<T>::value) {
        if (value.has_value()) {
            write_text(out, "optional(");
            write_value<Stream>(out, *value, true);
            write_text(out, ")");
        } else {
            write_text(out, "nullopt");
        }
    } else if constexpr (iterable<T>) {
        write_text(out, "[");
        bool first = true;
        for (const auto& element : value) {
            if (!first) write_text(out, ", ");
            first = false;
            write_value<Stream>(out, element, true);
        }
        write_text(out, "]");
    } else if constexpr (tuple_like<T>) {
        write_text(out, "(");
        write_elements<Stream, 0, std::tuple_size<T>::value>(out, value);
        write_text(out, ")");
    } else {
        write_type(out, typeid(T), sizeof(T));
    }
}

// A char pointer or array: compared by its text in the equality forms.
template <class T>
concept c_string = std::is_pointer_v<std::decay_t<T>> &&
                   same < std::remove_cv_t<std::remove_pointer_t<std::decay_t<T>>>,
char > ;

// A value to show, with the writer of its type: what the failure paths of
// the check forms take, so that each check site passes two pointers and the
// writing is compiled once per type.
struct ValueRef {
    const void* object;
    void (*write)(ValueWriter& out, const void* object);
};

// As a message argument: by message_form.
template <class T, bool Stream>
void write_message_value(ValueWriter& out, const void* object) {
    write_value<Stream>(out, *static_cast<const T*>(object), false);
}

// As a compared value: a C string quoted (or "nullptr"), so that two texts
// that differ in their spaces are told apart; anything else by message_form.
template <class T, bool Stream>
void write_compared(ValueWriter& out, const void* object) {
    if constexpr (c_string<T>) {
        const char* text = *static_cast<const T*>(object);
        if (text == nullptr) {
            write_text(out, "nullptr");
        } else {
            write_quoted(out, StaticText::of_c_string(text));
        }
    } else {
        write_value<Stream>(out, *static_cast<const T*>(object), false);
    }
}

// As an operand of the check forms: floating point exactly, everything
// else as a compared value.
template <class T, bool Stream>
void write_shown(ValueWriter& out, const void* object) {
    if constexpr (std::is_floating_point_v<T>) {
        write_exact(out, *static_cast<const T*>(object));
    } else {
        write_compared<T, Stream>(out, object);
    }
}

template <class T, bool Stream = stream_defined<T>>
ValueRef message_ref(const T& value) {
    return {__builtin_addressof(value), &write_message_value<T, Stream>};
}

// The text that the value of `ref` gives.
std::string value_text(ValueRef ref);

}  // namespace ryn::runner::detail
