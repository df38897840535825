/*
 * Cuts an absolute http or https URL into views of the caller's string, and reduces an authority
 * to a form that plain string comparison can match.
 */
#include "http/authority.h"

#include "text/ascii.h"

namespace http {

std::optional<HttpUrlParts> splitHttpUrl(std::string_view url) {
  std::size_t start = 0;
  if (text::startsWithIgnoreCase(url, "http://")) {
    start = 7;
  } else if (text::startsWithIgnoreCase(url, "https://")) {
    start = 8;
  }
  if (start == 0 || url.size() == start) {
    return std::nullopt;
  }
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  return HttpUrlParts{url.substr(0, start - 3), url.substr(start, end - start), url.substr(end)};
}

std::string comparableAuthority(std::string_view authority) {
  std::string out = text::lowerAscii(authority);
  for (std::string_view port : {":80", ":443"}) {
    if (out.size() > port.size() && out.ends_with(port)) {
      out.resize(out.size() - port.size());
      break;
    }
  }
  return out;
}

}  // namespace http
