#include "http/router.h"

#include <cstring>
#include <optional>

#include "http/path.h"
#include "http/plain_answer.h"
#include "http/text.h"

namespace http {

namespace {

bool isEscape(std::string_view s, std::size_t i) {
  return s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0;
}

// Compares a segment as sent (with percent-escapes) with a decoded one,
// decoding on the way so that matching allocates nothing.
bool segmentEquals(std::string_view raw, std::string_view decoded) {
  std::size_t j = 0;
  for (std::size_t i = 0; i < raw.size(); ++j) {
    char c = raw[i];
    if (isEscape(raw, i)) {
      c = static_cast<char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2]));
      i += 3;
    } else {
      ++i;
    }
    if (j >= decoded.size() || decoded[j] != c) {
      return false;
    }
  }
  return j == decoded.size();
}

// Walks the segments of a path that starts with "/": "/a/b/" gives "a", "b", "".
class Segments {
 public:
  explicit Segments(std::string_view path) : rest_(path.substr(1)) {}
  bool next(std::string_view& segment) {
    if (done_) {
      return false;
    }
    std::size_t slash = rest_.find('/');
    if (slash == std::string_view::npos) {
      segment = rest_;
      done_ = true;
    } else {
      segment = rest_.substr(0, slash);
      rest_.remove_prefix(slash + 1);
    }
    return true;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

// Whether cleanPath would leave path as it is; most paths are, and this
// spares the copy.
bool isClean(std::string_view path) {
  if (path.empty() || path[0] != '/') {
    return false;
  }
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '/') {
      continue;
    }
    std::string_view next = path.substr(i + 1, path.find('/', i + 1) - (i + 1));
    bool last = i + 1 + next.size() == path.size();
    if (next == "." || next == ".." || (next.empty() && !last)) {
      return false;
    }
  }
  return true;
}

// A Location value: the bytes a URI path may hold stay, escapes already in
// the path stay, everything else is percent-encoded.
void appendUriPath(std::string& out, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < path.size(); ++i) {
    auto c = static_cast<unsigned char>(path[i]);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                (c != 0 && std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr) || isEscape(path, i);
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

void redirect(const Request& request, ResponseWriter& response, std::string_view path,
              bool addSlash) {
  std::string target;
  appendUriPath(target, path);
  if (addSlash) {
    target.push_back('/');
  }
  if (!request.query.empty()) {
    target.push_back('?');
    target.append(request.query);
  }
  response.setStatus(301);
  response.setHeader("Location", target);
  if (request.method == "GET" || request.method == "HEAD") {
    response.setHeader("Content-Type", "text/html; charset=utf-8");
  }
  if (request.method == "GET") {
    response.write("<a href=\"" + htmlEscape(target) + "\">Moved Permanently</a>.\n\n");
  }
}

void notFound(ResponseWriter& response) { writePlainAnswer(response, 404, "404 page not found"); }

}  // namespace

void Router::handle(std::string pattern, Handler handler) {
  Route route;
  route.subtree = !pattern.empty() && pattern.back() == '/';
  if (!pattern.empty() && pattern[0] == '/') {
    std::string_view inner(pattern);
    inner.remove_prefix(1);
    if (route.subtree && !inner.empty()) {
      inner.remove_suffix(1);
    }
    // "/" has no segments at all; any other pattern has at least one.
    for (bool more = pattern != "/"; more;) {
      std::size_t slash = inner.find('/');
      std::string_view segment = inner.substr(0, slash);
      std::optional<std::string> decoded = percentDecode(segment);
      route.segments.push_back(decoded ? std::move(*decoded) : std::string(segment));
      more = slash != std::string_view::npos;
      if (more) {
        inner.remove_prefix(slash + 1);
      }
    }
  }
  route.pattern = std::move(pattern);
  route.handler = std::move(handler);
  for (Route& existing : routes_) {
    if (existing.pattern == route.pattern) {
      existing = std::move(route);
      return;
    }
  }
  routes_.push_back(std::move(route));
}

Router::Match Router::compare(const Route& route, std::string_view path) {
  if (route.pattern.empty() || route.pattern[0] != '/' || path.empty() || path[0] != '/') {
    return Match::none;
  }
  Segments segments(path);
  std::string_view segment;
  for (const std::string& expected : route.segments) {
    if (!segments.next(segment) || !segmentEquals(segment, expected)) {
      return Match::none;
    }
  }
  bool more = segments.next(segment);
  if (!route.subtree) {
    return more ? Match::none : Match::exact;
  }
  return more ? Match::below : Match::slashless;
}

void Router::serve(Request& request, ResponseWriter& response) const {
  std::string_view raw =
      request.rawPath.empty() ? std::string_view(request.path) : std::string_view(request.rawPath);
  std::string cleaned;
  std::string_view path = raw;
  if (request.method != "CONNECT" && !isClean(raw)) {
    cleaned = cleanPath(raw);
    path = cleaned;
  }

  const Route* best = nullptr;
  bool bestExact = false;
  bool slashless = false;
  for (const Route& route : routes_) {
    switch (compare(route, path)) {
      case Match::none:
        break;
      case Match::exact:
        best = &route;
        bestExact = true;
        break;
      case Match::below:
        if (!bestExact && (best == nullptr || route.segments.size() > best->segments.size())) {
          best = &route;
        }
        break;
      case Match::slashless:
        slashless = true;
        break;
    }
  }

  if (!bestExact && slashless && path.back() != '/') {
    return redirect(request, response, path, true);
  }
  if (path != raw) {
    return redirect(request, response, path, false);
  }
  if (best == nullptr) {
    return notFound(response);
  }
  best->handler(request, response);
}

}  // namespace http
