/*
 * Collects what replaceBytesTo emits for kHtmlReplacements in one string.
 */
#include "text/html_escape.h"

namespace text {

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  replaceBytesTo(s, kHtmlReplacements, out);
  return out;
}

}  // namespace text
