#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response_writer.h"

namespace http {

// What a redirect carries on of the request's query string.
enum class QueryEcho {
  kNone,     // nothing: the target is complete as given
  kAlways,   // "?" and the query as it came, whenever the request has one
  kVisible,  // the same, but only a query of visible characters (no space or control)
};

// What a redirect answer holds beside its Location.
enum class RedirectBody {
  kNone,        // nothing, whatever the method
  kLinkForGet,  // for GET a one-line HTML link to the target, its text the
                // status's reason phrase; for GET and HEAD its Content-Type
};

struct RedirectRules {
  int status;
  QueryEcho query;
  RedirectBody body;
};

// Answers with the rules' status and a Location of target (an absolute URL
// or a reference relative to the request, already percent-encoded) and, as
// the rules say, the query and a body.
void sendRedirect(const Request& request, ResponseWriter& response, std::string target,
                  const RedirectRules& rules);

// "http://", the host the request was sent to (an absolute-form target's
// authority, else Host) and path: a URL that leads the browser back to this
// service by the name it used. nullopt unless that host is a well-formed
// host[:port], so that nothing else is put into a Location header.
std::optional<std::string> urlOnRequestHost(const Request& request, std::string_view path);

}  // namespace http
