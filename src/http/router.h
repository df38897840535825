#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/response_writer.h"

namespace http {

using Handler = std::function<void(Request&, ResponseWriter&)>;

// Path-pattern router. A pattern without a trailing slash matches that path
// alone; one with a trailing slash matches the path and everything below it;
// the most specific match wins. Matching is case-sensitive and works on
// percent-decoded segments (an encoded slash does not split a segment).
// Unclean paths are redirected to their clean form (CONNECT exempt); a
// request for a subtree pattern without its trailing slash is redirected to it.
// Patterns name no method: every method reaches the handler. A pattern must
// start with "/"; registering the same pattern again replaces its handler.
class Router {
 public:
  void handle(std::string pattern, Handler handler);
  void serve(Request& request, ResponseWriter& response) const;

 private:
  struct Route {
    std::string pattern;
    std::vector<std::string> segments;  // decoded, without the subtree's trailing slash
    bool subtree;
    Handler handler;
  };
  enum class Match { kNone, kExact, kBelow, kSlashless };
  static Match compare(const Route& route, std::string_view path);
  std::vector<Route> routes_;
};

}  // namespace http
