#pragma once

// Follows CSS far enough to know whether a character stands in a string,
// a comment or elsewhere.

#include <cstddef>
#include <string_view>

#include "html/context.h"

namespace html {

// One character of CSS.
void cssChar(Context& c, char ch);

// Takes from s[i] at once a run of characters that cssChar would take one by
// one while changing nothing but what the run's last character leaves.
// Returns the end of the run, or i when s[i] must go to cssChar. A '<'
// always ends a run, because a style body watches for its end tag.
std::size_t cssRun(Context& c, std::string_view s, std::size_t i);

}  // namespace html
