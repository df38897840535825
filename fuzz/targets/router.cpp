// Request targets through Request::make and the router with the service's
// own route table (and a few patterns with escapes and depth). Every request
// gets exactly one of: a handler, a redirect, a 404. A handler only ever sees
// a clean path, and following a redirect never leads to another redirect.
#include "http/router.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/path.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "support/fuzz_support.h"

namespace {

constexpr std::array<std::string_view, 8> kMethods = {"GET",     "HEAD",    "POST", "PUT",
                                                      "OPTIONS", "CONNECT", "get",  "DELETE"};

// What the handlers saw of the request being served.
struct Seen {
  int calls = 0;
  std::string path;
};
Seen* seen = nullptr;

http::Router makeRouter() {
  http::Router r;
  for (std::string_view pattern : {"/", "/paramedic", "/paramedicForm", "/er", "/styles/",
                                   "/images/", "/images/big/", "/a%2Fb", "/x/y/z/"}) {
    r.handle(std::string(pattern), [](http::Request& request, http::ResponseWriter& response) {
      ++seen->calls;
      seen->path = request.rawPath.empty() ? request.path : request.rawPath;
      response.write("handled");
    });
  }
  return r;
}

struct Outcome {
  fuzz::Response response;
  Seen seen;
};

Outcome serve(const http::Router& router, std::string method, std::string target) {
  Outcome out;
  seen = &out.seen;
  bool head = method == "HEAD";
  http::Request request = http::Request::make(std::move(method), std::move(target));
  fuzz::StringTransport transport;
  {
    http::ResponseWriter writer(transport, request, true);
    router.serve(request, writer);
    writer.finish();
  }
  seen = nullptr;
  std::string_view raw = transport.out;
  std::optional<fuzz::Response> parsed = fuzz::takeResponse(raw, head);
  fuzz::check(parsed.has_value(), "the router's answer is a well-formed response");
  fuzz::check(raw.empty(), "the router's answer is one response");
  out.response = std::move(*parsed);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const http::Router router = makeRouter();
  fuzz::Input in(data, size);
  std::string method(kMethods[in.byte() % kMethods.size()]);
  std::string target(in.rest());

  Outcome first = serve(router, method, target);
  int status = first.response.status;
  fuzz::check(first.seen.calls <= 1, "at most one handler runs");
  if (first.seen.calls == 1) {
    fuzz::check(status == 200, "a handled request keeps the handler's answer");
    if (method != "CONNECT")
      fuzz::check(http::cleanPath(first.seen.path) == first.seen.path,
                  "handlers only see clean paths");
    return 0;
  }
  fuzz::check(status == 301 || status == 308 || status == 404,
              "an unhandled request is redirected or not found");
  if (status == 404) return 0;
  // Only GET and HEAD may be turned into a GET by a client that follows.
  fuzz::check((status == 301) == (method == "GET" || method == "HEAD"),
              "a redirect keeps any other method: 308");

  std::optional<std::string_view> location = first.response.header("Location");
  fuzz::check(location && location->starts_with('/'), "a redirect names a local path");
  // Browsers read "//host" and "/\host" as another site.
  fuzz::check(location->size() < 2 || ((*location)[1] != '/' && (*location)[1] != '\\'),
              "a redirect never leaves the site");
  Outcome second = serve(router, method, std::string(*location));
  fuzz::check(second.response.status != 301 && second.response.status != 308,
              "following a redirect never redirects again");
  return 0;
}
