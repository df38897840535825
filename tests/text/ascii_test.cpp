/*
 * Checks ASCII case folding and strict decimal parsing, each through a table of inputs run in a
 * loop with the input printed on failure.
 */
#include "text/ascii.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace {

TEST(Ascii, CaseIsFoldedForAsciiLettersAlone) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  for (const Case& c :
       {Case{"Content-Length", "content-length", true}, Case{"HTTP", "http", true},
        Case{"", "", true}, Case{"chunked", "chunke", false}, Case{"a", "b", false},
        // '@' and '`' sit next to the letters; bytes past ASCII are not letters.
        Case{"@", "`", false}, Case{"[", "{", false}, Case{"\xC9", "\xE9", false}}) {
    EXPECT_EQ(text::equalsIgnoreCase(c.a, c.b), c.equal) << c.a << " " << c.b;
  }
  // Just M, X, D and C change; the digits, the punctuation and the byte \xC9 come through as they
  // went in.
  EXPECT_EQ(text::lowerAscii("MiXeD-Case_09\xC9@["), "mixed-case_09\xC9@[");
  EXPECT_TRUE(text::startsWithIgnoreCase("HTTPS://h", "https://"));
  // The prefix is longer than the text here, so a matching start is not enough.
  EXPECT_FALSE(text::startsWithIgnoreCase("http:", "http://"));
}

TEST(Ascii, DigitsAreReadOnlyWhenThereAreNothingButDigits) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* s;
    std::optional<std::int64_t> value;
  };
  // '/' and ':' are the bytes next to '0' and '9', so a range check that is off by one would take
  // them.
  for (const Case& c :
       {Case{"0", 0}, Case{"007", 7}, Case{"65535", 65535}, Case{"9223372036854775807", kMax},
        // Past the largest value it stays there: never wraps round.
        Case{"9223372036854775808", kMax}, Case{"99999999999999999999999", kMax},
        Case{"", std::nullopt}, Case{"+1", std::nullopt}, Case{"-1", std::nullopt},
        Case{" 1", std::nullopt}, Case{"1 ", std::nullopt}, Case{"1a", std::nullopt},
        Case{"/", std::nullopt}, Case{":", std::nullopt}}) {
    EXPECT_EQ(text::parseDigits(c.s), c.value) << c.s;
    // A number too large for 64 bits still counts as digits, while the empty string does not.
    EXPECT_EQ(text::isDigits(c.s), c.value.has_value()) << c.s;
  }
}

}  // namespace
