#include "http/form.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "http/multipart.h"
#include "http/text.h"
#include "text/percent.h"

namespace http {
namespace {

constexpr std::size_t kUrlencodedReadChunk = 64u << 10;  // bytes asked of the body per read
constexpr std::size_t kDrainChunk = 16u << 10;  // bytes read at a time from a body that is ignored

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
  return text::appendPercentDecoded(out, s, text::Plus::kSpace);
}

// Calls f(rawKey, rawValue) for each pair that counts, until f returns true.
// A ";" once separated pairs too; a pair holding one is ambiguous and is
// dropped rather than split one way or the other. So is an empty pair.
template <class F>
void forEachPair(std::string_view body, F f) {
  while (!body.empty()) {
    std::size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) {
      continue;
    }
    std::size_t eq = pair.find('=');
    std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (f(pair.substr(0, eq), rawValue)) {
      return;
    }
  }
}

// Reads at most kMaxUrlencodedBody + 1 bytes, so that a longer body is seen
// without holding more of it.
FormReading readUrlencoded(Request& request) {
  FormReading out;
  std::string body;
  // A declared length spares the string its doubling as it grows.
  if (auto length = request.header("Content-Length")) {
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    if (ec == std::errc() && end == length->data() + length->size()) {
      // One byte more than the limit is asked for below, to see a longer body.
      body.reserve(std::min(n, kMaxUrlencodedBody) + 1);
    }
  }
  while (body.size() <= kMaxUrlencodedBody) {
    std::size_t want = std::min(kUrlencodedReadChunk, kMaxUrlencodedBody + 1 - body.size());
    std::size_t old = body.size();
    body.resize(old + want);
    Result<std::size_t> got = request.readBody(body.data() + old, want);
    if (!got.ok() || *got > want) {
      out.fault = FormFault::broken;
      return out;
    }
    body.resize(old + *got);
    if (*got == 0) {
      break;
    }
  }
  if (body.size() > kMaxUrlencodedBody) {
    out.fault = FormFault::tooLarge;
    return out;
  }
  // A body read without a declared length grew in steps; it is kept as
  // long as the form, so without the room it did not fill.
  if (body.capacity() > body.size() + body.size() / 8 + 64) {
    body.shrink_to_fit();
  }
  out.form = Form::fromUrlencoded(std::move(body));
  return out;
}

// Reads the rest of the body and throws it away; false when it broke off.
bool drainBody(Request& request) {
  char scratch[kDrainChunk];
  for (;;) {
    Result<std::size_t> got = request.readBody(scratch, sizeof scratch);
    if (!got.ok()) {
      return false;
    }
    if (*got == 0) {
      return true;
    }
  }
}

// Whether the body holds any byte; reads at most one.
Result<bool> bodyHasBytes(Request& request) {
  char first = 0;
  Result<std::size_t> got = request.readBody(&first, 1);
  if (!got.ok()) {
    return got.error();
  }
  return *got > 0;
}

bool urlencodedMethod(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

void appendSize(std::string& out, std::size_t n) {
  while (n >= 0x80) {
    out.push_back(static_cast<char>(0x80 | (n & 0x7f)));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

std::size_t readSize(const char*& p) {
  std::size_t n = 0;
  for (int shift = 0;; shift += 7) {
    auto byte = static_cast<unsigned char>(*p++);
    n |= static_cast<std::size_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) {
      return n;
    }
  }
}

}  // namespace

Form Form::fromUrlencoded(std::string body) {
  Form form;
  std::string scratch;
  forEachPair(body, [&](std::string_view key, std::string_view value) {
    if (decodeComponent(key, scratch) && decodeComponent(value, scratch)) {
      ++form.count_;
    }
    return false;
  });
  form.urlencoded_ = std::move(body);
  return form;
}

std::optional<std::string_view> Form::find(std::string_view key) const {
  const char* p = text_.data();
  const char* end = p + text_.size();
  while (p < end) {
    std::size_t keySize = readSize(p);
    std::size_t valueSize = readSize(p);
    if (keySize == key.size() && std::memcmp(p, key.data(), keySize) == 0) {
      return std::string_view(p + keySize, valueSize);
    }
    p += keySize + valueSize;
  }
  std::optional<std::string_view> found;
  std::string decodedKey;
  std::string decodedValue;
  forEachPair(urlencoded_, [&](std::string_view rawKey, std::string_view rawValue) {
    if (!decodeComponent(rawKey, decodedKey) || decodedKey != key ||
        !decodeComponent(rawValue, decodedValue)) {
      return false;
    }
    found = decoded_.emplace_back(std::move(decodedValue));
    return true;
  });
  return found;
}

std::string_view Form::value(std::string_view key) const {
  return find(key).value_or(std::string_view());
}

void Form::add(std::string_view key, std::string_view value) {
  appendSize(text_, key.size());
  appendSize(text_, value.size());
  text_ += key;
  text_ += value;
  ++count_;
}

namespace {

// The form of readFormChecked, the rest of the body left unread.
FormReading readFormBody(Request& request) {
  FormReading out;
  if (request.body == nullptr) {
    return out;
  }
  std::optional<std::string_view> contentType = request.header("Content-Type");
  std::string_view type = contentType ? mediaType(*contentType) : std::string_view();
  if (equalsIgnoreCase(type, kUrlencodedType) && urlencodedMethod(request.method)) {
    out = readUrlencoded(request);
  } else if (equalsIgnoreCase(type, kMultipartType)) {
    Result<std::string> boundary = boundaryParameter(*contentType);
    if (!boundary.ok()) {
      out.fault = FormFault::malformed;
      return out;
    }
    Result<Form> form = readMultipart(*request.body, *boundary);
    if (form.ok()) {
      out.form = std::move(form).value();
    } else if (request.body->broken()) {
      out.fault = FormFault::broken;
    } else {
      out.fault = multipartLimitPassed(form.error()) ? FormFault::overMultipartLimits
                                                     : FormFault::malformed;
    }
  } else if (!equalsIgnoreCase(type, kUrlencodedType)) {
    // Only an empty body may come without a form's media type.
    Result<bool> any = bodyHasBytes(request);
    if (!any.ok()) {
      out.fault = FormFault::broken;
    } else if (*any) {
      out.fault = FormFault::notAForm;
    }
    return out;
  }
  return out;
}

}  // namespace

FormReading readFormChecked(Request& request) {
  FormReading out = readFormBody(request);
  if (out.fault == FormFault::none && request.body != nullptr && !drainBody(request)) {
    out.fault = FormFault::broken;
  }
  if (out.fault != FormFault::none) {
    out.form = Form();
  }
  return out;
}

Form readForm(Request& request) {
  FormReading out = readFormBody(request);
  return out.fault == FormFault::none ? std::move(out.form) : Form();
}

}  // namespace http
