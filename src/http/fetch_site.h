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

// Whether the request carries an Origin that is not the host it was sent to
// (Request::host): a form another web site made a browser post. "null",
// schemes other than http and https, and anything but a bare
// "scheme://host[:port]" are foreign. The host is compared without case or
// default port, so that a page served through a TLS front end matches the
// Host it forwards. Without Origin (scripts, older clients) nothing is known
// and this is false.
bool foreignOrigin(const Request& request);

// Whether a page of another site made the browser send the request: it
// names a foreign Origin (a form it posted) or says it is cross-site (an
// image, a link, a probe without Origin).
bool fromAnotherSite(const Request& request);

}  // namespace http
