#pragma once

#include <cstddef>
#include <string>

namespace text {

// A number of bytes as a page states a limit: "10 MiB" or "64 KiB" when it
// is a whole number of them, else "1000 bytes".
std::string byteSize(std::size_t bytes);

}  // namespace text
