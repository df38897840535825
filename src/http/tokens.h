#pragma once

#include <string_view>

// The token and list grammar of header values (RFC 9110 section 5.6).

namespace http {

// HTTP's optional white space: a space or a tab.
constexpr bool isOws(char c) { return c == ' ' || c == '\t'; }
// s without the optional white space around it.
std::string_view trimSpace(std::string_view s);

// A tchar of RFC 9110: a visible ASCII character other than the delimiters
// "(),/:;<=>?@[\]{} and the double quote.
bool isTokenChar(char c);
// A token: one or more tchars (a header name, a media type's parts).
bool isToken(std::string_view s);

// Walks the elements of a comma-separated header list (RFC 9110 5.6.1),
// each trimmed of optional white space; empty elements are skipped. A comma
// inside a double-quoted part (an entity tag, a parameter's value) does not
// split it; a quote left open runs to the end of the list.
//   for (ListElements list(value); list.next(element);) ...
class ListElements {
 public:
  explicit ListElements(std::string_view list) : rest_(list) {}
  bool next(std::string_view& element);

 private:
  std::string_view rest_;
};

// Whether a comma-separated header value holds token as one of its
// elements, compared without regard to case.
bool listHasToken(std::string_view list, std::string_view token);

}  // namespace http
