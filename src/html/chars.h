#pragma once

// Character tests shared by the scans of HTML, JavaScript, CSS and
// attribute values.

#include <array>
#include <cstdint>
#include <string_view>

namespace html::chars {

constexpr bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
inline char lower(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// The classes of characters the scan asks about at nearly every character,
// looked up in one table rather than worked out by comparisons.
enum CharClass : std::uint8_t {
  kHtmlSpace = 1,    // space, tab, newline, form feed, carriage return
  kTagNameEnd = 2,   // a space, '/' or '>'
  kAttrNameEnd = 4,  // the same or '='
  kJsWord = 8,       // a letter, digit, '_', '$' or any byte of a non-ASCII character
  kJsSpace = 16,     // an HTML space or a vertical tab
};

constexpr std::array<std::uint8_t, 256> kCharClasses = [] {
  std::array<std::uint8_t, 256> t{};
  for (unsigned char ch : {' ', '\t', '\n', '\f', '\r'}) {
    t[ch] |= kHtmlSpace | kTagNameEnd | kAttrNameEnd | kJsSpace;
  }
  t['\v'] |= kJsSpace;
  t['/'] |= kTagNameEnd | kAttrNameEnd;
  t['>'] |= kTagNameEnd | kAttrNameEnd;
  t['='] |= kAttrNameEnd;
  for (int ch = 0; ch < 256; ++ch) {
    if (isAlpha(static_cast<char>(ch)) || isDigit(static_cast<char>(ch)) || ch == '_' ||
        ch == '$' || ch >= 0x80) {
      t[static_cast<std::size_t>(ch)] |= kJsWord;
    }
  }
  return t;
}();

inline bool hasClass(char c, CharClass k) {
  return (kCharClasses[static_cast<unsigned char>(c)] & k) != 0;
}
inline bool isSpace(char c) { return hasClass(c, kHtmlSpace); }

// The first index from i whose character keep refuses, or s.size().
template <typename Keep>
inline std::size_t skipWhile(std::string_view s, std::size_t i, Keep keep) {
  while (i < s.size() && keep(s[i])) {
    ++i;
  }
  return i;
}

}  // namespace html::chars
