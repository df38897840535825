/*
 * Checks that a byte count is written in MiB or KiB when it is a whole number of them, and in
 * bytes otherwise.
 */
#include "text/byte_size.h"

#include <gtest/gtest.h>

namespace {

TEST(ByteSize, WholeUnitsAreNamedAndTheRestCounted) {
  struct Case {
    std::size_t bytes;
    const char* text;
  };
  // (1 << 20) + 4096 is no whole number of MiB, but it is 1024 + 4 = 1028 KiB.
  for (const Case& c : {Case{10u << 20, "10 MiB"}, Case{(32u << 20) + (10u << 20), "42 MiB"},
                        Case{64u << 10, "64 KiB"}, Case{(1u << 20) + 4096, "1028 KiB"},
                        Case{(10u << 20) + 1, "10485761 bytes"}, Case{1000, "1000 bytes"},
                        Case{1, "1 byte"}, Case{0, "0 bytes"}}) {
    EXPECT_EQ(text::byteSize(c.bytes), c.text) << c.bytes;
  }
}

}  // namespace
