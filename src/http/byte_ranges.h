#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// Ranges honoured in one Range header; more are ignored (whole file) so that
// a short header cannot ask for a multipart answer of thousands of parts.
constexpr std::size_t kMaxRanges = 100;

struct ByteRange {
  std::int64_t start;
  std::int64_t length;
  // The Content-Range value of this range of a file of the given size.
  std::string contentRange(std::int64_t size) const;
};

// What a Range header asks of a file: the whole of it, some ranges of it in
// the order asked, or nothing it holds (416).
struct RangeRequest {
  enum Kind { kWhole, kPartial, kUnsatisfiable } kind = kWhole;
  std::vector<ByteRange> ranges;
};

// Reads a Range header for a file of size bytes. Ranges that start past the
// end are dropped and ends past it are cut; when nothing is left of a
// non-empty file, it is unsatisfiable. A malformed header, more than
// kMaxRanges ranges, ranges adding up to more than the file, or any range of
// an empty file ask for the whole file.
RangeRequest parseRanges(std::string_view header, std::int64_t size);

// A fresh boundary for a multipart/byteranges body: 60 random hex digits.
std::string randomBoundary();

}  // namespace http
