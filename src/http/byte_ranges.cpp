/*
 * Turns a Range header into byte spans of a file of known size, formats a span for Content-Range,
 * and makes multipart boundaries. parseRanges checks the specs in turn and collects spans as start
 * and length; a syntax error at any point discards what was gathered by returning the untouched
 * whole-file request. Only after the loop does it choose between unsatisfiable, whole and partial.
 * The functions share no state.
 */
#include "http/byte_ranges.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <optional>
#include <random>

#include "http/tokens.h"
#include "text/ascii.h"
#include "text/hex.h"

namespace http {
namespace {

// Random bytes in a multipart boundary; hex-encoded it is 60 characters.
constexpr std::size_t kBoundaryBytes = 30;

}  // namespace

// The last position is inclusive, hence the minus one: start 0 and length 500 of 1000 give "bytes
// 0-499/1000".
std::string ByteRange::contentRange(std::int64_t size) const {
  return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
         std::to_string(size);
}

// A malformed header is ignored (the whole file), as RFC 9110 allows.
RangeRequest parseRanges(std::string_view header, std::int64_t size) {
  RangeRequest whole;
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) {
    return whole;
  }
  header.remove_prefix(kUnit.size());
  RangeRequest out;
  bool noOverlap = false;
  std::size_t specs = 0;
  std::string_view spec;
  for (ListElements list(header); list.next(spec);) {
    // Counted before parsing, so specs later dropped as past the end use up the limit too.
    if (++specs > kMaxRanges) {
      return whole;
    }
    std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) {
      return whole;
    }
    std::string_view first = trimSpace(spec.substr(0, dash));
    std::string_view last = trimSpace(spec.substr(dash + 1));
    if (first.empty()) {
      std::optional<std::int64_t> suffix = text::parseDigits(last);
      if (!suffix) {
        return whole;
      }
      if (*suffix == 0 || size == 0) {
        noOverlap = true;
      } else {
        // A suffix counts back from the end: "-500" of 200 bytes is capped to 200, so start is 0
        // rather than negative.
        std::int64_t length = std::min(*suffix, size);
        out.ranges.push_back({size - length, length});
      }
    } else {
      std::optional<std::int64_t> start = text::parseDigits(first);
      if (!start) {
        return whole;
      }
      std::optional<std::int64_t> end;
      if (!last.empty()) {
        end = text::parseDigits(last);
        // Checked before the size is, so "9-5" makes the header malformed even for a 3-byte file.
        if (!end || *end < *start) {
          return whole;
        }
      }
      if (*start >= size) {
        noOverlap = true;
      } else {
        std::int64_t stop = end ? std::min(*end, size - 1) : size - 1;
        out.ranges.push_back({*start, stop - *start + 1});
      }
    }
  }
  if (out.ranges.empty()) {
    // Nothing of an empty file can be asked for; answering it whole serves
    // clients that add a Range to every request.
    if (noOverlap && size > 0) {
      out.kind = RangeRequest::kUnsatisfiable;
    } else {
      return whole;
    }
    return out;
  }
  std::int64_t total = 0;
  for (const ByteRange& r : out.ranges) {
    total += r.length;
    // Overlaps count each time: "0-,0-" of 10 bytes reaches 20 and yields the whole file.
    if (total > size) {
      return whole;
    }
  }
  out.kind = RangeRequest::kPartial;
  return out;
}

std::string randomBoundary() {
  std::array<unsigned char, kBoundaryBytes> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n <= 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got < bytes.size()) {
    // Without the kernel's generator a clock-seeded one still keeps the
    // boundary unlikely to occur inside the file.
    std::mt19937_64 gen(
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    // Replaces every byte, including those getrandom already delivered; each takes the low eight
    // bits of one draw.
    for (unsigned char& b : bytes) {
      b = static_cast<unsigned char>(gen());
    }
  }
  std::string out;
  for (unsigned char b : bytes) {
    out += text::kHexLower[b >> 4];
    out += text::kHexLower[b & 0xf];
  }
  return out;
}

}  // namespace http
