#pragma once

#include <string>
#include <string_view>

namespace http {

// HTTP's optional white space: a space or a tab.
constexpr bool isOws(char c) { return c == ' ' || c == '\t'; }
// s without the optional white space around it.
std::string_view trimSpace(std::string_view s);

// s with ASCII letters in lower case.
std::string lowerAscii(std::string_view s);
// s with the five HTML special characters (& < > " ') replaced by references,
// safe in HTML text and quoted attribute values.
std::string htmlEscape(std::string_view s);

}  // namespace http
