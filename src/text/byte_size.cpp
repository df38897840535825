/*
 * Picks the largest unit that divides the count exactly, so 1536 stays "1536 bytes".
 */
#include "text/byte_size.h"

namespace text {

std::string byteSize(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024;
  constexpr std::size_t kMiB = kKiB * kKiB;
  // Zero divides evenly too; this check leaves it "0 bytes".
  if (bytes != 0 && bytes % kMiB == 0) {
    return std::to_string(bytes / kMiB) + " MiB";
  }
  if (bytes != 0 && bytes % kKiB == 0) {
    return std::to_string(bytes / kKiB) + " KiB";
  }
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

}  // namespace text
