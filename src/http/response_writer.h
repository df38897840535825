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
    kKeepAlive,   // the connection may carry another request
    kClose,       // the body was left unread: close after this response
    kBadRequest,  // the body's framing was broken: answer 400 and close
  };
  virtual ~HeadHook() = default;
  virtual Verdict beforeHead() = 0;
};

// What handlers write a response through. Output is held in a 2048-byte
// buffer: a response that fits is sent with Content-Length, a longer one in
// chunks (HTTP/1.1) or delimited by closing the connection (HTTP/1.0). When
// the handler set no Content-Type it is sniffed from the first bytes. The
// head and chunks then wait, up to kSendBatch bytes, until the handler ends
// or a file follows, and go out together.
class ResponseWriter {
 public:
  static constexpr std::size_t kBufferSize = 2048;  // bytes held before the head must go out
  // Bytes of head and chunks held back while the handler writes on, so that
  // a page of a few chunks leaves in one send and a long one still streams.
  static constexpr std::size_t kSendBatch = 16384;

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

  // Appends body bytes. False once the peer is gone (seen when held bytes
  // are sent); later writes are dropped.
  bool write(std::string_view data);
  // Sends length bytes of fd from offset as body. Set Content-Length first to
  // avoid chunking; the writer flushes what it buffered before.
  bool sendFile(int fd, off_t offset, std::size_t length);

  bool headSent() const { return framing_ != Framing::kPending; }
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
  // How the body goes on the wire, chosen when the head is built.
  enum class Framing {
    kPending,         // no head yet: the body waits in the buffer
    kFixedLength,     // Content-Length, declared by the handler or counted at the end
    kChunked,         // HTTP/1.1, a body that outgrew the buffer
    kCloseDelimited,  // HTTP/1.0, a body that outgrew the buffer: the close ends it
    kDiscard,         // HEAD, a status without a body, or a replaced answer
  };
  // Where the response stands when its bytes are flushed.
  enum class Stage {
    kWriting,  // the handler writes on: bytes may be held back for one send
    kCut,      // it ends here unfinished: all out now, without the last chunk
    kLast,     // the handler is done: all out now, with the last chunk
  };
  // File bytes that follow the flushed ones in the body.
  struct FileAhead {
    int fd = -1;
    off_t offset = 0;
    std::size_t length = 0;
  };

  // Builds the head if it is still pending, then passes the buffered bytes
  // and more on, framed.
  bool flush(std::string_view more, Stage stage, const FileAhead& file);
  void buildHead(Stage stage, std::string_view more, const FileAhead& file);
  // Sends what is held and parts after it; hold says file bytes come next.
  bool send(const std::string_view* parts, std::size_t count, bool hold);
  bool bodyAllowed() const;
  bool fail();

  Transport& transport_;
  HeadHook* hook_ = nullptr;
  const bool isHead_;
  const bool http10_;
  bool keepAlive_;
  bool failed_ = false;
  bool finished_ = false;
  bool excess_ = false;  // the handler wrote past its declared Content-Length
  Framing framing_ = Framing::kPending;
  int status_ = 200;
  std::vector<Header> headers_;
  // The head and the chunks that left the buffer but not yet the process.
  // The writer's own: a send may suspend this connection's fiber while
  // another response is built on the same thread.
  std::string held_;
  char buffer_[kBufferSize];
  std::size_t buffered_ = 0;
  std::size_t declaredLength_ = 0;  // of a kFixedLength body
  std::size_t bodySent_ = 0;        // body bytes passed on, held ones among them
};

// The reason phrase of a status code, "" for codes without one.
std::string_view reasonPhrase(int status);

}  // namespace http
