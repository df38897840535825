/*
 * Sends raw HTTP requests through a router mounted in a running test server and compares the
 * answers, mostly whole responses, with strings built here. serviceRoutes() supplies the shared
 * route table, while answeredBy() and redirectFor() spell out the two kinds of answer expected
 * from it. The large test walks a table of requests against one router, so its rows must not
 * depend on each other. The two smaller tests build routers of their own, one without a "/"
 * pattern and one that registers a pattern twice. Routes are registered before the server starts
 * in each test.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace {

using testing_support::exchange;
using testing_support::TestServer;

using testing_support::normalized;

// Each handler answers with its pattern, so a response tells which route won.
http::Router serviceRoutes() {
  http::Router router;
  for (const char* pattern : {"/", "/paramedic", "/paramedicForm", "/er", "/styles/", "/images/",
                              "/styles/deep/", "/a%2Fb", "/caf%C3%A9"}) {
    // The capture makes a string owned by the handler, so the name stays valid after the loop and
    // this function have ended.
    router.handle(pattern,
                  [name = std::string(pattern)](http::Request&, http::ResponseWriter& response) {
                    // Set explicitly because answeredBy() expects exactly this value in the head.
                    response.setHeader("Content-Type", "text/plain");
                    response.write(name);
                  });
  }
  return router;
}

// Takes the registered pattern, not the requested path: GET /styles/site.css expects the body
// "/styles/" and Content-Length 8. Date is "*" because responses are compared after normalized().
std::string answeredBy(const std::string& pattern) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: *\r\nContent-Length: " +
         std::to_string(pattern.size()) + "\r\n\r\n" + pattern;
}

// A router redirect: 301 for GET and HEAD without a body, else 308, which a
// client follows with the same method and body.
std::string redirectFor(const std::string& method, const std::string& location,
                        const std::string& href = "", bool withBody = false) {
  // PUT gives 308 whether or not it has a body, and so does GET with a form; a bare GET or HEAD
  // gives 301.
  bool keeps = withBody || (method != "GET" && method != "HEAD");
  std::string phrase = keeps ? "Permanent Redirect" : "Moved Permanently";
  std::string head = "HTTP/1.1 " + std::string(keeps ? "308 " : "301 ") + phrase +
                     "\r\nLocation: " + location + "\r\n";
  // HEAD has to be handled before the next test, which it would also pass: its answer names the
  // type of the link page but has neither a length nor a body.
  if (method == "HEAD") return head + "Content-Type: text/html; charset=utf-8\r\nDate: *\r\n\r\n";
  if (method != "GET") return head + "Date: *\r\nContent-Length: 0\r\n\r\n";
  // An empty href means the link shows the location unchanged; only a target with characters to
  // escape needs its own. For "/er" with a 301 the body is 38 bytes, both final newlines included.
  std::string body = "<a href=\"" + (href.empty() ? location : href) + "\">" + phrase + "</a>.\n\n";
  return head + "Content-Type: text/html; charset=utf-8\r\nDate: *\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(Router, AppliesEveryRuleOfTheRouteTable) {
  http::Router router = serviceRoutes();
  // The handler holds the router by reference, so the router is declared first and thereby
  // destroyed after the server.
  TestServer server([&router](http::Request& request, http::ResponseWriter& response) {
    router.serve(request, response);
  });
  struct Case {
    std::string method;
    std::string target;
    std::string expected;
    std::string body = "";
  };
  const std::string form = "age=67&sex=F";
  // Some rows combine rules. "//styles?q" expects a single redirect that both cleans the path and
  // adds the slash. "/styles/../../etc/passwd" stops climbing at the root, while the encoded dots
  // in "/%2e%2e/x%20y" count as an ordinary segment and stay. "/styles/deep" is inside the
  // "/styles/" subtree, yet expects a redirect to the longer pattern.
  const Case cases[] = {
      // Exact patterns match their path alone; "/" takes whatever nothing else does.
      {"GET", "/", answeredBy("/")},
      {"GET", "/paramedic", answeredBy("/paramedic")},
      {"GET", "/paramedicForm", answeredBy("/paramedicForm")},
      {"GET", "/paramedic/", answeredBy("/")},
      {"GET", "/er/", answeredBy("/")},
      {"GET", "/Paramedic", answeredBy("/")},
      {"GET", "/nothing/here", answeredBy("/")},
      {"GET", "/er?since=3", answeredBy("/er")},
      // Every method reaches the handler.
      {"POST", "/er", answeredBy("/er")},
      {"DELETE", "/paramedicForm", answeredBy("/paramedicForm")},
      {"BREW", "/er", answeredBy("/er")},
      // Trailing-slash patterns take their subtree; the longest one wins.
      {"GET", "/styles/", answeredBy("/styles/")},
      {"GET", "/styles/site.css", answeredBy("/styles/")},
      {"GET", "/images/a/b/c.png", answeredBy("/images/")},
      {"GET", "/styles/deep/x.css", answeredBy("/styles/deep/")},
      {"GET", "/styles/deeper", answeredBy("/styles/")},
      // Segments are compared decoded; an encoded slash stays inside its segment.
      {"GET", "/st%79les/a.css", answeredBy("/styles/")},
      {"GET", "/a%2Fb", answeredBy("/a%2Fb")},
      {"GET", "/a%2fb", answeredBy("/a%2Fb")},
      {"GET", "/a/b", answeredBy("/")},
      {"GET", "/styles%2Fsite.css", answeredBy("/")},
      {"GET", "/caf%C3%A9", answeredBy("/caf%C3%A9")},
      {"GET", "/er%2F", answeredBy("/")},
      {"GET", "http://example.org/er", answeredBy("/er")},
      // The subtree pattern without its slash is redirected to it, query kept.
      {"GET", "/styles", redirectFor("GET", "/styles/")},
      {"GET", "/images?size=2", redirectFor("GET", "/images/?size=2")},
      {"HEAD", "/styles", redirectFor("HEAD", "/styles/")},
      {"POST", "/styles", redirectFor("POST", "/styles/")},
      {"GET", "/styles/deep", redirectFor("GET", "/styles/deep/")},
      // Unclean paths are redirected to their clean form, query kept.
      {"GET", "//er", redirectFor("GET", "/er")},
      {"GET", "/er/../er", redirectFor("GET", "/er")},
      {"GET", "/./paramedic?x=1", redirectFor("GET", "/paramedic?x=1")},
      {"GET", "/styles/../../etc/passwd", redirectFor("GET", "/etc/passwd")},
      {"GET", "/styles//a.css", redirectFor("GET", "/styles/a.css")},
      {"HEAD", "/er/.", redirectFor("HEAD", "/er")},
      {"PUT", "//er", redirectFor("PUT", "/er")},
      // A form posted to an unclean path is sent on with its method and
      // body, never turned into an empty GET of the clean one.
      {"POST", "//paramedicForm", redirectFor("POST", "/paramedicForm"), form},
      {"POST", "/./paramedicForm", redirectFor("POST", "/paramedicForm"), form},
      {"GET", "//paramedicForm", redirectFor("GET", "/paramedicForm", "", true), form},
      {"GET", "//paramedicForm", redirectFor("GET", "/paramedicForm")},
      {"GET", "//styles?q", redirectFor("GET", "/styles/?q")},
      {"GET", "/a/../%2e%2e/x%20y", redirectFor("GET", "/%2e%2e/x%20y")},
      // The target is escaped in the link; the Location keeps it as a URL.
      {"GET", "/styles?a=1&b='<x>'",
       redirectFor("GET", "/styles/?a=1&b='<x>'", "/styles/?a=1&amp;b=&#39;&lt;x&gt;&#39;")},
      // CONNECT is never cleaned.
      {"CONNECT", "//er", answeredBy("/")},
  };
  for (const Case& c : cases) {
    std::string request = c.method + " " + c.target + " HTTP/1.1\r\nHost: quillmarsh\r\n";
    // Only rows with a body announce a length, 12 for the form. That is what separates the two GET
    // rows for "//paramedicForm": 308 with the form, 301 without it.
    if (!c.body.empty()) {
      request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                 std::to_string(c.body.size()) + "\r\n";
    }
    request += "\r\n" + c.body;
    // A failed row does not stop the loop, so its method and target are printed to identify it.
    EXPECT_EQ(normalized(exchange(server.port(), request)), c.expected)
        << c.method << " " << c.target;
  }
}

TEST(Router, AnswersNotFoundWithoutACatchAll) {
  http::Router router;
  // No request below asks for exactly "/er", so an answer from this handler would mean that the
  // pattern matched too much, such as "/er/" or "/ER".
  router.handle("/er",
                [](http::Request&, http::ResponseWriter& response) { response.write("er"); });
  TestServer server([&router](http::Request& request, http::ResponseWriter& response) {
    router.serve(request, response);
  });
  // The length of 19 counts the newline that ends the body.
  const std::string notFound =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; "
      "charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Date: *\r\nContent-Length: 19\r\n\r\n404 page not found\n";
  for (const char* target : {"/", "/er/", "/ER", "/nothing"})
    EXPECT_EQ(normalized(exchange(server.port(),
                                  std::string("GET ") + target + " HTTP/1.1\r\nHost: h\r\n\r\n")),
              notFound)
        << target;
  // The target here is a host and port without a path, and must still end in the ordinary 404.
  EXPECT_EQ(
      normalized(exchange(server.port(),
                          "CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n\r\n")),
      notFound);
}

TEST(Router, LaterRegistrationOfAPatternReplacesTheHandler) {
  http::Router router;
  router.handle("/er",
                [](http::Request&, http::ResponseWriter& response) { response.write("first"); });
  router.handle("/er",
                [](http::Request&, http::ResponseWriter& response) { response.write("second"); });
  TestServer server([&router](http::Request& request, http::ResponseWriter& response) {
    router.serve(request, response);
  });
  std::string raw = exchange(server.port(), "GET /er HTTP/1.1\r\nHost: h\r\n\r\n");
  // The exact comparison also shows that the handlers do not both run, which would give
  // "firstsecond".
  EXPECT_EQ(testing_support::parseResponse(raw).body, "second");
}

}  // namespace
