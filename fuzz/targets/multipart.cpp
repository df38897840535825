// The multipart/form-data reader and the Content-Type parameter parser. Two
// modes, picked by the first byte:
// - raw: the first line is a boundary (or a whole Content-Type value), the
//   rest a body; the outcome must not depend on how the body reader cuts the
//   body into reads.
// - built: each line of the rest is a part (text field or file); the body is
//   built as a browser would and its text fields must read back exactly.
#include "http/multipart.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/form.h"
#include "http/request.h"
#include "result.h"
#include "support/fuzz_support.h"

namespace {

// Bounds the reads per body so that one input costs milliseconds: each read
// of the reader under test may grow a 64 KiB buffer.
constexpr std::size_t kMaxReadsPerBody = 64;
constexpr std::size_t kMaxBuiltName = 200;  // keeps built part headers far below their limit

Result<http::Form> readBody(std::string_view body, std::string_view boundary,
                            std::size_t maxChunk) {
  http::StringBody reader{std::string(body), maxChunk};
  http::Form form = http::Form::ofEveryKey();
  if (Status s = http::readMultipart(reader, boundary, form); !s.ok()) return s.error();
  return form;
}

// The names a raw body may carry, taken loosely from every name="..." in it.
std::vector<std::string> probeKeys(std::string_view body) {
  std::vector<std::string> keys;
  constexpr std::string_view kName = "name=\"";
  for (std::size_t at = body.find(kName); at != std::string_view::npos;
       at = body.find(kName, at + 1)) {
    std::size_t start = at + kName.size();
    std::size_t end = body.find('"', start);
    if (end == std::string_view::npos) break;
    keys.emplace_back(body.substr(start, end - start));
  }
  return keys;
}

// A Content-Type parameter value that gives back boundary as it stands.
std::string quotedBoundary(std::string_view boundary) {
  std::string quoted = "\"";
  for (char c : boundary) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

// The body as the submission reads it: every fault is told apart (a limit
// passed from a malformed body), never taken for an empty form, and a form
// is only given once the body has been read to its end.
void checked(std::string_view boundary, std::string_view body, std::size_t chunk) {
  Result<http::Form> direct = readBody(body, boundary, SIZE_MAX);
  http::StringBody reader{std::string(body), chunk};
  http::Request request = http::Request::make(
      "GET", "/paramedicForm",
      {{"Content-Type", "multipart/form-data; boundary=" + quotedBoundary(boundary)}}, &reader);
  http::FormReading reading = http::readFormChecked(request);
  if (direct.ok()) {
    fuzz::check(reading.fault == http::FormFault::kNone, "a well-formed multipart body is a form");
    fuzz::check(reading.form.fieldsRead() == direct->fieldsRead(), "the checked form is the form");
    char probe;
    Result<std::size_t> after = reader.read(&probe, 1);
    fuzz::check(after.ok() && *after == 0, "the body was read to its end, epilogue included");
    fuzz::check(direct->valueBytes() <= body.size(), "a form holds no more than its body");
  } else {
    http::FormFault expected = direct.error().kind == ErrorKind::kLimitPassed
                                   ? http::FormFault::kOverMultipartLimits
                                   : http::FormFault::kMalformed;
    fuzz::check(reading.fault == expected, "a faulty multipart body is refused for what it is");
    fuzz::check(reading.form.empty(), "a refused body yields no values");
  }
}

void raw(fuzz::Input& in, std::uint8_t mode, std::size_t chunk) {
  std::string_view first = in.line();
  std::string_view body = in.rest();
  std::string boundary(first);
  if (mode & 2) {
    Result<std::string> parsed = http::boundaryParameter(first);
    if (!parsed.ok()) return;
    boundary = std::move(*parsed);
  }
  Result<http::Form> whole = readBody(body, boundary, SIZE_MAX);
  Result<http::Form> cut = readBody(body, boundary, chunk);
  if (!boundary.empty()) checked(boundary, body, chunk);
  // boundaryParameter gives boundary="" as it stands; the reader refuses it.
  if (boundary.empty()) fuzz::check(!whole.ok(), "an empty boundary is refused");
  fuzz::check(whole.ok() == cut.ok(), "success does not depend on read sizes");
  if (!whole.ok()) return;
  fuzz::check(whole->fieldsRead() == cut->fieldsRead(),
              "the number of fields does not depend on read sizes");
  std::vector<std::string> keys = probeKeys(body);
  for (const std::string& key : keys)
    fuzz::check(whole->find(key) == cut->find(key), "values do not depend on read sizes");

  // A form asked for some keys holds of them what a form of every key holds.
  std::vector<std::string_view> asked(keys.begin(),
                                      keys.begin() + std::min<std::size_t>(keys.size(), 16));
  http::Form some(asked);
  http::StringBody again{std::string(body), chunk};
  fuzz::check(http::readMultipart(again, boundary, some).ok(),
              "the keys asked for do not change success");
  for (std::string_view key : asked)
    fuzz::check(some.find(key) == whole->find(key), "a key asked for reads what every key reads");

  // The same body through readForm, which finds the boundary itself.
  http::StringBody reader{std::string(body), chunk};
  http::Request request = http::Request::make(
      "POST", "/paramedicForm",
      {{"Content-Type", "multipart/form-data; boundary=" + quotedBoundary(boundary)}}, &reader);
  fuzz::check(http::readFormChecked(request).form.fieldsRead() == whole->fieldsRead(),
              "readForm reads what readMultipart reads");
}

void built(fuzz::Input& in, std::uint8_t mode, std::size_t chunk) {
  std::string boundary = "----qmFuzz";
  for (char c : in.line())
    if (boundary.size() < 70 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
      boundary.push_back(c);
  const std::string delimiter = "\r\n--" + boundary;

  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t parts = 0;
  std::string body = mode & 4 ? "preamble text\r\n" : "";
  while (!in.empty()) {
    std::string_view line = in.line();
    bool file = !line.empty() && line.front() == '@';
    if (file) line.remove_prefix(1);
    std::size_t tab = line.find('\t');
    std::string name(line.substr(0, std::min(tab, kMaxBuiltName)));
    // Controls cannot stand in a header line; browsers percent-encode them.
    for (char& c : name)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
    std::string value(tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1));
    // A value holding the delimiter cannot be sent with this boundary; a
    // browser would have chosen another.
    if (("\r\n" + value).find(delimiter) != std::string::npos) return;
    std::string quotedName;
    for (char c : name) {
      if (c == '"' || c == '\\') quotedName.push_back('\\');
      quotedName.push_back(c);
    }
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + quotedName + "\"";
    if (file) body += "; filename=\"f.txt\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + value + "\r\n";
    ++parts;
    if (!file && !name.empty()) fields.emplace_back(std::move(name), std::move(value));
  }
  body += "--" + boundary + "--\r\n";
  if (mode & 8) body += "epilogue";

  Result<http::Form> form = readBody(body, boundary, chunk);
  if (parts > http::kDefaultLimits.maxMultipartParts) {
    fuzz::check(!form.ok(), "a body of too many parts is refused");
    return;
  }
  fuzz::check(form.ok(), "a well-formed body is read");
  fuzz::check(form->fieldsRead() == fields.size(),
              "every text field is read and every file dropped");
  for (const auto& field : fields) {
    auto first = std::find_if(fields.begin(), fields.end(),
                              [&](const auto& f) { return f.first == field.first; });
    fuzz::check(form->find(field.first) == std::string_view(first->second),
                "a field reads back its first value");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::uint8_t mode = in.byte();
  std::size_t chunk = std::max<std::size_t>(1 + in.byte(), size / kMaxReadsPerBody + 1);
  if (mode & 1)
    built(in, mode, chunk);
  else
    raw(in, mode, chunk);
  return 0;
}
