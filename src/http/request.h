#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/limits.h"
#include "result.h"

namespace http {

// Where the bytes of a request body come from. The server supplies one that
// decodes Content-Length and chunked framing off the socket; tests use
// StringBody.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to n bytes into buf. Returns 0 at the end of the body.
  virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
  // Whether the body broke off: the peer left before its end, or its framing
  // was malformed. A reader may then have seen only part of what was sent.
  virtual bool broken() const { return false; }
};

class StringBody : public BodyReader {
 public:
  explicit StringBody(std::string data, std::size_t maxChunk = SIZE_MAX)
      : data_(std::move(data)), maxChunk_(maxChunk) {}
  Result<std::size_t> read(char* buf, std::size_t n) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
  std::size_t maxChunk_;
};

struct Header {
  std::string name;
  std::string value;
};

// One parsed request head plus on-demand access to its body.
struct Request {
  std::string method;   // exactly as sent: methods are case-sensitive
  std::string target;   // the request-target as sent
  std::string path;     // percent-decoded path of the target
  std::string rawPath;  // the path as sent, only when it holds a percent-escape; else empty
  std::string query;    // raw query string without '?', empty when none
  int versionMajor = 1;
  int versionMinor = 1;
  std::vector<Header> headers;  // in the order received
  BodyReader* body = nullptr;   // null when the request has no body
  // The server's limits, which readers of the body keep to.
  const Limits* limits = &kDefaultLimits;

  // First value of the named header (names compared without case).
  std::optional<std::string_view> header(std::string_view name) const;
  // The host the request was sent to: the authority of an absolute-form
  // target, which stands in for Host (RFC 9112, 3.2.2), else the Host header.
  std::optional<std::string_view> host() const;
  // Every value of the named header, in order.
  std::vector<std::string_view> headerValues(std::string_view name) const;

  // Reads up to n bytes of the body; 0 at its end or when there is none.
  Result<std::size_t> readBody(char* buf, std::size_t n);

  // Builds a request from a target for tests and internal copies: fills
  // path, rawPath and query from the target.
  static Request make(std::string method, std::string target, std::vector<Header> headers = {},
                      BodyReader* body = nullptr);
};

}  // namespace http
