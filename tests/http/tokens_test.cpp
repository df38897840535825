/*
 * Checks which bytes may form a token, how a list splits into elements, and whether a list holds a
 * given token. Quoted strings recur in the list cases, since a comma inside quotes must not end an
 * element.
 */
#include "http/tokens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Tokens, TokenCharactersAreThoseOfTheGrammar) {
  // tchar as RFC 9110 lists it.
  const std::string listed = "!#$%&'*+-.^_`|~";
  for (int c = 0; c < 256; ++c) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    bool expected = alnum || (c != 0 && listed.find(static_cast<char>(c)) != std::string::npos);
    EXPECT_EQ(http::isTokenChar(static_cast<char>(c)), expected) << c;
  }
  EXPECT_TRUE(http::isToken("Content-Type"));
  // The empty string holds no bad character, yet it is no token either.
  for (const char* bad : {"", "a b", "x:", "\"q\"", "caf\xC3\xA9"}) {
    EXPECT_FALSE(http::isToken(bad)) << bad;
  }
}

TEST(Tokens, ListElementsSplitAtCommasOutsideQuotes) {
  struct Case {
    std::string list;
    std::vector<std::string> elements;
  };
  // Elements keep their quotes, lose the blanks around them and are dropped when empty, so " a , b
  // ,, c " yields three.
  const Case cases[] = {
      {"", {}},
      {" , ,, ", {}},
      {"a", {"a"}},
      {" a , b ,, c ", {"a", "b", "c"}},
      {"a,\tb\t,", {"a", "b"}},
      {"W/\"a,b\", *", {"W/\"a,b\"", "*"}},
      {"\"a\",\"b\"", {"\"a\"", "\"b\""}},
      {"x;p=\",chunked,\", chunked", {"x;p=\",chunked,\"", "chunked"}},
      // A quote left open takes the rest of the list.
      {"gzip, \"x, chunked", {"gzip", "\"x, chunked"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    std::string_view element;
    for (http::ListElements list(c.list); list.next(element);) got.emplace_back(element);
    EXPECT_EQ(got, c.elements) << c.list;
  }
}

TEST(Tokens, ListHasTokenComparesWholeElementsWithoutCase) {
  struct Case {
    const char* list;
    bool has;
  };
  // The list a, "b,close" has two elements, a and the whole quoted string, so close is not an
  // element there.
  const Case cases[] = {
      {"close", true},      {"keep-alive, Close", true}, {" CLOSE ,", true}, {"closed", false},
      {"\"close\"", false}, {"a, \"b,close\"", false},   {"", false},        {"clo se", false},
  };
  for (const Case& c : cases) EXPECT_EQ(http::listHasToken(c.list, "close"), c.has) << c.list;
}

}  // namespace
