#include "http/request.h"

#include <algorithm>
#include <cstring>

#include "text/percent.h"

namespace http {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') {
      x = static_cast<unsigned char>(x - 'A' + 'a');
    }
    if (y >= 'A' && y <= 'Z') {
      y = static_cast<unsigned char>(y - 'A' + 'a');
    }
    if (x != y) {
      return false;
    }
  }
  return true;
}

Result<std::size_t> StringBody::read(char* buf, std::size_t n) {
  std::size_t take = std::min({n, data_.size() - pos_, maxChunk_});
  std::memcpy(buf, data_.data() + pos_, take);
  pos_ += take;
  return take;
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (equalsIgnoreCase(h.name, name)) {
      return std::string_view(h.value);
    }
  }
  return std::nullopt;
}

namespace {

// The authority of an absolute-form target (http://host/path), or nothing.
std::optional<std::string_view> targetAuthority(std::string_view t) {
  // The scheme is compared without case, as URI schemes are.
  std::size_t start = 0;
  if (t.size() > 7 && equalsIgnoreCase(t.substr(0, 7), "http://")) {
    start = 7;
  } else if (t.size() > 8 && equalsIgnoreCase(t.substr(0, 8), "https://")) {
    start = 8;
  } else {
    return std::nullopt;
  }
  std::size_t end = t.find_first_of("/?#", start);
  return t.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

}  // namespace

std::optional<std::string_view> Request::host() const {
  if (auto authority = targetAuthority(target)) {
    return authority;
  }
  return header("Host");
}

std::vector<std::string_view> Request::headerValues(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Header& h : headers) {
    if (equalsIgnoreCase(h.name, name)) {
      out.emplace_back(h.value);
    }
  }
  return out;
}

Result<std::size_t> Request::readBody(char* buf, std::size_t n) {
  if (body == nullptr) {
    return std::size_t{0};
  }
  return body->read(buf, n);
}

Request Request::make(std::string method, std::string target, std::vector<Header> headers,
                      BodyReader* body) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  r.body = body;
  std::string_view t = r.target;
  // An absolute-form target (http://host/path) carries its path after the authority.
  if (auto authority = targetAuthority(t)) {
    size_t slash = t.find_first_of("/?", static_cast<std::size_t>(authority->end() - t.begin()));
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  size_t q = t.find('?');
  std::string_view rawPath = t.substr(0, q);
  if (q != std::string_view::npos) {
    r.hasQuery = true;
    r.query = std::string(t.substr(q + 1));
  }
  if (rawPath.find('%') != std::string_view::npos) {
    if (auto decoded = text::percentDecode(rawPath)) {
      r.path = std::move(*decoded);
      r.rawPath = std::string(rawPath);
    } else {
      // An undecodable path is kept as sent; it matches no escaped route.
      r.path = std::string(rawPath);
    }
  } else {
    r.path = std::string(rawPath);
  }
  return r;
}

}  // namespace http
