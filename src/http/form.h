#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/limits.h"
#include "http/request.h"

namespace http {

// The values of a form for the keys its reader was asked for: the first
// value of each, decoded once as the body streamed past. Nothing of any
// other key is kept, so a body of millions of pairs costs no index, and a
// value is held once: take() moves it out to its user.
class Form {
 public:
  Form() = default;
  explicit Form(std::span<const std::string_view> keys);
  // A form that keeps the first value of every key, each new key costing an
  // index entry. For callers that do not yet name their keys.
  static Form ofEveryKey();

  // The first value of key, or nothing when it was absent or not asked for.
  std::optional<std::string_view> find(std::string_view key) const;
  // find(key), or "" when there is none.
  std::string_view value(std::string_view key) const;
  // The value of the index-th key asked for, moved out ("" when absent).
  std::string take(std::size_t index);

  // Whether no key asked for was given.
  bool empty() const { return given_ == 0; }
  // The fields of the body that counted, asked for or not.
  std::size_t fieldsRead() const { return fieldsRead_; }
  // Bytes the values hold.
  std::size_t capacity() const;
  // The bytes of all values kept.
  std::size_t valueBytes() const { return valueBytes_; }

  // For the readers. The index of key among those asked for, or -1; a
  // form of every key adds it.
  int slotFor(std::string_view key);
  std::size_t longestKey() const { return longestKey_; }
  // The string the first value of the index-th key goes into; null when a
  // value was given already, as later ones are dropped.
  std::string* firstValue(std::size_t index);
  void countField() { ++fieldsRead_; }
  void countBytes(std::size_t n) { valueBytes_ += n; }
  // Drops every value: a form with a fault yields none.
  void clear();

 private:
  int indexOf(std::string_view key) const;

  bool everyKey_ = false;
  std::unordered_map<std::string, std::size_t> index_;  // of a form of every key
  std::vector<std::string> keys_;
  std::vector<std::string> values_;
  std::vector<bool> givenFlags_;
  std::size_t given_ = 0;
  std::size_t fieldsRead_ = 0;
  std::size_t valueBytes_ = 0;
  std::size_t longestKey_ = 0;
};

// Why a body gave no form: the kind of refusal it calls for.
enum class FormFault {
  kNone,
  kTooLarge,             // a urlencoded body over Limits::maxUrlencodedBody, or kValuesTooLarge
  kOverMultipartLimits,  // more parts, part headers or text than the Limits allow
  kNotAForm,             // a body of neither form media type, or of none
  kMalformed,            // a body that holds a form which cannot be read, see FormDetail
  kBroken,               // the body broke off, or its framing failed
};

// What exactly could not be read, where the fault alone does not say it.
enum class FormDetail {
  kNone,
  kMethodWithoutForm,  // malformed: a urlencoded body on a method that carries no form here
  kBadEscape,          // malformed: a urlencoded pair with a malformed percent-escape
  kSemicolonInPair,    // malformed: a urlencoded pair holding ";", once a separator too
  kValuesTooLarge,     // tooLarge: the values asked for pass the caller's maxValueBytes
};

struct FormReading {
  Form form;
  FormFault fault = FormFault::kNone;
  FormDetail detail = FormDetail::kNone;
  // For kBadEscape and kSemicolonInPair: the key of the first such pair as
  // sent, at most kMaxFaultKey bytes of it, so the answer can name it.
  std::string faultKey;
};

struct FormRequest {
  std::span<const std::string_view> keys;  // the keys whose first values are kept
  // The values kept may take this many bytes in all; more is kValuesTooLarge,
  // found while reading, so that no more than that is ever held.
  std::size_t maxValueBytes = SIZE_MAX;
};

// Appends data to s, a value that can grow to at most most bytes: doubling
// as strings do, but never reserving beyond most, so that a value which
// fills its body is held once and not in a block of twice its size.
void appendGrowing(std::string& s, std::string_view data, std::size_t most);

// Reads the form in the request body: application/x-www-form-urlencoded for
// POST, PUT and PATCH (at most the request's maxUrlencodedBody bytes), multipart/form-data
// for any method (text fields only). The query string is never read. With no
// fault, the body has been read to its end and its framing checked. Any
// fault drops every value. No body, or an empty one, is an empty form, also
// on a method that carries none.
FormReading readFormChecked(Request& request, const FormRequest& what);
// The same, keeping every key (Form::ofEveryKey).
FormReading readFormChecked(Request& request);

}  // namespace http
