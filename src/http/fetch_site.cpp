#include "http/fetch_site.h"

#include <optional>

#include "http/authority.h"
#include "http/tokens.h"

namespace http {

bool crossSiteRequest(const Request& request) {
  // Any line saying so counts: a value of several lines is not one a
  // browser sends, and reading the most cautious of them costs nothing.
  for (std::string_view value : request.headerValues("Sec-Fetch-Site")) {
    if (listHasToken(value, "cross-site")) {
      return true;
    }
  }
  return false;
}

bool foreignOrigin(const Request& request) {
  std::optional<std::string_view> origin = request.header("Origin");
  if (!origin) {
    return false;
  }
  std::optional<HttpUrlParts> url = splitHttpUrl(trimSpace(*origin));
  if (!url || url->authority.empty() || !url->rest.empty() ||
      url->authority.find('@') != std::string_view::npos) {
    return true;
  }
  std::optional<std::string_view> host = request.host();
  return !host || comparableAuthority(url->authority) != comparableAuthority(trimSpace(*host));
}

bool fromAnotherSite(const Request& request) {
  return foreignOrigin(request) || crossSiteRequest(request);
}

}  // namespace http
