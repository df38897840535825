#include "http/form.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <utility>

#include "http/multipart.h"
#include "http/tokens.h"
#include "text/ascii.h"
#include "text/hex.h"

namespace http {

Form::Form(std::span<const std::string_view> keys)
    : keys_(keys.begin(), keys.end()), values_(keys.size()), givenFlags_(keys.size(), false) {
  for (const std::string& key : keys_) {
    longestKey_ = std::max(longestKey_, key.size());
  }
}

Form Form::ofEveryKey() {
  Form form;
  form.everyKey_ = true;
  form.longestKey_ = SIZE_MAX;
  return form;
}

int Form::slotFor(std::string_view key) {
  if (!everyKey_) {
    return indexOf(key);
  }
  auto [it, added] = index_.try_emplace(std::string(key), keys_.size());
  if (added) {
    keys_.emplace_back(key);
    values_.emplace_back();
    givenFlags_.push_back(false);
  }
  return static_cast<int>(it->second);
}

int Form::indexOf(std::string_view key) const {
  if (everyKey_) {
    auto it = index_.find(std::string(key));
    return it == index_.end() ? -1 : static_cast<int>(it->second);
  }
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == key) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::optional<std::string_view> Form::find(std::string_view key) const {
  int i = indexOf(key);
  if (i < 0 || !givenFlags_[static_cast<std::size_t>(i)]) {
    return std::nullopt;
  }
  return std::string_view(values_[static_cast<std::size_t>(i)]);
}

std::string_view Form::value(std::string_view key) const {
  return find(key).value_or(std::string_view());
}

std::string Form::take(std::size_t index) {
  if (index >= values_.size()) {
    return {};
  }
  valueBytes_ -= std::min(valueBytes_, values_[index].size());
  return std::exchange(values_[index], std::string());
}

std::string* Form::firstValue(std::size_t index) {
  if (index >= values_.size() || givenFlags_[index]) {
    return nullptr;
  }
  givenFlags_[index] = true;
  ++given_;
  return &values_[index];
}

std::size_t Form::capacity() const {
  std::size_t n = 0;
  for (const std::string& v : values_) {
    n += v.capacity();
  }
  return n;
}

void Form::clear() {
  for (std::string& v : values_) {
    std::string().swap(v);
  }
  std::fill(givenFlags_.begin(), givenFlags_.end(), false);
  given_ = 0;
  valueBytes_ = 0;
}

namespace {

constexpr std::size_t kUrlencodedReadChunk = 64u << 10;  // bytes asked of the body per read
constexpr std::size_t kDrainChunk = 16u << 10;  // bytes read at a time from a body that is ignored

constexpr std::string_view kUrlencodedType = "application/x-www-form-urlencoded";
constexpr std::string_view kMultipartType = "multipart/form-data";

// The media type of a Content-Type value, without its parameters.
std::string_view mediaType(std::string_view contentType) {
  return trimSpace(contentType.substr(0, contentType.find(';')));
}

}  // namespace

void appendGrowing(std::string& s, std::string_view data, std::size_t most) {
  std::size_t need = s.size() + data.size();
  if (need > s.capacity()) {
    // reserve() on a string with room would round up to twice its room
    // again; a new string takes exactly what it is asked for.
    std::string grown;
    grown.reserve(std::max(need, std::min(2 * s.capacity(), most)));
    grown.append(s);
    s.swap(grown);
  }
  s.append(data);
}

namespace {

// The bytes that end a run of plain bytes in a urlencoded body.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("&=%+;")) {
    t[c] = true;
  }
  return t;
}();

// Decodes a urlencoded body as it streams past, in one pass: each pair's
// key is decoded as far as it could still be one asked for, and a value is
// decoded straight into the form only when it is the first of such a key.
// "+" is a space and "%XX" a byte. A pair with a malformed escape, or with a
// ";" (once a separator too, so a pair holding one reads two ways), is a
// fault; an empty pair is skipped.
class UrlencodedDecoder {
 public:
  UrlencodedDecoder(Form& form, std::size_t maxValueBytes)
      : form_(form), maxValueBytes_(maxValueBytes) {}

