#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"

namespace http {

// The byte sink under a response: the server's socket, or a string in tests.
class Transport {
 public:
  virtual ~Transport() = default;
  // Writes all of data; false when the peer is gone.
  virtual bool writeAll(std::string_view data) = 0;
  // Copies length bytes of fd from offset to the peer (sendfile where it can).
  virtual bool sendFile(int fd, off_t offset, std::size_t length) = 0;
};

// What handlers write a response through. Output is held in a 2048-byte
// buffer: a response that fits is sent with Content-Length, a longer one in
// chunks (HTTP/1.1) or delimited by closing the connection (HTTP/1.0). When
// the handler set no Content-Type it is sniffed from the first bytes.
class ResponseWriter {
 public:
  static constexpr std::size_t kBufferSize = 2048;  // bytes held before the head must go out

  ResponseWriter(Transport& transport, const Request& request, bool keepAlive);
  ~ResponseWriter();
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // Status and headers take effect until the head has been sent.
  void setStatus(int status);
  int status() const { return status_; }
  void setHeader(std::string_view name, std::string_view value);  // replaces
  void addHeader(std::string_view name, std::string_view value);
  void removeHeader(std::string_view name);
  bool hasHeader(std::string_view name) const;

  // Appends body bytes. False once the peer is gone; later writes are dropped.
  bool write(std::string_view data);
  // Sends length bytes of fd from offset as body. Set Content-Length first to
  // avoid chunking; the writer flushes what it buffered before.
  bool sendFile(int fd, off_t offset, std::size_t length);

  bool headSent() const { return headSent_; }
  bool failed() const { return failed_; }
  // Whether the connection may carry another request after this response.
  bool keepAlive() const { return keepAlive_; }
  // Ends the response: sends the head if not yet, the buffered bytes and the
  // last chunk. Called by the server after the handler returns.
  bool finish();

 private:
  bool sendHead(bool final);
  bool flushBuffer();

  Transport& transport_;
  bool isHead_;
  bool http10_;
  bool keepAlive_;
  int status_ = 200;
  std::vector<Header> headers_;
  std::string buffer_;
  bool headSent_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  bool finished_ = false;
  bool explicitLength_ = false;
  std::size_t declaredLength_ = 0;
  std::size_t bodySent_ = 0;
};

}  // namespace http
