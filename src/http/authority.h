#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

// The start of an http or https URL, as an absolute-form request target and
// an Origin header carry it: "scheme://authority" and what follows.
struct HttpUrlParts {
  std::string_view scheme;     // "http" or "https" as sent, in any case
  std::string_view authority;  // up to the first "/", "?" or "#"; may be empty
  std::string_view rest;       // everything after the authority
};

// The parts of url when it begins with "http://" or "https://" (the scheme
// compared without case, as URI schemes are) and holds something after it;
// nullopt otherwise.
std::optional<HttpUrlParts> splitHttpUrl(std::string_view url);

// host[:port] in lower case without a default port (":80" or ":443"), so
// that the same host named through a TLS front end or without its port
// compares equal.
std::string comparableAuthority(std::string_view authority);

}  // namespace http
