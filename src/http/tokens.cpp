/*
 * Checks tokens against a table built at compile time and walks comma-separated header values. The
 * walker hands out trimmed views into the caller's buffer, which must outlive them, and the token
 * search stops at its first match.
 */
#include "http/tokens.h"

#include <array>

#include "text/ascii.h"

namespace http {

namespace {

constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  constexpr std::string_view kDelimiters = "\"(),/:;<=>?@[\\]{}";
  // Controls, space, DEL and bytes from 0x80 up stay false.
  for (int c = 0x21; c < 0x7f; ++c) {
    t[static_cast<std::size_t>(c)] =
        kDelimiters.find(static_cast<char>(c)) == std::string_view::npos;
  }
  return t;
}();

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isOws(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && isOws(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

// Plain char may be signed; the cast keeps the index within 0 to 255.
bool isTokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

bool isToken(std::string_view s) {
  if (s.empty()) {
    return false;
  }
  for (char c : s) {
    if (!isTokenChar(c)) {
      return false;
    }
  }
  return true;
}

bool ListElements::next(std::string_view& element) {
  while (!rest_.empty()) {
    std::size_t end = 0;
    bool quoted = false;
    // For a="x,y", b the first element ends at the second comma.
    while (end < rest_.size() && (quoted || rest_[end] != ',')) {
      if (rest_[end] == '"') {
        quoted = !quoted;
      }
      ++end;
    }
    element = trimSpace(rest_.substr(0, end));
    // Drops the comma too, unless the element ran to the end of the list.
    rest_.remove_prefix(end < rest_.size() ? end + 1 : end);
    if (!element.empty()) {
      return true;
    }
  }
  return false;
}

bool listHasToken(std::string_view list, std::string_view token) {
  std::string_view element;
  for (ListElements elements(list); elements.next(element);) {
    if (text::equalsIgnoreCase(element, token)) {
      return true;
    }
  }
  return false;
}

}  // namespace http
