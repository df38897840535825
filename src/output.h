#pragma once

#include <string_view>

// Writes text and a newline to standard output in one unbuffered write(2), so
// lines printed by concurrent threads never mix.
void printLine(std::string_view text);
