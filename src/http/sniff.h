#pragma once

#include <string>
#include <string_view>

namespace http {

constexpr std::size_t kSniffLength = 512;  // bytes the sniffing rules look at

// Content type of data by the WHATWG MIME Sniffing rules, looking at no more
// than the first 512 bytes: e.g. "text/html; charset=utf-8",
// "text/plain; charset=utf-8", "application/octet-stream".
std::string sniffContentType(std::string_view data);

}  // namespace http
