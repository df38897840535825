#include "http/byte_ranges.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using http::ByteRange;
using http::RangeRequest;

std::string describe(const RangeRequest& r) {
  std::string out = r.kind == RangeRequest::kWhole     ? "whole"
                    : r.kind == RangeRequest::kPartial ? "partial"
                                                       : "unsatisfiable";
  for (const ByteRange& b : r.ranges) {
    out += " [" + std::to_string(b.start) + "+" + std::to_string(b.length) + "]";
  }
  return out;
}

// n one-byte ranges, 0-0,2-2,4-4,...
std::string oneByteRanges(std::size_t n) {
  std::string out = "bytes=";
  for (std::size_t i = 0; i < n; ++i) {
    out += (i == 0 ? "" : ",") + std::to_string(2 * i) + "-" + std::to_string(2 * i);
  }
  return out;
}

std::vector<ByteRange> oneByteParts(std::size_t n) {
  std::vector<ByteRange> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back({static_cast<std::int64_t>(2 * i), 1});
  }
  return out;
}

TEST(ByteRanges, RangeHeaderAgainstTheFileSize) {
  struct Case {
    std::string header;
    std::int64_t size;
    RangeRequest expected;
  };
  constexpr auto kWhole = RangeRequest::kWhole;
  constexpr auto kPartial = RangeRequest::kPartial;
  constexpr auto kUnsatisfiable = RangeRequest::kUnsatisfiable;
  constexpr std::int64_t kTiB = std::int64_t{1} << 40;
  const std::string huge = "99999999999999999999999";
  const std::vector<Case> cases = {
      {"bytes=0-9", 100, {kPartial, {{0, 10}}}},
      // Suffix: the last n bytes, all of them when n is more than the file.
      {"bytes=-5", 100, {kPartial, {{95, 5}}}},
      {"bytes=-100", 100, {kPartial, {{0, 100}}}},
      {"bytes=-" + huge, 100, {kPartial, {{0, 100}}}},
      // Open-ended and cut at the end.
      {"bytes=95-", 100, {kPartial, {{95, 5}}}},
      {"bytes=0-", 100, {kPartial, {{0, 100}}}},
      {"bytes=90-" + huge, 100, {kPartial, {{90, 10}}}},
      {"bytes=99-99", 100, {kPartial, {{99, 1}}}},
      {"bytes=" + std::to_string(kTiB - 1) + "-", kTiB, {kPartial, {{kTiB - 1, 1}}}},
      // Several: kept in the order asked, overlaps included, as long as
      // they add up to no more than the file.
      {"bytes=50-59,0-9", 100, {kPartial, {{50, 10}, {0, 10}}}},
      {"bytes=0-5,3-8", 100, {kPartial, {{0, 6}, {3, 6}}}},
      {"bytes=0-49,50-99", 100, {kPartial, {{0, 50}, {50, 50}}}},
      {"bytes=0-49,-50", 100, {kPartial, {{0, 50}, {50, 50}}}},
      {"bytes=0-50,50-99", 100, {kWhole, {}}},
      {"bytes=0-60,40-99", 100, {kWhole, {}}},
      {"bytes=-60,-60", 100, {kWhole, {}}},
      // Optional white space around the parts, empty list elements skipped.
      {"bytes= 3 - 4 ", 100, {kPartial, {{3, 2}}}},
      {"bytes=\t3-4,\t", 100, {kPartial, {{3, 2}}}},
      {"bytes=,,0-0,,2-2,", 100, {kPartial, {{0, 1}, {2, 1}}}},
      // Past the end: dropped, and unsatisfiable when nothing is left.
      {"bytes=100-,0-1", 100, {kPartial, {{0, 2}}}},
      {"bytes=" + huge + "-,5-6", 100, {kPartial, {{5, 2}}}},
      {"bytes=100-", 100, {kUnsatisfiable, {}}},
      {"bytes=100-100", 100, {kUnsatisfiable, {}}},
      {"bytes=-0", 100, {kUnsatisfiable, {}}},
      {"bytes=200-300,150-", 100, {kUnsatisfiable, {}}},
      {"bytes=" + huge + "-", 100, {kUnsatisfiable, {}}},
      // Nothing of an empty file can be asked for: it is sent whole.
      {"bytes=0-", 0, {kWhole, {}}},
      {"bytes=-5", 0, {kWhole, {}}},
      {"bytes=-0", 0, {kWhole, {}}},
      // Malformed: the whole file, however much of the header was good.
      {"bytes=5-1", 100, {kWhole, {}}},
      {"bytes=abc", 100, {kWhole, {}}},
      {"bytes=", 100, {kWhole, {}}},
      {"bytes=-", 100, {kWhole, {}}},
      {"bytes=--1", 100, {kWhole, {}}},
      {"bytes=+1-2", 100, {kWhole, {}}},
      {"bytes=1-+2", 100, {kWhole, {}}},
      {"bytes=1-2-3", 100, {kWhole, {}}},
      {"bytes=0x1-2", 100, {kWhole, {}}},
      {"bytes=1 2-3", 100, {kWhole, {}}},
      {"bytes=0-1,x", 100, {kWhole, {}}},
      {"bytes=0-1;2-3", 100, {kWhole, {}}},
      {"bytes=100-,5-1", 100, {kWhole, {}}},
      {"items=0-1", 100, {kWhole, {}}},
      {"bytes 0-1", 100, {kWhole, {}}},
      {" bytes=0-1", 100, {kWhole, {}}},
      {"", 100, {kWhole, {}}},
      // Too many: up to kMaxRanges are honoured; one more, the whole file.
      {oneByteRanges(http::kMaxRanges), 1000, {kPartial, oneByteParts(http::kMaxRanges)}},
      {oneByteRanges(http::kMaxRanges) + ",,", 1000, {kPartial, oneByteParts(http::kMaxRanges)}},
      {oneByteRanges(http::kMaxRanges + 1), 1000, {kWhole, {}}},
      {oneByteRanges(http::kMaxRanges) + ",999-", 1000, {kWhole, {}}},
  };
  for (const Case& c : cases) {
    RangeRequest got = http::parseRanges(c.header, c.size);
    const std::string label = "\"" + c.header.substr(0, 60) + "\" of " + std::to_string(c.size);
    EXPECT_EQ(describe(got), describe(c.expected)) << label;
  }
}

TEST(ByteRanges, ContentRangeNamesFirstAndLastByteAndTheSize) {
  EXPECT_EQ((ByteRange{0, 10}.contentRange(100)), "bytes 0-9/100");
  EXPECT_EQ((ByteRange{99, 1}.contentRange(100)), "bytes 99-99/100");
  EXPECT_EQ((ByteRange{0, 1}.contentRange(1)), "bytes 0-0/1");
}

}  // namespace
