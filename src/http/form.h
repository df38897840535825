#pragma once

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
  // The first value of key, or "" when absent.
  std::string_view value(std::string_view key) const;
  std::optional<std::string_view> find(std::string_view key) const;
  bool empty() const { return fields_.empty(); }
  void add(std::string key, std::string value);

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Reads the form in the request body: application/x-www-form-urlencoded for
// POST, PUT and PATCH (at most kMaxUrlencodedBody bytes), multipart/form-data
// for any method (text fields only). Anything else, and any fault, yields an
// empty form. The query string is never read.
Form readForm(Request& request);

}  // namespace http
