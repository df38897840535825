// The urlencoded form reader. Two modes, picked by the first byte:
// - raw: the rest is a body; the form read from it must not depend on how
//   the body reader cuts it into reads.
// - built: the rest lists key/value pairs (a line each, key and value split
//   by a tab); they are encoded as a browser would and must read back
//   exactly, the first value of a repeated key winning.
#include "http/form.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.h"
#include "support/fuzz_support.h"

namespace {

// Bounds the reads per body so that one input costs milliseconds: each read
// of the reader under test may grow a 64 KiB buffer.
constexpr std::size_t kMaxReadsPerBody = 64;

http::FormReading readBody(std::string_view body, std::size_t maxChunk,
                           std::string_view contentType) {
  http::StringBody reader{std::string(body), maxChunk};
  http::Request request = http::Request::make(
      "POST", "/paramedicForm", {{"Content-Type", std::string(contentType)}}, &reader);
  return http::readFormChecked(request);
}

// What the reader must find wrong with a body, found the simple way: the
// first pair, in body order, that holds ";" or a "%" without two hex
// digits, and which of the two comes first in it.
http::FormDetail expectedFault(std::string_view body) {
  auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == ';') return http::FormDetail::kSemicolonInPair;
    if (body[i] == '%') {
      if (i + 2 >= body.size() || !hex(body[i + 1]) || !hex(body[i + 2]))
        return http::FormDetail::kBadEscape;
      i += 2;
    }
  }
  return http::FormDetail::kNone;
}

// Every key in a body, decoded the simple way; keys that do not decode are
// probed too, since the reader must then not report them.
std::vector<std::string> probeKeys(std::string_view body) {
  std::vector<std::string> keys;
  while (!body.empty()) {
    std::size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    std::string key(pair.substr(0, pair.find('=')));
    std::replace(key.begin(), key.end(), '+', ' ');
    keys.push_back(std::move(key));
  }
  return keys;
}

void sameForm(const http::Form& a, const http::Form& b, const std::vector<std::string>& keys) {
  fuzz::check(a.fieldsRead() == b.fieldsRead(),
              "the number of fields does not depend on read sizes");
  for (const std::string& key : keys)
    fuzz::check(a.find(key) == b.find(key), "values do not depend on read sizes");
}

std::string encode(std::string_view s, bool plusForSpace) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '*') {
      out.push_back(ch);
    } else if (c == ' ' && plusForSpace) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::uint8_t mode = in.byte();
  std::size_t chunk = std::max<std::size_t>(1 + in.byte(), size / kMaxReadsPerBody + 1);
  constexpr std::string_view kTypes[] = {"application/x-www-form-urlencoded",
                                         "Application/X-WWW-Form-Urlencoded ; charset=UTF-8",
                                         " application/x-www-form-urlencoded\t"};
  std::string_view type = kTypes[(mode >> 1) % std::size(kTypes)];

  if ((mode & 1) == 0) {
    std::string_view body = in.rest();
    http::FormReading whole = readBody(body, SIZE_MAX, type);
    http::FormReading cut = readBody(body, chunk, type);
    std::vector<std::string> keys = probeKeys(body);
    fuzz::check(whole.detail == cut.detail, "faults do not depend on read sizes");
    fuzz::check(whole.detail == expectedFault(body), "a faulty pair is found for what it is");
    fuzz::check(
        whole.fault == (whole.detail == http::FormDetail::kNone ? http::FormFault::kNone
                                                                : http::FormFault::kMalformed),
        "a urlencoded body within the limit is a form unless a pair is faulty");
    sameForm(whole.form, cut.form, keys);
    fuzz::check(whole.form.valueBytes() <= body.size(), "a form holds no more than its body");

    // A form asked for some keys holds of them what a form of every key holds.
    std::vector<std::string_view> asked(keys.begin(),
                                        keys.begin() + std::min<std::size_t>(keys.size(), 16));
    http::StringBody someReader{std::string(body), chunk};
    http::Request someRequest = http::Request::make(
        "POST", "/paramedicForm", {{"Content-Type", std::string(type)}}, &someReader);
    http::FormReading some = http::readFormChecked(someRequest, http::FormRequest{asked});
    fuzz::check(some.detail == whole.detail, "the keys asked for do not change the fault");
    for (std::string_view key : asked)
      fuzz::check(some.form.find(key) == whole.form.find(key),
                  "a key asked for reads what every key reads");

    // Read to its end, as the submission reads it.
    http::StringBody reader{std::string(body), chunk};
    http::Request request = http::Request::make("POST", "/paramedicForm",
                                                {{"Content-Type", std::string(type)}}, &reader);
    http::FormReading checked = http::readFormChecked(request);
    sameForm(whole.form, checked.form, keys);
    char probe;
    Result<std::size_t> after = reader.read(&probe, 1);
    fuzz::check(after.ok() && *after == 0, "the body was read to its end");

    // The same bytes under a type that is no form are refused, not read as an empty form.
    http::StringBody other{std::string(body), chunk};
    http::Request plain =
        http::Request::make("POST", "/paramedicForm", {{"Content-Type", "text/plain"}}, &other);
    http::FormReading refused = http::readFormChecked(plain);
    fuzz::check(
        refused.fault == (body.empty() ? http::FormFault::kNone : http::FormFault::kNotAForm),
        "a body of another media type is refused unless empty");
    fuzz::check(refused.form.empty(), "a refused body yields no values");
    return 0;
  }

  std::vector<std::pair<std::string, std::string>> pairs;
  std::string body;
  while (!in.empty()) {
    std::string_view line = in.line();
    std::size_t tab = line.find('\t');
    std::string key(line.substr(0, tab));
    std::string value(tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1));
    if (!body.empty()) body.push_back('&');
    body += encode(key, mode & 0x80);
    body.push_back('=');
    body += encode(value, mode & 0x80);
    pairs.emplace_back(std::move(key), std::move(value));
  }
  http::FormReading reading = readBody(body, chunk, type);
  const http::Form& form = reading.form;
  fuzz::check(reading.fault == http::FormFault::kNone, "an encoded body is a form");
  fuzz::check(form.fieldsRead() == pairs.size(), "every encoded pair is read");
  for (const auto& pair : pairs) {
    auto first = std::find_if(pairs.begin(), pairs.end(),
                              [&](const auto& p) { return p.first == pair.first; });
    fuzz::check(form.find(pair.first) == std::string_view(first->second),
                "a key reads back its first value");
  }
  return 0;
}
