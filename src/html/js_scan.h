#pragma once

// Follows JavaScript far enough to know, at each character, whether it
// stands in an expression, a string, a template literal, a regular
// expression or a comment, and what a "/" would begin.

#include <cstddef>
#include <string_view>

#include "html/context.h"

namespace html {

// What the scans of one character return: the message of a refusal, always a
// string literal, or nullptr to go on. A bare pointer rather than a Status
// because it is returned for every character of a template's scripts and URLs
// (the form page's parse must not pay for an error it almost never has). It
// stays inside the scanner: scanText gives it the offset it met as a
// ScanError, and the parser gives that the template's name and line.
using Refusal = const char*;

// One character of JavaScript. Returns a refusal or nullptr.
Refusal jsChar(Context& c, char ch);

// Takes from s[i] at once a run of characters that jsChar would take one by
// one while changing nothing but what the run's last character leaves: a
// word, spaces, or the inside of a string or comment. Returns the end of the
// run, or i when s[i] must go to jsChar. A '<' always ends a run, because a
// script body watches for its end tag.
std::size_t jsRun(Context& c, std::string_view s, std::size_t i);

// Browsers read "<!--" anywhere in code, and "-->" at the start of a line,
// as the start of a line comment. Where a line starts is not followed, so
// either is refused in an expression: a refusal when rest, whose first
// character is about to go to jsChar, begins with one; else nullptr.
Refusal jsCommentOpener(const Context& c, std::string_view rest);

}  // namespace html
