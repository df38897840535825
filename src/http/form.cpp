#include "http/form.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "http/multipart.h"
#include "http/text.h"

namespace http {
namespace {

constexpr std::size_t kUrlencodedReadChunk = 64u << 10;  // bytes asked of the body per read
// Keeps every offset and size of a Form field within its 32 bits.
constexpr std::size_t kMaxFormText = std::numeric_limits<std::uint32_t>::max();

constexpr std::string_view kUrlencodedType = "application/x-www-form-urlencoded";
constexpr std::string_view kMultipartType = "multipart/form-data";

// The media type of a Content-Type value, without its parameters.
std::string_view mediaType(std::string_view contentType) {
  return trimSpace(contentType.substr(0, contentType.find(';')));
}

// Decodes one key or value of a urlencoded pair: "+" is a space and "%XX"
// a byte; false when an escape is malformed.
bool decodeComponent(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size()) {
        return false;
      }
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) {
        return false;
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

void parseUrlencoded(std::string_view body, Form& form) {
  form.reserve(static_cast<std::size_t>(std::count(body.begin(), body.end(), '&')) + 1,
               body.size());
  std::string key;
  std::string value;
  while (!body.empty()) {
    std::size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    // A ";" once separated pairs too; a pair holding one is ambiguous and
    // is dropped rather than split one way or the other.
    if (pair.empty() || pair.find(';') != std::string_view::npos) {
      continue;
    }
    std::size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!decodeComponent(rawKey, key) || !decodeComponent(rawValue, value)) {
      continue;
    }
    form.add(key, value);
  }
}

// Reads at most kMaxUrlencodedBody + 1 bytes, so that a longer body is seen
// without holding more of it.
Form readUrlencoded(Request& request) {
  std::string body;
  while (body.size() <= kMaxUrlencodedBody) {
    std::size_t want = std::min(kUrlencodedReadChunk, kMaxUrlencodedBody + 1 - body.size());
    std::size_t old = body.size();
    body.resize(old + want);
    Result<std::size_t> got = request.readBody(body.data() + old, want);
    if (!got.ok() || *got > want) {
      return {};
    }
    body.resize(old + *got);
    if (*got == 0) {
      break;
    }
  }
  if (body.size() > kMaxUrlencodedBody) {
    return {};
  }
  Form form;
  parseUrlencoded(body, form);
  return form;
}

bool urlencodedMethod(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

std::optional<std::string_view> Form::find(std::string_view key) const {
  for (const Field& f : fields_) {
    if (f.keySize == key.size() && std::memcmp(text_.data() + f.at, key.data(), key.size()) == 0) {
      return std::string_view(text_.data() + f.at + f.keySize, f.valueSize);
    }
  }
  return std::nullopt;
}

std::string_view Form::value(std::string_view key) const {
  return find(key).value_or(std::string_view());
}

void Form::add(std::string_view key, std::string_view value) {
  if (key.size() + value.size() > kMaxFormText - text_.size()) {
    return;
  }
  Field f{static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(key.size()),
          static_cast<std::uint32_t>(value.size())};
  text_ += key;
  text_ += value;
  fields_.push_back(f);
}

void Form::reserve(std::size_t fields, std::size_t textBytes) {
  fields_.reserve(fields);
  text_.reserve(std::min(textBytes, kMaxFormText));
}

Form readForm(Request& request) {
  std::optional<std::string_view> contentType = request.header("Content-Type");
  if (!contentType) {
    return {};
  }
  std::string_view type = mediaType(*contentType);
  if (equalsIgnoreCase(type, kUrlencodedType)) {
    if (!urlencodedMethod(request.method)) {
      return {};
    }
    return readUrlencoded(request);
  }
  if (equalsIgnoreCase(type, kMultipartType)) {
    if (request.body == nullptr) {
      return {};
    }
    Result<std::string> boundary = boundaryParameter(*contentType);
    if (!boundary.ok()) {
      return {};
    }
    Result<Form> form = readMultipart(*request.body, *boundary);
    if (!form.ok()) {
      return {};
    }
    return std::move(form).value();
  }
  return {};
}

}  // namespace http
