#pragma once

#include <string>
#include <string_view>

namespace http {

// Content type for a file extension such as ".css" from the built-in table
// (exact, then lower case), then the host's /etc/mime.types; "" when unknown.
std::string contentTypeForExtension(std::string_view extension);

}  // namespace http
