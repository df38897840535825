#pragma once

#include <array>
#include <string>
#include <string_view>

// HTML escaping of text, one set of rules for every page: the template
// engine's, the server's own pages (listings, redirect links) and the one
// page written in code. It lives below http and html so both use the same.

namespace text {

// What each byte becomes; an empty entry keeps the byte as it is.
using ByteReplacements = std::array<std::string_view, 256>;

// The replacements for HTML text, RCDATA and quoted attribute values: the
// five special characters, "+" (which a page read as UTF-7 would take for
// the start of markup) and NUL (which no HTML text may hold; U+FFFD stands
// for it, as a parser would read it).
constexpr ByteReplacements makeHtmlReplacements() {
  ByteReplacements t{};
  t[0] = "\xEF\xBF\xBD";
  t['"'] = "&#34;";
  t['&'] = "&amp;";
  t['\''] = "&#39;";
  t['+'] = "&#43;";
  t['<'] = "&lt;";
  t['>'] = "&gt;";
  return t;
}
inline constexpr ByteReplacements kHtmlReplacements = makeHtmlReplacements();

// Appends s to out (anything with append(std::string_view)), each byte the
// table names replaced. Runs of bytes kept go out in one piece.
template <class Out>
void replaceBytesTo(std::string_view s, const ByteReplacements& table, Out& out) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const std::string_view r = table[static_cast<unsigned char>(s[i])];
    if (r.empty()) {
      continue;
    }
    out.append(s.substr(run, i - run));
    out.append(r);
    run = i + 1;
  }
  out.append(s.substr(run));
}

// s escaped for HTML text or a quoted attribute value.
std::string htmlEscape(std::string_view s);

}  // namespace text
