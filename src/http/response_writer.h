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
  // Writes the parts one after another, as one write where the sink allows.
  // more says that a file follows at once, so the sink may hold the parts
  // back to send them in one segment with it.
  virtual bool writeParts(const std::string_view* parts, std::size_t count, bool more);
};

// What the server decides about the request body just before a response
// head goes out: the unread rest of the body is drained or abandoned there,
// since some clients send a whole request before they read any answer.
class HeadHook {
 public:
  enum class Verdict {
    keepAlive,   // the connection may carry another request
    close,       // the body was left unread: close after this response
    badRequest,  // the body's framing was broken: answer 400 and close
  };
  virtual ~HeadHook() = default;
  virtual Verdict beforeHead() = 0;
};

// What handlers write a response through. Output is held in a 2048-byte
// buffer: a response that fits is sent with Content-Length, a longer one in
// chunks (HTTP/1.1) or delimited by closing the connection (HTTP/1.0). When
// the handler set no Content-Type it is sniffed from the first bytes.
class ResponseWriter {
 public:
  static constexpr std::size_t kBufferSize = 2048;  // bytes held before the head must go out

  ResponseWriter(Transport& transport, const Request& request, bool keepAlive);
  // Finishes the response if the owner has not.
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

  // Drops the response: nothing more is sent, and the connection must close.
  // For a handler that failed part-way.
  void abandon();

  // Ends the response where it stands, so that the client can tell it is
  // not whole: what was written goes out, in chunks (HTTP/1.1) without the
  // last chunk, or short of the length the handler declared; then the
  // connection closes. (An HTTP/1.0 response without a declared length is
  // ended by the close alone, which cannot tell a cut one.) For a page whose
  // making failed part-way.
  void cutShort();

  // The server's say on the request body, asked once before the head.
  void setHeadHook(HeadHook* hook) { hook_ = hook; }

 private:
  // Sends the head if it has not gone yet, then the buffered bytes and more;
  // final when the handler is done. sniffFd is a file whose first bytes
  // follow more in the body, or -1; fileFollows of its bytes come next.
  bool flush(std::string_view more, bool final, int sniffFd, off_t sniffOffset,
             std::size_t fileFollows = 0);
  void buildHead(std::string& head, bool final, std::string_view more, int sniffFd,
                 off_t sniffOffset);
  bool bodyAllowed() const;
  bool fail();

  Transport& transport_;
  HeadHook* hook_ = nullptr;
  bool isHead_;
  bool http10_;
  bool keepAlive_;
  int status_ = 200;
  std::vector<Header> headers_;
  std::string head_;  // the head being sent
  char buffer_[kBufferSize];
  std::size_t buffered_ = 0;
  bool headSent_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  bool finished_ = false;
  bool discardBody_ = false;  // HEAD, a status without body, or a replaced answer
  bool explicitLength_ = false;
  bool excess_ = false;  // the handler wrote past its declared Content-Length
  std::size_t declaredLength_ = 0;
  std::size_t bodySent_ = 0;
};

// The reason phrase of a status code, "" for codes without one.
std::string_view reasonPhrase(int status);

}  // namespace http
