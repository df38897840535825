/*
 * Checks two helpers: sendRedirect, which writes the status, Location and an optional HTML link by
 * the given rules, and urlOnRequestHost, which builds an absolute URL from the request or refuses.
 * Redirects run through a ResponseWriter on an in-memory transport and the parsed answer is
 * compared part by part; the URL cases need no response.
 */
#include "http/redirect.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/test_support.h"

namespace {

using testing_support::StringTransport;

testing_support::Response redirected(const std::string& method, const std::string& target,
                                     const std::string& to, const http::RedirectRules& rules) {
  StringTransport transport;
  http::Request request = http::Request::make(method, target);
  {
    // The inner scope destroys the writer before the output is parsed, because a short answer
    // waits in its buffer and the destructor sends what is still held.
    http::ResponseWriter response(transport, request, true);
    http::sendRedirect(request, response, to, rules);
  }
  return testing_support::parseResponse(transport.out);
}

// The query reaches Location as it came but is HTML-escaped inside the link. GET gets type and
// body, HEAD the type alone, POST neither.
constexpr http::RedirectRules kWithLink{301, http::QueryEcho::kAlways,
                                        http::RedirectBody::kLinkForGet};
// Under kVisible the query is echoed whole or not at all: "sort=1" is appended, while a single
// space or DEL byte drops all of it.
constexpr http::RedirectRules kVisibleQuery{301, http::QueryEcho::kVisible,
                                            http::RedirectBody::kNone};
constexpr http::RedirectRules kFixed{302, http::QueryEcho::kNone, http::RedirectBody::kLinkForGet};

TEST(Redirect, StatusLocationAndBodyFollowTheRules) {
  struct Case {
    const char* method;
    const char* target;
    const char* to;
    http::RedirectRules rules;
    int status;
    const char* location;
    bool typed;  // Content-Type "text/html; charset=utf-8"
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/x", "/x/", kWithLink, 301, "/x/", true,
       "<a href=\"/x/\">Moved Permanently</a>.\n\n"},
      {"GET", "/x?a=1&b='<'", "/x/", kWithLink, 301, "/x/?a=1&b='<'", true,
       "<a href=\"/x/?a=1&amp;b=&#39;&lt;&#39;\">Moved Permanently</a>.\n\n"},
      {"HEAD", "/x?q", "/x/", kWithLink, 301, "/x/?q", true, ""},
      {"POST", "/x?q", "/x/", kWithLink, 301, "/x/?q", false, ""},
      // An empty query ("/x?") adds nothing.
      {"GET", "/x?", "/x/", kWithLink, 301, "/x/", true,
       "<a href=\"/x/\">Moved Permanently</a>.\n\n"},
      {"GET", "/d?sort=1", "d/", kVisibleQuery, 301, "d/?sort=1", false, ""},
      {"GET", "/d?a b", "d/", kVisibleQuery, 301, "d/", false, ""},
      {"GET", "/d?a\x7f", "d/", kVisibleQuery, 301, "d/", false, ""},
      {"GET", "/f?age=12", "http://h:3333/paramedic", kFixed, 302, "http://h:3333/paramedic", true,
       "<a href=\"http://h:3333/paramedic\">Found</a>.\n\n"},
      {"HEAD", "/f", "http://h/p", kFixed, 302, "http://h/p", true, ""},
      {"PUT", "/f", "http://h/p", kFixed, 302, "http://h/p", false, ""},
  };
  for (const Case& c : cases) {
    testing_support::Response r = redirected(c.method, c.target, c.to, c.rules);
    std::string what = std::string(c.method) + " " + c.target;
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.header("Location"), c.location) << what;
    EXPECT_EQ(r.header("Content-Type"),
              c.typed ? std::optional<std::string>("text/html; charset=utf-8") : std::nullopt)
        << what;
    EXPECT_EQ(r.body, c.body) << what;
  }
}

// The host in an absolute target wins over the Host header, so a.example is used and not
// b.example. Otherwise Host must be a name or a bracketed IPv6 address with an optional port;
// "host:", port 65536 and a name of 256 characters all give no URL.
TEST(Redirect, UrlOnRequestHostTakesOnlyAWellFormedHost) {
  struct Case {
    const char* target;
    std::optional<std::string> host;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"/f", "localhost:3333", "http://localhost:3333/p"},
      {"/f", "ed.example", "http://ed.example/p"},
      {"/f", "10.0.0.7:80", "http://10.0.0.7:80/p"},
      {"/f", "[::1]:3333", "http://[::1]:3333/p"},
      {"/f", "[fe80::1]", "http://[fe80::1]/p"},
      {"http://a.example/f", "b.example", "http://a.example/p"},
      {"/f", std::nullopt, std::nullopt},
      {"/f", "", std::nullopt},
      {"/f", "evil.example/x", std::nullopt},
      {"/f", "a@b", std::nullopt},
      {"/f", "host:", std::nullopt},
      {"/f", "host:65536", std::nullopt},
      {"/f", "host:123456", std::nullopt},
      {"/f", ":3333", std::nullopt},
      {"/f", "[::1", std::nullopt},
      {"/f", "[]", std::nullopt},
      {"/f", "[::g]", std::nullopt},
      {"/f", "[::1]x", std::nullopt},
      {"/f", std::string(256, 'a'), std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<http::Header> headers;
    // Without a value no Host header is added, which is a different input from an empty one,
    // though both end in nullopt.
    if (c.host) headers.push_back({"Host", *c.host});
    http::Request request = http::Request::make("POST", c.target, headers);
    EXPECT_EQ(http::urlOnRequestHost(request, "/p"), c.url)
        << c.target << " Host " << c.host.value_or("(none)");
  }
}

}  // namespace
