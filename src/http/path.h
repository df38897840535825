#pragma once

#include <string>
#include <string_view>

#include "text/percent.h"

namespace http {

// Lexically cleans a slash path: runs of slashes become one, "." segments go,
// ".." removes the segment before it and stops at the root. The result starts
// with "/" and ends with "/" exactly when the input did (the root aside), so
// "/a/b/" stays "/a/b/" while "/a/b/.." becomes "/a".
std::string cleanPath(std::string_view path);

// Percent-decodes s; nullopt when an escape is malformed.
using text::percentDecode;
// Percent-encodes s for use as a URL path (keeps "/" and unreserved chars).
std::string escapePath(std::string_view s);

}  // namespace http