  // rest: how many more bytes the body may still bring after data.
  void feed(std::string_view data, std::size_t rest) {
    std::size_t i = 0;
    while (i < data.size() && fault_ == FormDetail::kNone) {
      if (hexNeeded_ > 0) {
        ++i;
        escapeDigit(data[i - 1], data.size() - i + rest);
        continue;
      }
      std::size_t run = i;
      while (run < data.size() && !kSpecial[static_cast<unsigned char>(data[run])]) {
        ++run;
      }
      if (run > i) {
        plain(data.substr(i, run - i), data.size() - run + rest);
        i = run;
        continue;
      }
      char c = data[i++];
      switch (c) {
        case '&':
          endPair();
          break;
        case '=':
          if (inValue_) {
            plain("=", data.size() - i + rest);
          } else {
            started_ = true;
            startValue();
          }
          break;
        case '%':
          noteRaw("%");
          started_ = true;
          hexNeeded_ = 2;
          break;
        case '+':
          noteRaw("+");
          started_ = true;
          decoded(' ', data.size() - i + rest);
          break;
        default:  // ';'
          noteRaw(";");
          fail(FormDetail::kSemicolonInPair);
          break;
      }
    }
  }

  // The body has ended: the last pair ends with it.
  void finish() {
    if (fault_ == FormDetail::kNone) {
      endPair();
    }
  }

  FormDetail fault() const { return fault_; }
  std::string& faultKey() { return rawKey_; }

 private:
  void plain(std::string_view run, std::size_t rest) {
    started_ = true;
    if (!inValue_) {
      noteRaw(run);
      appendKey(run);
    } else if (sink_ != nullptr) {
      store(run, rest);
    }
  }

  void decoded(char c, std::size_t rest) {
    if (!inValue_) {
      appendKey(std::string_view(&c, 1));
    } else if (sink_ != nullptr) {
      store(std::string_view(&c, 1), rest);
    }
  }

  void escapeDigit(char c, std::size_t rest) {
    noteRaw(std::string_view(&c, 1));
    int v = text::hexValue(c);
    if (v < 0) {
      fail(FormDetail::kBadEscape);
      return;
    }
    if (--hexNeeded_ == 1) {
      high_ = v;
      return;
    }
    decoded(static_cast<char>(high_ * 16 + v), rest);
  }

  void appendKey(std::string_view s) {
    // A key longer than every key asked for can match none: no need to hold it.
    if (s.size() <= form_.longestKey() - key_.size()) {
      key_ += s;
    } else {
      keyTooLong_ = true;
    }
  }

  void noteRaw(std::string_view s) {
    if (!inValue_ && rawKey_.size() < kMaxFaultKey) {
      rawKey_ += s.substr(0, kMaxFaultKey - rawKey_.size());
    }
  }

  void store(std::string_view s, std::size_t rest) {
    if (form_.valueBytes() + s.size() > maxValueBytes_) {
      fail(FormDetail::kValuesTooLarge);
      return;
    }
    appendGrowing(*sink_, s, sink_->size() + s.size() + rest);
    form_.countBytes(s.size());
  }

  // The key is whole: its value goes into the form if it is the first of
  // a key asked for.
  void startValue() {
    inValue_ = true;
    int index = keyTooLong_ ? -1 : form_.slotFor(key_);
    sink_ = index < 0 ? nullptr : form_.firstValue(static_cast<std::size_t>(index));
  }

  void endPair() {
    if (hexNeeded_ > 0) {
      fail(FormDetail::kBadEscape);
      return;
    }
    if (started_) {
      if (!inValue_) {
        startValue();  // a pair without "=": the key with an empty value
      }
      form_.countField();
    }
    inValue_ = false;
    started_ = false;
    keyTooLong_ = false;
    sink_ = nullptr;
    key_.clear();
    rawKey_.clear();
  }

  void fail(FormDetail fault) {
    fault_ = fault;
    sink_ = nullptr;
  }

  Form& form_;
  std::size_t maxValueBytes_;
  FormDetail fault_ = FormDetail::kNone;
  bool inValue_ = false;
  bool started_ = false;  // the pair has a byte: it is not an empty one
  bool keyTooLong_ = false;
  int hexNeeded_ = 0;            // hex digits still due after a "%"
  int high_ = 0;                 // the first of them
  std::string key_;              // decoded, as far as it may still match
  std::string rawKey_;           // as sent, to name a faulty pair
  std::string* sink_ = nullptr;  // where the value goes, if anywhere
};

