#pragma once

#include <string>
#include <string_view>

namespace http {

// The value of one hexadecimal digit, or -1.
int hexValue(char c);
// s without the spaces and tabs (HTTP's optional white space) around it.
std::string_view trimSpace(std::string_view s);
// s with ASCII letters in lower case.
std::string lowerAscii(std::string_view s);
// s with the five HTML special characters (& < > " ') replaced by references,
// safe in HTML text and quoted attribute values.
std::string htmlEscape(std::string_view s);

}  // namespace http
