/*
 * Wraps the streaming encoder for strings, and decodes in one pass that stops at the first
 * malformed escape.
 */
#include "text/percent.h"

namespace text {

std::string percentEncode(std::string_view s, const PercentSet& set) {
  std::string out;
  out.reserve(s.size());
  percentEncodeTo(s, set, out);
  return out;
}

bool appendPercentDecoded(std::string& out, std::string_view s, Plus plus) {
  out.reserve(out.size() + s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (!isPercentEscape(s, i)) {
        return false;
      }
      // Two digits make one byte: "%2F" gives 2 * 16 + 15 = 47, "/".
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && plus == Plus::kSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  if (!appendPercentDecoded(out, s)) {
    return std::nullopt;
  }
  // Reached only when the whole input decoded; a partial result is dropped above.
  return out;
}

}  // namespace text
