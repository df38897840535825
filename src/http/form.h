#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.h"

namespace http {

constexpr std::size_t kMaxUrlencodedBody = 10u << 20;  // a longer urlencoded body yields nothing

// The values of a form in a request body. The body is read once, when the
// form is read. A key given several times keeps its first value.
class Form {
 public:
  // The form of a urlencoded body (see readForm for its rules). The body is
  // kept as it came and its pairs decoded at each lookup, so that a body of
  // many tiny pairs costs its own size and no index.
  static Form fromUrlencoded(std::string body);

  // The first value of key, or "" when absent. Views stay valid as long as
  // the form.
  std::string_view value(std::string_view key) const;
  // A lookup walks every field: a submission makes twelve.
  std::optional<std::string_view> find(std::string_view key) const;
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  void add(std::string_view key, std::string_view value);
  // Bytes the form holds.
  std::size_t capacity() const { return text_.capacity() + urlencoded_.capacity(); }

 private:
  // Added fields are records in one string: the key's and the value's sizes
  // as variable-length numbers, then the key and the value.
  std::string text_;
  std::string urlencoded_;
  // Values decoded from urlencoded_ by lookups, kept for their views.
  mutable std::deque<std::string> decoded_;
  std::size_t count_ = 0;
};

// Why a body gave no form.
enum class FormFault {
  none,
  tooLarge,             // a urlencoded body over kMaxUrlencodedBody
  overMultipartLimits,  // more parts, part headers or text than multipart.h allows
  notAForm,             // a body of neither form media type, or of none
  malformed,            // a multipart body that does not parse, or lacks a valid boundary
  broken,               // the body broke off, or its framing failed
};

struct FormReading {
  Form form;
  FormFault fault = FormFault::none;
};

// Reads the form in the request body: application/x-www-form-urlencoded for
// POST, PUT and PATCH (at most kMaxUrlencodedBody bytes), multipart/form-data
// for any method (text fields only). The query string is never read. With no
// fault, the body has been read to its end and its framing checked; a
// urlencoded body on another method is read and ignored. No body, or an
// empty one, is an empty form.
FormReading readFormChecked(Request& request);

// The form of readFormChecked, or an empty form on any fault; the body is
// read only as far as the form needs.
Form readForm(Request& request);

}  // namespace http
