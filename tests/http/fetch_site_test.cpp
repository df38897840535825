#include "http/fetch_site.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(FetchSite, OnlyACrossSiteFetchIsTold) {
  struct Case {
    const char* name;
    std::vector<http::Header> headers;
    bool crossSite;
  };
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

}  // namespace
