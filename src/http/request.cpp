/*
 * Gives access to a parsed request and builds one from its parts. Header lookups scan the list in
 * order, ignoring case, and return views into the stored values, which last only as long as those
 * strings stay unchanged. Both the host lookup and the building of a request split an
 * absolute-form target with the same helper.
 */
#include "http/request.h"

#include <algorithm>
#include <cstring>

#include "http/authority.h"
#include "text/ascii.h"
#include "text/percent.h"

namespace http {

Result<std::size_t> StringBody::read(char* buf, std::size_t n) {
  // At the end of the data the middle term is 0, so the read returns 0, which callers take as the
  // end of the body.
  std::size_t take = std::min({n, data_.size() - pos_, maxChunk_});
  std::memcpy(buf, data_.data() + pos_, take);
  pos_ += take;
  return take;
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (text::equalsIgnoreCase(h.name, name)) {
      return std::string_view(h.value);
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> Request::host() const {
  if (auto url = splitHttpUrl(target)) {
    return url->authority;
  }
  return header("Host");
}

std::vector<std::string_view> Request::headerValues(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Header& h : headers) {
    if (text::equalsIgnoreCase(h.name, name)) {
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
  // The reader is borrowed, not owned: it must outlive every read through the request.
  r.body = body;
  std::string_view t = r.target;
  // An absolute-form target (http://host/path) carries its path after the authority.
  if (auto url = splitHttpUrl(t)) {
    // Stopping at "?" too keeps a slash inside the query from being taken for the start of the
    // path.
    size_t slash = url->rest.find_first_of("/?");
    t = slash == std::string_view::npos ? std::string_view("/") : url->rest.substr(slash);
  }
  // The query is split off before decoding, so an escaped "%3F" stays in the path. "/a%2Fb?x=1"
  // gives path "/a/b", rawPath "/a%2Fb" and query "x=1".
  size_t q = t.find('?');
  std::string_view rawPath = t.substr(0, q);
  if (q != std::string_view::npos) {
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
