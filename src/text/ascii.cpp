/*
 * Lower-cases a copy byte by byte through toLower, keeping its length.
 */
#include "text/ascii.h"

namespace text {

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = toLower(c);
  }
  return out;
}

}  // namespace text
