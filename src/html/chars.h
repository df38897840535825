#pragma once

// Character tests shared by the scans of HTML, JavaScript, CSS and
// attribute values.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "text/ascii.h"

namespace html::chars {

// The ASCII tests have their home in src/text; the scans name them here.
using text::isAlpha;
using text::isDigit;
using text::isUpper;
using text::toLower;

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

// Eight bytes judged at once. A loop per byte mispredicts its last branch
// at the end of every name and value of a template; a word holds most of
// them whole, so the scan mostly decides once per name.
namespace word {

using Word = std::uint64_t;
inline constexpr Word kOnes = 0x0101010101010101;
inline constexpr Word kHighs = 0x8080808080808080;

inline Word load(const char* p) {
  Word w = 0;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The top bit of each byte of the result is set where w's byte is below n
// (n under 0x80). A borrow may also mark a byte above a true one in the
// word's value, but never misses one.
constexpr Word below(Word w, unsigned char n) { return (w - kOnes * n) & ~w & kHighs; }
constexpr Word equal(Word w, char ch) {
  return below(w ^ (kOnes * static_cast<unsigned char>(ch)), 1);
}

// The index in memory of the first byte marked in a non-zero result above.
inline std::size_t first(Word marks) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(marks)) / 8;
  } else {
    return static_cast<std::size_t>(std::countl_zero(marks)) / 8;
  }
}

}  // namespace word

// skipWhile for runs that are often several bytes long. marks(w) must mark
// every byte of w that keep refuses, and may mark others, which keep then
// lets through.
template <typename Marks, typename Keep>
inline std::size_t skipWords(std::string_view s, std::size_t i, Marks marks, Keep keep) {
  while (s.size() - i >= sizeof(word::Word)) {
    const word::Word m = marks(word::load(s.data() + i));
    if (m == 0) {
      i += sizeof(word::Word);
      continue;
    }
    // No byte before the first mark is refused, as none is missed.
    const std::size_t at = i + word::first(m);
    if (!keep(s[at])) {
      return at;
    }
    i = at + 1;
  }
  return skipWhile(s, i, keep);
}

}  // namespace html::chars
