#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "html/ast.h"

namespace html {

// Output gathered in a caller's buffer and handed to the sink in large
// pieces. Once the sink refuses data, everything after is dropped and
// failed() says so.
class Output {
 public:
  Output(Sink& sink, char* buffer, std::size_t capacity)
      : sink_(sink), begin_(buffer), pos_(buffer), end_(buffer + capacity) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void put(char c) {
    if (pos_ == end_) {
      flush();
    }
    *pos_++ = c;
  }
  void append(std::string_view s) {
    if (static_cast<std::size_t>(end_ - pos_) >= s.size()) {
      if (!s.empty()) {
        std::memcpy(pos_, s.data(), s.size());
      }
      pos_ += s.size();
    } else {
      appendSlow(s);
    }
  }
  // Hands everything buffered to the sink.
  bool flush();
  bool failed() const { return failed_; }
  // Bytes produced so far, delivered or not.
  std::uint64_t produced() const { return flushed_ + static_cast<std::uint64_t>(pos_ - begin_); }

 private:
  void appendSlow(std::string_view s);

  Sink& sink_;
  char* begin_;
  char* pos_;
  char* end_;
  std::uint64_t flushed_ = 0;
  bool failed_ = false;
};

// The function that prints a text, integer or empty value with the given
// escaping. Lists and records are refused before it is called.
PrintFn printerFor(Escaper escaper);

// The inert replacement for a URL whose scheme is not allowed: a link to a
// fragment of the same page that no page of this service holds.
inline constexpr std::string_view kUnsafeUrl = "#unsafe-url";
// The replacement for a CSS value that is not plainly safe: a bare word,
// which no property takes as a value.
inline constexpr std::string_view kUnsafeCss = "unsafe-css";
// What stands for an empty value at the start of an unquoted attribute
// value, where nothing at all would let the next attribute become the value.
inline constexpr std::string_view kEmptyUnquoted = "unsafe-empty";

// True when a URL has no scheme or one of http, https and mailto, judged the
// way a browser reads it (surrounding controls and spaces, and tabs and
// newlines anywhere, are ignored). Anything before a ":" that comes ahead of
// every "/" and "?" counts as a scheme.
bool hasSafeScheme(std::string_view url);

// True when a value can stand in CSS as it is: words, numbers, units,
// colours, and nothing that could open a string, comment, function or rule.
bool isSafeCss(std::string_view value);

}  // namespace html
