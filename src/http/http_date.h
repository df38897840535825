#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// The IMF-fixdate of t, e.g. "Sun, 06 Nov 1994 08:49:37 GMT"; "" when t has
// no such date (its year does not fit the four digits the grammar allows).
std::string httpDate(std::time_t t);

// Any of the three forms of HTTP-date (IMF-fixdate, RFC 850, asctime), all
// read as UTC; nullopt for anything else, out-of-range fields included.
std::optional<std::time_t> parseHttpDate(std::string_view s);

// Appends the current time as an HTTP date, for the Date header.
void appendHttpDate(std::string& out);

}  // namespace http
