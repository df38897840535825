#pragma once

// Decodes the character references of an attribute value the way a
// browser does, so that the scans see what the browser will see.

#include <cstddef>
#include <string>
#include <string_view>

namespace html {

// Not an error: the decoder reads every value. Where an unknown name is a
// refusal is the tokenizer's to say, so it is reported beside the text.
struct Decoded {
  std::string text;
  // Where a reference written with ";" begins whose name the decoder does
  // not hold, or npos. A browser may decode it to any character.
  std::size_t unknownAt = std::string_view::npos;
  std::string_view unknownName;
};

// What a browser reads in an attribute value once character references are
// decoded.
Decoded decodeAttribute(std::string_view s);

}  // namespace html
