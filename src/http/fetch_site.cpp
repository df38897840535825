#include "http/fetch_site.h"

#include "http/text.h"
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

}  // namespace http
