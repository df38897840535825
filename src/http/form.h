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
  // next add.
  std::string_view value(std::string_view key) const;
  std::optional<std::string_view> find(std::string_view key) const;
  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }
  // Keeps a copy of the field. A form holds at most 4 GiB of keys and values
  // in all; a field past that is dropped (no reader comes near it).
  void add(std::string_view key, std::string_view value);
  // Makes room for the given number of fields and bytes of keys and values.
  void reserve(std::size_t fields, std::size_t textBytes);

 private:
  // Keys and values live back to back in one string so that a body of many
  // tiny pairs costs a few bytes of index per pair, not two strings each.
  struct Field {
    std::uint32_t at;  // offset of the key in text_; the value follows it
    std::uint32_t keySize;
    std::uint32_t valueSize;
  };
  std::string text_;
  std::vector<Field> fields_;
};

// Reads the form in the request body: application/x-www-form-urlencoded for
// POST, PUT and PATCH (at most kMaxUrlencodedBody bytes), multipart/form-data
// for any method (text fields only). Anything else, and any fault, yields an
// empty form. The query string is never read.
Form readForm(Request& request);

}  // namespace http
