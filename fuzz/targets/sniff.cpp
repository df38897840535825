// The MIME sniffer on arbitrary bytes: it must name one of the types it
// knows, and look at nothing past the first kSniffLength bytes.
#include "http/sniff.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string type = http::sniffContentType(bytes);
  fuzz::check(!type.empty(), "a sniffed type is never empty");
  fuzz::check(type.find_first_of("\r\n") == std::string::npos,
              "a sniffed type fits on a header line");
  fuzz::check(type.find('/') != std::string::npos, "a sniffed type is a media type");
  if (size > http::kSniffLength)
    fuzz::check(http::sniffContentType(bytes.substr(0, http::kSniffLength)) == type,
                "bytes past the sniffing window change nothing");
  return 0;
}
