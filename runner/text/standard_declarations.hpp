// The standard library's types that the headers a suite includes name
// without needing their definitions: declared here, so that a suite's file
// compiles none of their headers unless it uses the types itself. A type
// declared here is complete wherever a suite uses it (it included the type's
// own header), and the templates that look at it are instantiated there.
//
// What this header brings as a whole: <iosfwd> (std::string, std::ostream
// and their kin, declared), <cstdint>, <source_location>, <type_traits> and
// <typeinfo>. With a standard library it does not know it includes the
// headers of the types instead.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <source_location>
#include <type_traits>
#include <typeinfo>

#if defined(__GLIBCXX__) || defined(_LIBCPP_VERSION)
#if defined(__GLIBCXX__)
namespace std {
_GLIBCXX_BEGIN_NAMESPACE_VERSION
#else
_LIBCPP_BEGIN_NAMESPACE_STD
#endif
template <class CharT, class Traits>
class basic_string_view;
template <class T>
class optional;
struct nullopt_t;
template <class T, class E>
class expected;
template <class T>
struct tuple_size;
struct random_access_iterator_tag;
#if defined(__GLIBCXX__)
_GLIBCXX_END_NAMESPACE_VERSION
}  // namespace std
#else
_LIBCPP_END_NAMESPACE_STD
#endif
#else
#include <expected>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>
#endif

namespace ryn::runner::detail {

// std::string_view, by its declaration.
using string_view_type = std::basic_string_view<char, std::char_traits<char>>;

}  // namespace ryn::runner::detail