// Reads at most maxUrlencodedBody + 1 bytes, so that a longer body is seen
// without holding more of it. The body passes through one read buffer and
// only the values asked for are kept.
FormReading readUrlencoded(Request& request, Form form, const FormRequest& what) {
  FormReading out;
  out.form = std::move(form);
  const std::size_t limit = request.limits->maxUrlencodedBody;
  std::size_t declared = limit;
  if (auto length = request.header("Content-Length")) {
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    if (ec == std::errc() && end == length->data() + length->size()) {
      declared = std::min(n, limit);
    }
  }
  UrlencodedDecoder decoder(out.form, what.maxValueBytes);
  std::string chunk(kUrlencodedReadChunk, '\0');
  std::size_t total = 0;
  for (;;) {
    // At most one byte past the limit is read, to see a longer body.
    std::size_t want = std::min(chunk.size(), limit + 1 - total);
    Result<std::size_t> got = request.readBody(chunk.data(), want);
    if (!got.ok() || *got > want) {
      out.fault = FormFault::kBroken;
      return out;
    }
    if (*got == 0) {
      break;
    }
    total += *got;
    if (total > limit) {
      out.fault = FormFault::kTooLarge;
      return out;
    }
    decoder.feed(std::string_view(chunk.data(), *got), declared - std::min(declared, total));
  }
  decoder.finish();
  out.detail = decoder.fault();
  if (out.detail == FormDetail::kValuesTooLarge) {
    out.fault = FormFault::kTooLarge;
  } else if (out.detail != FormDetail::kNone) {
    out.fault = FormFault::kMalformed;
    out.faultKey = std::move(decoder.faultKey());
  }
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

// A body that holds bytes without a form to read in them is refused with
// fault; an empty one is an empty form.
FormReading refuseUnlessEmpty(Request& request, FormFault fault,
                              FormDetail detail = FormDetail::kNone) {
  FormReading out;
  Result<bool> any = bodyHasBytes(request);
  if (!any.ok()) {
    out.fault = FormFault::kBroken;
  } else if (*any) {
    out.fault = fault;
    out.detail = detail;
  }
  return out;
}

// The form of readFormChecked, the rest of the body left unread.
FormReading readFormBody(Request& request, Form form, const FormRequest& what) {
  FormReading out;
  out.form = std::move(form);
  if (request.body == nullptr) {
    return out;
  }
  std::optional<std::string_view> contentType = request.header("Content-Type");
  std::string_view type = contentType ? mediaType(*contentType) : std::string_view();
  if (text::equalsIgnoreCase(type, kUrlencodedType)) {
    if (!urlencodedMethod(request.method)) {
      // Read as no values, it would be stored as an empty alert while the
      // sender believes it sent its fields.
      return refuseUnlessEmpty(request, FormFault::kMalformed, FormDetail::kMethodWithoutForm);
    }
    return readUrlencoded(request, std::move(out.form), what);
  }
  if (!text::equalsIgnoreCase(type, kMultipartType)) {
    // Only an empty body may come without a form's media type.
    return refuseUnlessEmpty(request, FormFault::kNotAForm);
  }
  Result<std::string> boundary = boundaryParameter(*contentType);
  if (!boundary.ok()) {
    out.fault = FormFault::kMalformed;
    return out;
  }
  Status read =
      readMultipart(*request.body, *boundary, out.form, what.maxValueBytes, *request.limits);
  if (read.ok()) {
    return out;
  }
  if (request.body->broken()) {
    out.fault = FormFault::kBroken;
  } else if (read.error().kind == ErrorKind::kValuesTooLarge) {
    out.fault = FormFault::kTooLarge;
    out.detail = FormDetail::kValuesTooLarge;
  } else {
    out.fault = read.error().kind == ErrorKind::kLimitPassed ? FormFault::kOverMultipartLimits
                                                             : FormFault::kMalformed;
  }
  return out;
}

}  // namespace

namespace {

// The body read to its end and its framing checked; a fault drops the values.
FormReading checked(Request& request, FormReading out) {
  if (out.fault == FormFault::kNone && request.body != nullptr && !drainBody(request)) {
    out.fault = FormFault::kBroken;
  }
  if (out.fault != FormFault::kNone) {
    out.form.clear();
  }
  return out;
}

}  // namespace

FormReading readFormChecked(Request& request, const FormRequest& what) {
  return checked(request, readFormBody(request, Form(what.keys), what));
}

FormReading readFormChecked(Request& request) {
  return checked(request, readFormBody(request, Form::ofEveryKey(), FormRequest{}));
}

}  // namespace http
