#include "http/head_checks.h"

#include <algorithm>

#include "http/authority.h"
#include "http/tokens.h"
#include "text/ascii.h"
#include "text/hex.h"
#include "text/percent.h"

namespace http {
namespace {

// uri-host [ ":" port ] of RFC 9112, 3.2, with two narrowings. A "," is a
// sub-delimiter a host name may hold, but a front end that reads Host as a
// list ("a, b") would route by another host than ours. And userinfo ("u@a")
// has no place in Host at all: a reader that takes what follows "@" for the
// host and one that takes the whole disagree. An empty value is allowed, as
// for a target without an authority.
bool validHost(std::string_view host) {
  std::size_t portStart = host.size();
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) {
      return false;
    }
    for (char c : host.substr(1, close - 1)) {
      if (text::hexValue(c) < 0 && c != ':' && c != '.') {
        return false;
      }
    }
    portStart = close + 1;
    if (portStart < host.size() && host[portStart] != ':') {
      return false;
    }
  } else {
    portStart = std::min(host.find(':'), host.size());
    std::string_view name = host.substr(0, portStart);
    for (std::size_t i = 0; i < name.size(); ++i) {
      char c = name[i];
      if (c == '%') {
        if (!text::isPercentEscape(name, i)) {
          return false;
        }
        i += 2;
      } else if (!text::isUnreserved(c) &&
                 std::string_view("!$&'()*+;=").find(c) == std::string_view::npos) {
        return false;
      }
    }
  }
  // The port may be empty ("h:"), as RFC 3986's grammar allows.
  std::string_view port = portStart < host.size() ? host.substr(portStart + 1) : "";
  return std::all_of(port.begin(), port.end(), text::isDigit);
}

std::optional<Refusal> refusal(const HeadFacts& head, bool& expectContinue) {
  int hosts = 0;
  bool badHost = false;
  std::vector<std::string_view> codings;
  bool sawCodings = false;
  // Expect lines are one list, as if joined by commas (RFC 9110, 5.3): two
  // lines of which one asks for something else are refused like one line
  // asking for both, and an empty line adds nothing to the list.
  bool sawExpect = false;
  bool unknownExpectation = false;
  if (head.headers != nullptr) {
    for (const Header& h : *head.headers) {
      if (text::equalsIgnoreCase(h.name, "Host")) {
        ++hosts;
        badHost = badHost || !validHost(h.value);
      } else if (text::equalsIgnoreCase(h.name, "Transfer-Encoding")) {
        sawCodings = true;
        std::string_view coding;
        for (ListElements list(h.value); list.next(coding);) {
          codings.push_back(coding);
        }
      } else if (text::equalsIgnoreCase(h.name, "Expect")) {
        std::string_view expectation;
        for (ListElements list(h.value); list.next(expectation);) {
          sawExpect = true;
          unknownExpectation =
              unknownExpectation || !text::equalsIgnoreCase(expectation, "100-continue");
        }
      }
    }
  }
  if (hosts > 1 || (hosts == 0 && head.version >= 11) || badHost) {
    return kBadRequest;
  }
  // The authority of an absolute-form target stands in for Host.
  const std::optional<HttpUrlParts> absolute = splitHttpUrl(head.target);
  if (absolute && !validHost(absolute->authority)) {
    return kBadRequest;
  }
  if (sawCodings) {
    // An HTTP/1.0 peer may not know Transfer-Encoding at all, and a coding
    // list must end in a single "chunked" for the length to be knowable.
    if (head.version < 11 || codings.empty() ||
        !text::equalsIgnoreCase(codings.back(), "chunked")) {
      return kBadRequest;
    }
    for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
      if (text::equalsIgnoreCase(codings[i], "chunked")) {
        return kBadRequest;
      }
    }
    if (codings.size() > 1) {
      return Refusal{501, "501 Not Implemented"};
    }
  }
  if (sawExpect) {
    if (unknownExpectation) {
      return Refusal{417, "417 Expectation Failed"};
    }
    expectContinue = head.version >= 11;
  }
  std::string_view target = head.target;
  bool targetOk = (!target.empty() && target[0] == '/') || absolute ||
                  (target == "*" && head.method == "OPTIONS") ||
                  (head.method == "CONNECT" && !target.empty());
  if (!targetOk) {
    return kBadRequest;
  }
  return std::nullopt;
}

}  // namespace

HeadVerdict checkHead(const HeadFacts& head) {
  HeadVerdict verdict;
  verdict.refusal = refusal(head, verdict.expectContinue);
  if (verdict.refusal) {
    verdict.expectContinue = false;
  }
  return verdict;
}

bool namesAnotherVersion(std::string_view data) {
  // Only a request line that is well formed but for its version gets 505:
  // method SP target SP HTTP/d.d, ended by CRLF, with no bare CR or LF in
  // it (lines ended by a bare LF are malformed here, whatever follows them).
  std::size_t end = data.find("\r\n");
  if (end == std::string_view::npos) {
    return false;
  }
  std::string_view line = data.substr(0, end);
  if (line.find_first_of("\r\n") != std::string_view::npos) {
    return false;
  }
  std::size_t first = line.find(' ');
  std::size_t space = line.rfind(' ');
  if (first == std::string_view::npos || first == 0 || space == first ||
      !isToken(line.substr(0, first))) {
    return false;
  }
  std::string_view target = line.substr(first + 1, space - first - 1);
  if (target.empty() || target.find(' ') != std::string_view::npos) {
    return false;
  }
  std::string_view v = line.substr(space + 1);
  return v.size() == 8 && v.substr(0, 5) == "HTTP/" && text::isDigit(v[5]) && v[6] == '.' &&
         text::isDigit(v[7]);
}

}  // namespace http
