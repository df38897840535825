/*
 * Answers requests with a redirect and builds absolute URLs on the host the client named. The host
 * is checked against a narrow character set before it enters a URL, and the query is echoed only
 * as the rules allow. The two functions share no state, so a caller can pass the result of one as
 * the target of the other.
 */
#include "http/redirect.h"

#include <algorithm>

#include "text/ascii.h"
#include "text/hex.h"
#include "text/html_escape.h"
#include "text/percent.h"

namespace http {
namespace {

constexpr std::size_t kMaxHostLength = 255;  // longest DNS name; anything longer is not reflected

bool visible(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and fail the
    // test; as it is they count as visible.
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f;
  });
}

bool validPort(std::string_view port) {
  const std::optional<std::int64_t> value = text::parseDigits(port);
  // Both tests count: "65536" has five digits but is too large, and "000080" is small enough but
  // too long.
  return port.size() <= 5 && value && *value <= 65535;
}

// host[:port] where host is a reg-name or IPv4 address (letters, digits,
// "-", ".", "_", "~") or a bracketed IPv6 address.
bool wellFormedHost(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostLength) {
    return false;
  }
  if (host.front() == '[') {
    size_t close = host.find(']');
    // At least two characters must stand between the brackets: "[::]" has close at 3 and passes,
    // "[:]" has it at 2 and fails.
    if (close == std::string_view::npos || close < 3) {
      return false;
    }
    for (char c : host.substr(1, close - 1)) {
      if (text::hexValue(c) < 0 && c != ':' && c != '.') {
        return false;
      }
    }
    std::string_view rest = host.substr(close + 1);
    if (rest.empty()) {
      return true;
    }
    return rest.front() == ':' && validPort(rest.substr(1));
  }
  size_t colon = host.find(':');
  std::string_view name = host.substr(0, colon);
  if (name.empty() || !std::all_of(name.begin(), name.end(), text::isUnreserved)) {
    return false;
  }
  return colon == std::string_view::npos || validPort(host.substr(colon + 1));
}

}  // namespace

void sendRedirect(const Request& request, ResponseWriter& response, std::string target,
                  const RedirectRules& rules) {
  bool echo = rules.query == QueryEcho::kAlways ||
              (rules.query == QueryEcho::kVisible && visible(request.query));
  if (echo && !request.query.empty()) {
    target.push_back('?');
    target.append(request.query);
  }
  // Status and headers come before the write, since the writer ignores changes to them once the
  // head is sent.
  response.setStatus(rules.status);
  response.setHeader("Location", target);
  if (rules.body == RedirectBody::kNone) {
    return;
  }
  if (request.method == "GET" || request.method == "HEAD") {
    response.setHeader("Content-Type", "text/html; charset=utf-8");
  }
  if (request.method == "GET") {
    // The target may carry the request's own query, so it is escaped to keep a quote or angle
    // bracket from ending the attribute.
    std::string link = "<a href=\"" + text::htmlEscape(target) + "\">";
    link += reasonPhrase(rules.status);
    link += "</a>.\n\n";
    response.write(link);
  }
}

std::optional<std::string> urlOnRequestHost(const Request& request, std::string_view path) {
  std::optional<std::string_view> host = request.host();
  if (!host || !wellFormedHost(*host)) {
    return std::nullopt;
  }
  std::string url = "http://";
  url += *host;
  url += path;
  return url;
}

}  // namespace http
