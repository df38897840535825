/*
 * Gives fuzz harnesses their input, an in-memory transport and a strict parser to read back what
 * was written. Input consumes its view from the front, so the order of calls decides which bytes
 * each one gets. StringTransport gathers output in one string, which takeResponse can then cut
 * into responses, using takeLine and parseNumber for each framing step.
 */
#include "support/fuzz_support.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "text/ascii.h"

namespace fuzz {

void check(bool condition, std::string_view what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz property failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

std::uint8_t Input::byte() {
  if (rest_.empty()) return 0;
  auto b = static_cast<std::uint8_t>(rest_.front());
  rest_.remove_prefix(1);
  return b;
}

std::string_view Input::line() {
  std::size_t nl = rest_.find('\n');
  // Without a newline nl is npos, so substr takes the whole remainder and the next line empties
  // the view.
  std::string_view out = rest_.substr(0, nl);
  rest_.remove_prefix(nl == std::string_view::npos ? rest_.size() : nl + 1);
  return out;
}

std::string_view Input::rest() {
  std::string_view out = rest_;
  rest_ = {};
  return out;
}

bool StringTransport::writeAll(std::string_view data) {
  out.append(data);
  return true;
}

bool StringTransport::sendFile(int fd, off_t offset, std::size_t length) {
  char buf[8192];
  while (length > 0) {
    // pread takes an explicit offset, so the descriptor's own position stays put. A file that ends
    // before length bytes gives 0 and fails, with the bytes read so far kept in out.
    ssize_t n = ::pread(fd, buf, std::min(length, sizeof buf), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
    offset += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// The first match wins, and the view points into headers, so it must not outlive this Response.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const http::Header& h : headers)
    if (text::equalsIgnoreCase(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

namespace {

bool takeLine(std::string_view& raw, std::string_view& line) {
  std::size_t end = raw.find("\r\n");
  if (end == std::string_view::npos) return false;
  line = raw.substr(0, end);
  raw.remove_prefix(end + 2);
  // A bare CR or LF inside a line would let a reader split it differently.
  return line.find_first_of("\r\n") == std::string_view::npos;
}

template <class T>
bool parseNumber(std::string_view s, T& out, int base = 10) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  // The number must fill the whole string: a chunk size line "5;x" stops at the ";" and is
  // refused, as is a value too large for T.
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

// Parsing consumes raw as it goes, so after nullopt raw may already have lost its first lines.
std::optional<Response> takeResponse(std::string_view& raw, bool headOnly) {
  std::string_view line;
  // "HTTP/1.1 " then three digits, then a space and the reason phrase.
  if (!raw.starts_with("HTTP/1.1 ") || !takeLine(raw, line) || line.size() < 13 || line[12] != ' ')
    return std::nullopt;
  Response r;
  // "099" parses to 99 and is refused here.
  if (!parseNumber(line.substr(9, 3), r.status) || r.status < 100) return std::nullopt;
  for (;;) {
    if (!takeLine(raw, line)) return std::nullopt;
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  // This comes before the framing headers are read, so a 304 with a Content-Length takes no body
  // bytes from raw.
  if (headOnly || r.status < 200 || r.status == 204 || r.status == 304) return r;
  if (auto te = r.header("Transfer-Encoding")) {
    if (*te != "chunked") return std::nullopt;
    for (;;) {
      std::size_t size = 0;
      if (!takeLine(raw, line) || !parseNumber(line, size, 16) || size > raw.size())
        return std::nullopt;
      // The last chunk must be followed directly by an empty line; trailer fields are refused.
      if (size == 0) return takeLine(raw, line) && line.empty() ? std::optional(r) : std::nullopt;
      r.body.append(raw.substr(0, size));
      raw.remove_prefix(size);
      if (!takeLine(raw, line) || !line.empty()) return std::nullopt;
    }
  }
  if (auto cl = r.header("Content-Length")) {
    std::size_t size = 0;
    if (!parseNumber(*cl, size) || size > raw.size()) return std::nullopt;
    r.body.assign(raw.substr(0, size));
    raw.remove_prefix(size);
    return r;
  }
  r.body.assign(raw);
  raw = {};
  return r;
}

}  // namespace fuzz
