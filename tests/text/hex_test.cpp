#include "text/hex.h"

#include <gtest/gtest.h>

namespace {

TEST(Hex, DigitsAndValuesAgree) {
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(text::hexValue(text::kHexUpper[static_cast<std::size_t>(i)]), i);
    EXPECT_EQ(text::hexValue(text::kHexLower[static_cast<std::size_t>(i)]), i);
  }
  EXPECT_EQ(text::kHexUpper.substr(9, 2), "9A");
  EXPECT_EQ(text::kHexLower.substr(9, 2), "9a");
  // The neighbours of each digit range, and bytes with the high bit set.
  for (char c : {'/', ':', '@', 'G', '`', 'g', ' ', '\0', '\x80', '\xc1', '\xff'}) {
    EXPECT_EQ(text::hexValue(c), -1) << static_cast<int>(c);
  }
}

}  // namespace
