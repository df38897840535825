#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "http/plain_answer.h"
#include "http/request.h"

namespace http {

// The rules a parsed request head must meet beyond what the parser itself
// checks: chiefly framing that two parties could read differently (request
// smuggling), and the request target's form.

struct HeadFacts {
  std::string_view method;
  std::string_view target;
  int version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  const std::vector<Header>* headers = nullptr;
};

// An answer that refuses the request, after which the connection closes.
struct Refusal {
  int status;
  std::string_view body;
};

inline constexpr Refusal kBadRequest{400, kBadRequestText};

struct HeadVerdict {
  std::optional<Refusal> refusal;
  // The client asked for "100 Continue" before it sends a body.
  bool expectContinue = false;
};

HeadVerdict checkHead(const HeadFacts& head);

// Whether the request line at the start of bytes is well formed up to a
// version other than 1.0 and 1.1, which deserves 505 rather than 400.
bool namesAnotherVersion(std::string_view bytes);

}  // namespace http
