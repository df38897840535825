#pragma once

// The HTML tokenizer: follows the template's literal text the way a browser
// would, handing script and style to their own scans and attribute values
// to the decoder first.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "html/context.h"

namespace html {

struct ScanError {
  std::size_t offset = 0;  // in the text given to scanText
  std::string message;
};

// Follows a piece of the template's literal text from c, and leaves c in the
// canonical form it takes at the end of a piece.
std::optional<ScanError> scanText(Context& c, std::string_view text);

// An attribute value begins here, within the given delimiters.
void startValue(Context& c, Delim delim);

// The lower-case name of an element the tokenizer tells apart.
std::string_view elementName(Element e);

}  // namespace html
