// Path cleaning, percent-decoding and escaping on arbitrary paths, the
// escaping with every named character set.
#include "http/path.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/fuzz_support.h"
#include "text/percent.h"

namespace {

// Whether every segment of a path that starts with "/" is a real name: no
// empty segment (but the last), no "." and no "..".
bool segmentsClean(std::string_view path) {
  // Starts past the leading slash, which the caller checks first. For "/a/" the loop ends with i
  // at 3, the size, so a trailing slash passes; "/a//b" has an empty segment at 3 and fails.
  std::size_t i = 1;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(i, end - i);
    if (segment == "." || segment == ".." || (segment.empty() && end != path.size())) return false;
    i = end + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The length comes from size, so a NUL byte does not end the path.
  std::string_view path(reinterpret_cast<const char*>(data), size);

  std::string clean = http::cleanPath(path);
  fuzz::check(clean.starts_with('/'), "a clean path starts with a slash");
  fuzz::check(clean.find("//") == std::string::npos, "a clean path has no empty segment");
  fuzz::check(segmentsClean(clean), "a clean path has no dot segments");
  // Empty input needs the extra byte: its clean form holds at least "/", one byte against a size
  // of 0.
  fuzz::check(clean.size() <= path.size() + 1,
              "cleaning never lengthens a path beyond its leading slash");
  fuzz::check(http::cleanPath(clean) == clean, "cleaning is idempotent");
  // The root is left out because it ends with a slash even when the input, such as an empty one,
  // does not.
  if (clean.size() > 1)
    fuzz::check(clean.ends_with('/') == path.ends_with('/'), "a trailing slash survives cleaning");

  std::string escaped = http::escapePath(path);
  std::optional<std::string> back = http::percentDecode(escaped);
  fuzz::check(back && *back == path, "decoding an escaped path gives the path back");

  // Arbitrary input may fail to decode, which is accepted here, unlike for the escaped path above.
  if (std::optional<std::string> decoded = http::percentDecode(path))
    fuzz::check(decoded->size() <= path.size(), "decoding never lengthens");

  for (const text::PercentSet* set : {&text::kQueryValue, &text::kSlashPath, &text::kLocationPath,
                                      &text::kFileNamePath, &text::kUrlNormalize}) {
    std::string encoded = text::percentEncode(path, *set);
    bool onlyKept = true;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
      // Escapes are tested first, or their "%" would be judged as a byte of its own. With the
      // loop's ++i, "%2F" at 0 continues at 3.
      if (text::isPercentEscape(encoded, i)) {
        i += 2;
      } else if (!set->keeps(static_cast<unsigned char>(encoded[i]))) {
        onlyKept = false;
      }
    }
    fuzz::check(onlyKept, "an encoding holds only kept bytes and escapes");
    // A set that keeps escapes leaves an input of "%41" as it stands, and decoding that gives "A",
    // not the input. Such sets are therefore held to idempotence instead of the round trip.
    if (set->keepsEscapes()) {
      fuzz::check(text::percentEncode(encoded, *set) == encoded, "encoding again changes nothing");
    } else {
      fuzz::check(text::percentDecode(encoded) == path, "the encoding decodes to the input");
    }
  }
  return 0;
}
