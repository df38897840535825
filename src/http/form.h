#pragma once

#include <cstddef>
#include <cstdint>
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
  // The first value of key, or "" when absent. Views stay valid until the
  // next add. A lookup walks every field: a submission makes twelve.
  std::string_view value(std::string_view key) const;
  std::optional<std::string_view> find(std::string_view key) const;
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  void add(std::string_view key, std::string_view value);
  // Makes room for the given bytes of keys and values in the given number
  // of fields.
  void reserve(std::size_t fields, std::size_t textBytes);
  // Bytes the form holds, for the memory bound of a connection.
  std::size_t capacity() const { return text_.capacity(); }

 private:
  // Every field is a record in one string: the key's and the value's sizes
  // as variable-length numbers, then the key and the value. So a body of
  // many tiny pairs costs about its own size, not an index entry per pair.
  std::string text_;
  std::size_t count_ = 0;
};

// Why a body gave no form.
enum class FormFault {
  none,
  tooLarge,  // a urlencoded body over kMaxUrlencodedBody
  overMultipartLimits,  // more parts, part headers or text than multipart.h allows
  notAForm,  // a body of neither form media type, or of none
  malformed, // a multipart body that does not parse, or lacks a valid boundary
  broken,    // the body broke off, or its framing failed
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
