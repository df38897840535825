#include "http/head_checks.h"

#include "http/tokens.h"

namespace http {
namespace {

bool isAbsoluteForm(std::string_view target) {
  return (target.size() > 7 && equalsIgnoreCase(target.substr(0, 7), "http://")) ||
         (target.size() > 8 && equalsIgnoreCase(target.substr(0, 8), "https://"));
}

std::optional<Refusal> refusal(const HeadFacts& head, bool& expectContinue) {
  int hosts = 0;
  std::vector<std::string_view> codings;
  bool sawCodings = false;
  std::optional<std::string_view> expect;
  if (head.headers != nullptr) {
    for (const Header& h : *head.headers) {
      if (equalsIgnoreCase(h.name, "Host")) {
        ++hosts;
      } else if (equalsIgnoreCase(h.name, "Transfer-Encoding")) {
        sawCodings = true;
        std::string_view coding;
        for (ListElements list(h.value); list.next(coding);) {
          codings.push_back(coding);
        }
      } else if (equalsIgnoreCase(h.name, "Expect")) {
        expect = h.value;
      }
    }
  }
  if (hosts > 1 || (hosts == 0 && head.version >= 11)) {
    return kBadRequest;
  }
  if (sawCodings) {
    // An HTTP/1.0 peer may not know Transfer-Encoding at all, and a coding
    // list must end in a single "chunked" for the length to be knowable.
    if (head.version < 11 || codings.empty() || !equalsIgnoreCase(codings.back(), "chunked")) {
      return kBadRequest;
    }
    for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
      if (equalsIgnoreCase(codings[i], "chunked")) {
        return kBadRequest;
      }
    }
    if (codings.size() > 1) {
      return Refusal{501, "501 Not Implemented"};
    }
  }
  if (expect) {
    if (!equalsIgnoreCase(*expect, "100-continue")) {
      return Refusal{417, "417 Expectation Failed"};
    }
    expectContinue = head.version >= 11;
  }
  std::string_view target = head.target;
  bool targetOk = (!target.empty() && target[0] == '/') || isAbsoluteForm(target) ||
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
  std::size_t end = data.find("\r\n");
  if (end == std::string_view::npos) {
    return false;
  }
  std::string_view line = data.substr(0, end);
  std::size_t space = line.rfind(' ');
  if (space == std::string_view::npos) {
    return false;
  }
  std::string_view v = line.substr(space + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return v.size() == 8 && v.substr(0, 5) == "HTTP/" && digit(v[5]) && v[6] == '.' && digit(v[7]);
}

}  // namespace http
