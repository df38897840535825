#include "http/authority.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/request.h"

namespace {

// One reading of "scheme://authority" serves the request target's host,
// the path of an absolute-form target and the Origin check.
TEST(Authority, SplitHttpUrlReadsSchemeAuthorityAndRest) {
  struct Case {
    const char* url;
    bool http;  // whether it is read as an http(s) URL at all
    const char* scheme;
    const char* authority;
    const char* rest;
  };
  const Case cases[] = {
      {"http://h/x", true, "http", "h", "/x"},
      {"HTTPS://h/", true, "HTTPS", "h", "/"},  // schemes compare without case
      {"https://ed.example.nhs.uk:443", true, "https", "ed.example.nhs.uk:443", ""},
      {"http://h?q=1", true, "http", "h", "?q=1"},
      {"http://h#f/x", true, "http", "h", "#f/x"},
      {"http://u@h/x", true, "http", "u@h", "/x"},  // userinfo is the caller's to refuse
      {"http:///x", true, "http", "", "/x"},
      {"http://", false, "", "", ""},  // nothing after the scheme
      {"https://", false, "", "", ""},
      {"ftp://h", false, "", "", ""},
      {"xhttp://h", false, "", "", ""},
      {"http:/h", false, "", "", ""},
      {"null", false, "", "", ""},
      {"/paramedicForm", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const Case& c : cases) {
    std::optional<http::HttpUrlParts> parts = http::splitHttpUrl(c.url);
    ASSERT_EQ(parts.has_value(), c.http) << c.url;
    if (parts) {
      EXPECT_EQ(parts->scheme, c.scheme) << c.url;
      EXPECT_EQ(parts->authority, c.authority) << c.url;
      EXPECT_EQ(parts->rest, c.rest) << c.url;
    }
  }
}

TEST(Authority, ComparableAuthorityDropsCaseAndDefaultPorts) {
  struct Case {
    const char* authority;
    const char* comparable;
  };
  for (const Case& c :
       {Case{"LocalHost:3333", "localhost:3333"}, Case{"ed.example:80", "ed.example"},
        Case{"ed.example:443", "ed.example"}, Case{"ed.example:8080", "ed.example:8080"},
        Case{"[::1]:443", "[::1]"}, Case{":80", ":80"}, Case{"", ""}}) {
    EXPECT_EQ(http::comparableAuthority(c.authority), c.comparable) << c.authority;
  }
}

// An absolute-form target names the host instead of Host and carries the
// path after its authority.
TEST(Authority, AnAbsoluteFormTargetGivesHostPathAndQuery) {
  struct Case {
    const char* target;
    std::optional<std::string> hostHeader;
    std::optional<std::string> host;
    const char* path;
    const char* query;
  };
  const Case cases[] = {
      {"http://a.example/f?x=1", "b.example", "a.example", "/f", "x=1"},
      {"HTTPS://a.example", "b.example", "a.example", "/", ""},
      {"http://a.example#frag", std::nullopt, "a.example", "/", ""},
      // The query follows the authority at once: the path is empty, as the
      // router has always been given it.
      {"http://a.example?q", std::nullopt, "a.example", "", "q"},
      {"/f?x=1", "b.example", "b.example", "/f", "x=1"},
      {"/f", std::nullopt, std::nullopt, "/f", ""},
      {"http://", "b.example", "b.example", "http://", ""},  // no authority: an origin-form reading
  };
  for (const Case& c : cases) {
    std::vector<http::Header> headers;
    if (c.hostHeader) headers.push_back({"Host", *c.hostHeader});
    http::Request request = http::Request::make("GET", c.target, headers);
    EXPECT_EQ(request.host(), c.host) << c.target;
    EXPECT_EQ(request.path, c.path) << c.target;
    EXPECT_EQ(request.query, c.query) << c.target;
  }
}

}  // namespace
