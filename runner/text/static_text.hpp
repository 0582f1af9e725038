// A view of text that lives as long as the process (a literal, a name that
// the compiler wrote, a text kept for good): what descriptors and the
// headers a suite includes pass around in place of std::string_view, whose
// header they do not need. It converts to and from std::string_view where
// that header is there.
#pragma once

#include "runner/text/standard_declarations.hpp"

namespace ryn::runner {

class StaticText {
public:
    constexpr StaticText() = default;
    constexpr StaticText(const char* data, std::size_t size) : data_(data), size_(size) {}
    // A literal (or any char array): its text up to the first zero, as
    // std::string_view reads it.
    template <std::size_t N>
    constexpr StaticText(const char (&literal)[N]) : data_(literal) {  // NOLINT: a literal is one
        while (size_ + 1 < N && literal[size_] != '\0') ++size_;
    }
    // A std::string_view or std::string (the view does not keep the text).
    template <class Text>
    requires(__is_same(Text, detail::string_view_type) ||
             __is_same(Text, std::string)) constexpr StaticText(const Text& text)
        : data_(text.data()), size_(text.size()) {}  // NOLINT: the same text

    // A zero-terminated text, its zero left out.
    static constexpr StaticText of_c_string(const char* text) { return {text, __builtin_strlen(text)}; }

    constexpr const char* data() const { return data_; }
    constexpr std::size_t size() const { return size_; }
    constexpr bool empty() const { return size_ == 0; }
    constexpr const char* begin() const { return data_; }
    constexpr const char* end() const { return data_ + size_; }
    constexpr char operator[](std::size_t at) const { return data_[at]; }

    // As a std::string_view, where a file has its definition.
    template <class View>
    requires(__is_same(View, detail::string_view_type)) constexpr operator View() const {  // NOLINT: the same text
        return View(data_, size_);
    }

    // The same bytes.
    friend constexpr bool same_text(StaticText a, StaticText b) {
        if (a.size_ != b.size_) return false;
        for (std::size_t i = 0; i < a.size_; ++i)
            if (a.data_[i] != b.data_[i]) return false;
        return true;
    }
    // Below zero, zero or above, in byte order as std::string_view orders.
    friend constexpr int compare_text(StaticText a, StaticText b) {
        const std::size_t common = a.size_ < b.size_ ? a.size_ : b.size_;
        for (std::size_t i = 0; i < common; ++i) {
            const auto x = static_cast<unsigned char>(a.data_[i]);
            const auto y = static_cast<unsigned char>(b.data_[i]);
            if (x != y) return x < y ? -1 : 1;
        }
        return a.size_ < b.size_ ? -1 : (a.size_ > b.size_ ? 1 : 0);
    }

    // Compared by their bytes, with each other, with literals and
    // std::string, and with std::string_view (as exact a match as the
    // view's own operators, so that neither is ambiguous).
    friend constexpr bool operator==(StaticText a, StaticText b) { return same_text(a, b); }
    friend constexpr int operator<=>(StaticText a, StaticText b) { return compare_text(a, b); }
    template <class View>
    requires(__is_same(View, detail::string_view_type)) friend constexpr bool operator==(StaticText a, const View& b) {
        return same_text(a, StaticText(b));
    }
    template <class View>
    requires(__is_same(View, detail::string_view_type)) friend constexpr int operator<=>(StaticText a, const View& b) {
        return compare_text(a, StaticText(b));
    }

    // Writes the bytes (static_text.cpp).
    friend std::ostream& operator<<(std::ostream& out, StaticText text);

private:
    const char* data_ = "";
    std::size_t size_ = 0;
};

// A StaticText or none, as std::optional<std::string_view> would hold it.
class OptionalText {
public:
    constexpr OptionalText() = default;
    constexpr OptionalText(StaticText text) : text_(text), present_(true) {}  // NOLINT: some text
    template <std::size_t N>
    constexpr OptionalText(const char (&literal)[N]) : text_(literal), present_(true) {}  // NOLINT: some text
    template <class Text>
    requires(__is_same(Text, detail::string_view_type) ||
             __is_same(Text, std::string)) constexpr OptionalText(const Text& text)
        : text_(text), present_(true) {}  // NOLINT: some text
    // From std::nullopt or a std::optional<std::string_view>, where a file has
    // their definitions.
    template <class None>
    requires(__is_same(None, std::nullopt_t)) constexpr OptionalText(const None&) {}  // NOLINT: no text
    template <class Optional>
    requires requires(const Optional& optional) { optional.has_value(); }
    constexpr OptionalText(const Optional& optional)  // NOLINT: the same text
        : text_(optional.has_value() ? StaticText(*optional) : StaticText()), present_(optional.has_value()) {}

    constexpr bool has_value() const { return present_; }
    constexpr explicit operator bool() const { return present_; }
    constexpr const StaticText& operator*() const { return text_; }
    constexpr const StaticText* operator->() const { return &text_; }
    constexpr StaticText value_or(StaticText otherwise) const { return present_ ? text_ : otherwise; }

    friend constexpr bool operator==(const OptionalText& a, const OptionalText& b) {
        return a.present_ == b.present_ && (!a.present_ || same_text(a.text_, b.text_));
    }
    // Not with a std::optional, whose own operator would compare the
    // OptionalText as a value: convert one to the other's type first.
    template <class Optional>
    requires(!__is_same(Optional, OptionalText) &&
             requires(const Optional& optional) { optional.has_value(); }) friend bool
    operator==(const OptionalText&, const Optional&) = delete;
    // "nullopt" or the text, as a test's message shows it (static_text.cpp).
    friend std::ostream& operator<<(std::ostream& out, const OptionalText& text);

private:
    StaticText text_{};
    bool present_ = false;
};

}  // namespace ryn::runner
