#pragma once

#include <cstddef>

namespace http {

// The bounds the server and its form readers put on what a peer sends. The
// server owns one Limits and hands it to every Request, whose form readers
// keep to it; pages that state a limit format it from there.
struct Limits {
  std::size_t maxRequestHead = (1u << 20) + 4096;  // bounds memory per request head
  // Stored header fields, each counted at its name, value and
  // kHeaderFieldCost, so that a head of many tiny fields cannot cost many
  // times its size; a head over it is refused like one over maxRequestHead.
  std::size_t maxStoredHead = std::size_t{2} * ((1u << 20) + 4096);
  std::size_t maxChunkSizeLine = 4096;        // a chunk-size line with its extensions
  std::size_t maxTrailerSection = 64u << 10;  // the trailer section, up to its empty line
  std::size_t maxUrlencodedBody = 10u << 20;  // a longer urlencoded body yields no form
  std::size_t maxMultipartParts = 1000;       // bounds per-part bookkeeping
  std::size_t maxMultipartHeaders = 10000;    // bounds header parsing work
  // Bounds memory held for the text fields of a multipart body.
  std::size_t maxMultipartTextBytes = (32u << 20) + (10u << 20);
  // The header block (lines, their CRLFs and the blank line) of one part.
  std::size_t maxPartHeaderBytes = 10u << 10;
};

inline constexpr Limits kDefaultLimits{};

// What each stored header field costs beside its name and value: its record
// (two strings), counted against maxStoredHead.
inline constexpr std::size_t kHeaderFieldCost = 64;
// Counted per multipart text field, beside its name and value, against
// maxMultipartTextBytes.
inline constexpr std::size_t kMultipartFieldOverhead = 200;
// Bytes of a faulty urlencoded pair's key kept to name it in the answer.
inline constexpr std::size_t kMaxFaultKey = 64;

}  // namespace http
