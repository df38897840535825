/*
 * Pins down three path helpers by example: lexical cleaning, where "/a/b/" keeps its last slash
 * but "/a/b/.." ends as "/a" without one; strict percent decoding, which gives no value at all for
 * a broken escape; and escaping.
 */
#include "http/path.h"

#include <gtest/gtest.h>

namespace {

TEST(CleanPath, FollowsLexicalRules) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"//a///b//", "/a/b/"},
      {"/a/./b", "/a/b"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/../../..", "/"},
      {"/../a", "/a"},
      {"/er/../er", "/er"},
      {"//er", "/er"},
      {"/..a/b.", "/..a/b."},
      {"/.../x", "/.../x"},
  };
  for (const Case& c : cases) EXPECT_EQ(http::cleanPath(c.in), c.out) << "input " << c.in;
}

TEST(PercentDecode, DecodesEscapesAndRefusesBrokenOnes) {
  EXPECT_EQ(http::percentDecode("/a%2Fb%20c"), "/a/b c");
  EXPECT_EQ(http::percentDecode("%41%6a+"), "Aj+");  // '+' means itself in a path
  // The length is explicit because a literal holding just a NUL would convert to an empty string.
  EXPECT_EQ(http::percentDecode("%00"), std::string(1, '\0'));
  EXPECT_EQ(http::percentDecode(""), "");
  for (const char* bad : {"%", "%4", "%zz", "a%4g", "%%41"})
    EXPECT_EQ(http::percentDecode(bad), std::nullopt) << bad;
}

TEST(EscapePath, KeepsSlashesAndUnreservedOnly) {
  EXPECT_EQ(http::escapePath("/a b/c~d-e_f.g"), "/a%20b/c~d-e_f.g");
  EXPECT_EQ(http::escapePath("x?#%<>\"&"), "x%3F%23%25%3C%3E%22%26");
  EXPECT_EQ(http::escapePath("\xC3\xA9"), "%C3%A9");
  // The literal "%2F" must be escaped to "%252F", or decoding would return a slash in its place.
  EXPECT_EQ(http::percentDecode(http::escapePath("any \x01 bytes/%2F")), "any \x01 bytes/%2F");
}

}  // namespace
