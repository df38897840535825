#include "http/router.h"

#include <optional>

#include "http/path.h"
#include "http/plain_answer.h"
#include "http/redirect.h"
#include "text/percent.h"

namespace http {

namespace {

// The router's own redirects: to the clean form of a path, and from a
// subtree's name to the subtree. The query goes along as it came.
constexpr RedirectRules kRedirectClean{301, QueryEcho::kAlways, RedirectBody::kLinkForGet};
// The same for a request that carries a body or is neither GET nor HEAD. A
// client that follows a 301 may send a POST again as a GET without its
// body (RFC 9110, 15.4.2), and a form posted to "//paramedicForm" would
// then arrive as an empty submission and be taken for one. A 308 makes the
// client send the same method and body again to the clean path, so what was
// typed arrives there; nothing has been done with the request before.
constexpr RedirectRules kRedirectCleanKeepingBody{308, QueryEcho::kAlways,
                                                  RedirectBody::kLinkForGet};

bool keepsItsMethod(const Request& request) {
  return request.body != nullptr || (request.method != "GET" && request.method != "HEAD");
}

// Compares a segment as sent (with percent-escapes) with a decoded one,
// decoding on the way so that matching allocates nothing.
bool segmentEquals(std::string_view raw, std::string_view decoded) {
  std::size_t j = 0;
  for (std::size_t i = 0; i < raw.size(); ++j) {
    char c = raw[i];
    if (text::isPercentEscape(raw, i)) {
      c = static_cast<char>(text::hexValue(raw[i + 1]) * 16 + text::hexValue(raw[i + 2]));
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

// The clean path as the target of a redirect, with the query kept.
void redirect(const Request& request, ResponseWriter& response, std::string_view path,
              bool addSlash) {
  std::string target = text::percentEncode(path, text::kLocationPath);
  if (addSlash) {
    target.push_back('/');
  }
  sendRedirect(request, response, std::move(target),
               keepsItsMethod(request) ? kRedirectCleanKeepingBody : kRedirectClean);
}

void notFound(ResponseWriter& response) { writePlainAnswer(response, 404, kNotFoundText); }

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
    return Match::kNone;
  }
  Segments segments(path);
  std::string_view segment;
  for (const std::string& expected : route.segments) {
    if (!segments.next(segment) || !segmentEquals(segment, expected)) {
      return Match::kNone;
    }
  }
  bool more = segments.next(segment);
  if (!route.subtree) {
    return more ? Match::kNone : Match::kExact;
  }
  return more ? Match::kBelow : Match::kSlashless;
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
      case Match::kNone:
        break;
      case Match::kExact:
        best = &route;
        bestExact = true;
        break;
      case Match::kBelow:
        if (!bestExact && (best == nullptr || route.segments.size() > best->segments.size())) {
          best = &route;
        }
        break;
      case Match::kSlashless:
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
