#pragma once

#include "http/request.h"

namespace http {

// Whether a browser says the request was started by a page of another site
// (Sec-Fetch-Site: cross-site). Browsers send the header on every request to
// a secure origin (https, or localhost), an image or a link included, where
// a cross-site Origin comes with few of them; so a forged request that names
// no Origin is still told. Without the header (plain HTTP to another host,
// scripts, older browsers) nothing is known and this is false. "same-site",
// "same-origin" and "none" (typed or bookmarked) are not cross-site.
bool crossSiteRequest(const Request& request);

}  // namespace http
