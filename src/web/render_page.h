#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "html/template.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace web {

// Reads and parses the template file at path (at every call: an edited
// template shows on the next request) and executes it with data straight
// into the response. A read or parse failure prints one line and writes
// nothing; a failure part-way prints one line and ends the response there.
// Sets no status and no Content-Type: the response writer sniffs it.
void renderPage(http::ResponseWriter& response, const std::string& path,
                const html::Bindings& data = {});

// The largest first part of a page answered on its own; a client asking
// for more is sent the whole page, which a server may always do.
inline constexpr std::size_t kMaxFirstBytes = std::size_t{1} << 20;

// How many first bytes of a page a request asks for: a GET whose one Range
// header is "bytes=0-N" asks for N+1 (at most kMaxFirstBytes). Any other
// range (suffix, several, not from 0, malformed), an If-Range (a page made
// afresh has nothing it could match), or another method gets nothing: the
// whole page, as without a Range.
std::optional<std::size_t> firstBytesAsked(const http::Request& request);

// As renderPage for a request asking for the first `first` bytes: the page
// is made into memory, and one that ends within them is sent whole (200,
// with its length); a longer one is answered 206 with exactly its first
// bytes, "Content-Range: bytes 0-N/*" (the whole length is never known),
// and the rest is not made.
void renderPageStart(http::ResponseWriter& response, const std::string& path,
                     const html::Bindings& data, std::size_t first);

}  // namespace web
