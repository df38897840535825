#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

// ASCII character tests and conversions. Protocol text (header names, URL
// schemes, dates) is ASCII whatever the locale, so none of this asks the C
// library, whose answers depend on it.

namespace text {

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool isLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool isAlpha(char c) { return isUpper(c) || isLower(c); }
constexpr bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }
constexpr char toLower(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// s with its ASCII letters in lower case; other bytes stay as they are.
std::string lowerAscii(std::string_view s);

// Whether a and b are the same but for the case of ASCII letters.
constexpr bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (toLower(a[i]) != toLower(b[i])) {
      return false;
    }
  }
  return true;
}

// Whether s begins with prefix, ASCII letters compared without case.
constexpr bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

// Whether s is one or more digits.
constexpr bool isDigits(std::string_view s) {
  if (s.empty()) {
    return false;
  }
  for (char c : s) {
    if (!isDigit(c)) {
      return false;
    }
  }
  return true;
}

// The value of s when it is one or more digits, else nullopt. A value past
// the largest std::int64_t is that largest value: a number that large is
// past any limit it is compared with, and no digit string can overflow.
constexpr std::optional<std::int64_t> parseDigits(std::string_view s) {
  if (!isDigits(s)) {
    return std::nullopt;
  }
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t v = 0;
  for (char c : s) {
    const int d = c - '0';
    v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
  }
  return v;
}

}  // namespace text
