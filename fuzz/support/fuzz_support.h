#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/response_writer.h"

namespace fuzz {

// Stops the run with a message when a property of the code under test does
// not hold; libFuzzer records the input as a crash.
void check(bool condition, std::string_view what);

// Hands out the fuzzer's bytes piece by piece; past the end it yields zeros
// and empty strings, so a harness never reads outside the input.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}
  std::uint8_t byte();
  // Up to the next '\n' (which is consumed, not returned).
  std::string_view line();
  std::string_view rest();
  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// Collects a response in memory; sendFile copies through pread.
class StringTransport : public http::Transport {
 public:
  bool writeAll(std::string_view data) override;
  bool sendFile(int fd, off_t offset, std::size_t length) override;
  std::string out;
};

struct Response {
  int status = 0;
  std::vector<http::Header> headers;
  std::string body;  // chunks joined
  std::optional<std::string_view> header(std::string_view name) const;
};

// Parses one complete response from the front of raw and removes it: the
// status line, headers, and a body framed by Content-Length, chunked coding
// or the end of the data (none when headOnly, or for 1xx, 204 and 304).
// Nullopt when the bytes are not a well-formed HTTP/1.1 response.
std::optional<Response> takeResponse(std::string_view& raw, bool headOnly);

}  // namespace fuzz
