/*
 * Checks table by table how a request is judged to come from another site's page. Requests are
 * built in memory with http::Request::make, so no server or socket takes part. The tests cover the
 * verdict drawn from Sec-Fetch-Site, then the comparison of Origin with the host the request
 * names, then the two combined. Each table holds both outcomes, so a check that gave one constant
 * answer would fail.
 */
#include "http/fetch_site.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(FetchSite, OnlyACrossSiteFetchIsTold) {
  struct Case {
    const char* name;
    std::vector<http::Header> headers;
    bool crossSite;
  };
  // The value is compared as a whole after trimming and without case: " Cross-Site " matches,
  // "cross-site-ish" does not. Repeated header lines all count, so a cross-site line after a
  // same-origin one still gives true; reading the first line alone would miss it.
  const std::vector<Case> cases = {
      {"no header: nothing known", {}, false},
      {"cross-site", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"name and value in another case, space around", {{"sec-fetch-site", " Cross-Site "}}, true},
      {"same-origin", {{"Sec-Fetch-Site", "same-origin"}}, false},
      {"same-site", {{"Sec-Fetch-Site", "same-site"}}, false},
      {"typed or bookmarked", {{"Sec-Fetch-Site", "none"}}, false},
      {"a second line saying cross-site",
       {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "cross-site"}},
       true},
      {"a longer word is not it", {{"Sec-Fetch-Site", "cross-site-ish"}}, false},
      {"another header", {{"Sec-Fetch-Mode", "cross-site"}}, false},
  };
  for (const Case& c : cases) {
    http::Request request = http::Request::make("GET", "/paramedicForm", c.headers);
    EXPECT_EQ(http::crossSiteRequest(request), c.crossSite) << c.name;
  }
}

// The cases a form posted from another site's page comes in: only an
// Origin naming exactly the host the request went to is the service's own.
TEST(FetchSite, AnOriginIsOursOnlyWhenItNamesTheHostTheRequestWentTo) {
  struct Case {
    const char* target;
    std::optional<std::string> origin;  // nullopt: no Origin header
    std::optional<std::string> host;    // nullopt: no Host header
    bool foreign;
  };
  // Only the host and port have to agree: http and https are both accepted for the same host, but
  // ftp is not. Default ports are dropped before comparing, so an Origin with :80 equals a Host
  // without a port, while 3334 against 3333 stays different.
  const Case cases[] = {
      {"/paramedicForm", std::nullopt, "localhost:3333", false},  // scripts, older clients
      {"/paramedicForm", "http://localhost:3333", "localhost:3333", false},
      {"/paramedicForm", "HTTP://LocalHost:3333", "localhost:3333", false},
      {"/paramedicForm", " http://localhost:3333 ", "localhost:3333", false},
      // Through a TLS front end, with and without a default port on either side.
      {"/paramedicForm", "https://ed.example.nhs.uk", "ed.example.nhs.uk", false},
      {"/paramedicForm", "http://ed.example.nhs.uk:80", "ed.example.nhs.uk", false},
      {"/paramedicForm", "https://ed.example.nhs.uk:443", "ed.example.nhs.uk:443", false},
      // An absolute-form target names the host, not Host.
      {"http://a.example/paramedicForm", "http://a.example", "b.example", false},
      {"http://a.example/paramedicForm", "http://b.example", "b.example", true},
      {"/paramedicForm", "http://evil.example", "localhost:3333", true},
      {"/paramedicForm", "null", "localhost:3333", true},  // sandboxed frames, data: pages
      {"/paramedicForm", "http://localhost:3334", "localhost:3333", true},
      {"/paramedicForm", "http://localhost", "localhost:3333", true},
      {"/paramedicForm", "http://localhost:3333.evil.example", "localhost:3333", true},
      {"/paramedicForm", "ftp://localhost:3333", "localhost:3333", true},
      {"/paramedicForm", "http://localhost:3333/", "localhost:3333", true},  // not a bare origin
      {"/paramedicForm", "http://u@localhost:3333", "localhost:3333", true},
      {"/paramedicForm", "http://", "localhost:3333", true},
      {"/paramedicForm", "http:///", "localhost:3333", true},
      {"/paramedicForm", "", "localhost:3333", true},
      {"/paramedicForm", "http://localhost:3333", std::nullopt, true},  // no host to match
  };
  for (const Case& c : cases) {
    std::vector<http::Header> headers;
    if (c.host) headers.push_back({"Host", *c.host});
    // A header is added only when its optional holds a value. The row with "" therefore sends an
    // empty Origin, which is foreign, whereas nullopt sends none, which is not.
    if (c.origin) headers.push_back({"Origin", *c.origin});
    http::Request request = http::Request::make("POST", c.target, headers);
    EXPECT_EQ(http::foreignOrigin(request), c.foreign)
        << c.target << " Origin " << c.origin.value_or("(none)");
  }
}

TEST(FetchSite, EitherSignOfAnotherSiteIsEnough) {
  struct Case {
    std::vector<http::Header> headers;
    bool another;
  };
  // The last row has a matching Origin yet is still true: a good sign from one header does not
  // outweigh a bad one from the other.
  const std::vector<Case> cases = {
      {{{"Host", "h"}}, false},
      {{{"Host", "h"}, {"Origin", "http://h"}, {"Sec-Fetch-Site", "same-origin"}}, false},
      {{{"Host", "h"}, {"Origin", "http://evil.example"}}, true},
      {{{"Host", "h"}, {"Sec-Fetch-Site", "cross-site"}}, true},
      {{{"Host", "h"}, {"Origin", "http://h"}, {"Sec-Fetch-Site", "cross-site"}}, true},
  };
  for (const Case& c : cases) {
    http::Request request = http::Request::make("POST", "/paramedicForm", c.headers);
    EXPECT_EQ(http::fromAnotherSite(request), c.another) << c.headers.size();
  }
}

}  // namespace
