#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "text/hex.h"

namespace text {

// The unreserved characters of a URL (letters, digits, "-._~"): never
// escaped, and the whole alphabet of a host name.
constexpr bool isUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The bytes a percent-encoder leaves as they are. Every set keeps the
// unreserved characters (letters, digits, "-._~"), which never need an
// escape; the rest is said by each set.
class PercentSet {
 public:
  // Keeps the unreserved characters and those of extra; with keepEscapes an
  // escape already in the input ("%" and two hex digits) stays as it is.
  constexpr PercentSet(std::string_view extra, bool keepEscapes) : keepEscapes_(keepEscapes) {
    for (int c = 0; c < 128; ++c) {
      if (isUnreserved(static_cast<char>(c))) {
        add(static_cast<unsigned char>(c));
      }
    }
    for (char c : extra) {
      add(static_cast<unsigned char>(c));
    }
  }
  constexpr bool keeps(unsigned char c) const { return ((bits_[c >> 6] >> (c & 63)) & 1) != 0; }
  constexpr bool keepsEscapes() const { return keepEscapes_; }

 private:
  constexpr void add(unsigned char c) { bits_[c >> 6] |= std::uint64_t{1} << (c & 63); }

  std::array<std::uint64_t, 4> bits_{};
  bool keepEscapes_;
};

// A value inside a query string, such as a template value after "?q=": only
// the unreserved characters stay, so "&", "=", "#" and "+" cannot split or
// end the parameter the value stands in.
inline constexpr PercentSet kQueryValue{"", false};

// Any bytes as a URL path that decodes back to exactly them: "/" stays as
// the separator, and a "%" is always escaped.
inline constexpr PercentSet kSlashPath{"/", false};

// A path as the router sends it on in Location: the characters a path
// segment may hold (the sub-delimiters, ":" and "@") and "/" stay, and the
// escapes the client sent stay escapes, so the target names what was asked
// for. "?", "#" and a stray "%" are escaped, as they would end or corrupt it.
inline constexpr PercentSet kLocationPath{"!$&'()*+,;=:@/", true};

// A file name from the disk as a path in a listing or a redirect. A "%" in
// a name is a literal percent, so it is escaped like every byte outside the
// set. Of the sub-delimiters, "!'()*" are escaped too: browsers read a link
// the same either way, and the file server's links and Location values have
// always been written so.
inline constexpr PercentSet kFileNamePath{"$&+,/:;=@", false};

// A template value that makes up a URL or its path: only what a URL cannot
// hold is escaped. The reserved characters (gen-delims and sub-delims) and
// escapes already present stay, so a value that is a URL keeps its meaning.
inline constexpr PercentSet kUrlNormalize{":/?#[]@!$&'()*+,;=", true};

// Whether s[i] starts an escape: "%" and two hex digits.
constexpr bool isPercentEscape(std::string_view s, std::size_t i) {
  return s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0;
}

// Appends s to out (anything with append(std::string_view)), each byte the
// set does not keep written as "%XX" in upper case. Runs of kept bytes go
// out in one piece, so a writer that streams does not see them byte by byte.
template <class Out>
void percentEncodeTo(std::string_view s, const PercentSet& set, Out& out) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (set.keeps(c) || (set.keepsEscapes() && isPercentEscape(s, i))) {
      continue;
    }
    out.append(s.substr(run, i - run));
    const char escaped[3] = {'%', kHexUpper[c >> 4], kHexUpper[c & 15]};
    out.append(std::string_view(escaped, 3));
    run = i + 1;
  }
  out.append(s.substr(run));
}

// s percent-encoded with the set.
std::string percentEncode(std::string_view s, const PercentSet& set);

// What "+" means to the decoder: itself in a path, a space in a form.
enum class Plus { kItself, kSpace };

// Appends s to out with every "%XX" decoded; false when an escape is
// malformed ("%" without two hex digits), with out then holding part of s.
bool appendPercentDecoded(std::string& out, std::string_view s, Plus plus = Plus::kItself);

// s percent-decoded; nullopt when an escape is malformed.
std::optional<std::string> percentDecode(std::string_view s);

}  // namespace text
