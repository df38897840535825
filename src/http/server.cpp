#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/context/fiber.hpp>  // forced_unwind
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "fiber/fiber.h"
#include "http/fd.h"
#include "http/head_checks.h"
#include "http/plain_answer.h"
#include "http/shedding.h"
#include "output.h"

static_assert(sizeof(http::Header) <= http::kHeaderFieldCost);

namespace http {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

constexpr std::size_t kReadChunk = 16384;  // bytes asked of the socket per read
// Bytes an idle connection's wait reads into its stack: most request heads
// (the frame stays within the page the idle fiber keeps).
constexpr std::size_t kIdleRead = 1024;
constexpr std::size_t kMaxDrain = 256u << 10;  // unread body bytes drained to keep a connection
constexpr std::size_t kIdleBufferCapacity =
    64u << 10;                        // larger read buffers are released between requests
constexpr int kListenBacklog = 4096;  // connections the kernel queues before accept
constexpr std::size_t kMaxLingerBytes = 4u << 20;  // bytes discarded while lingering
constexpr int kFirstAcceptBackoffMs = 5;           // pause after accept ran out of descriptors
constexpr int kMaxAcceptBackoffMs = 1000;          // longest such pause

using Socket = boost::asio::ip::tcp::socket;

std::string errnoText(int e) { return std::strerror(e); }

class Connection;

// The connection's socket as a response's byte sink. Each write is tried at
// once; only a socket that would block suspends the fiber until it can take
// more.
class SocketTransport : public Transport {
 public:
  explicit SocketTransport(Connection& connection) : connection_(connection) {}

  bool writeAll(std::string_view data) override { return writeParts(&data, 1, false); }

  bool writeParts(const std::string_view* parts, std::size_t count, bool more) override {
    constexpr std::size_t kMaxParts = 8;
    iovec iov[kMaxParts];
    std::size_t n = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (parts[i].empty()) {
        continue;
      }
      if (n == kMaxParts) {
        if (!sendAll(iov, n, more)) {
          return false;
        }
        n = 0;
      }
      iov[n].iov_base = const_cast<char*>(parts[i].data());
      iov[n].iov_len = parts[i].size();
      ++n;
    }
    return n == 0 || sendAll(iov, n, more);
  }

  bool sendFile(int fd, off_t offset, std::size_t length) override;

 private:
  // With more, the kernel holds a short tail back for the bytes that follow
  // (MSG_MORE), so a head and a small file leave in one segment.
  bool sendAll(iovec* iov, std::size_t n, bool more);
  // After a send that moved no byte: whether to try it again, once the
  // socket can take more if it was full. False when the peer is gone.
  bool again(ssize_t sent);

  Connection& connection_;
};

// Beast's parser core with our own storage: the head goes straight into the
// strings of a Request, and body bytes into whatever buffer the reader of the
// body offers. (Beast's own field container cannot hold a field over 64 KiB
// without throwing, and heads may be far longer.)
class RequestParser : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(const Limits& limits) : limits_(limits) {}
  const Limits& limits() const { return limits_; }
  std::string method;
  std::string target;
  int version = 11;
  std::vector<Header> headers;

  void setOutput(char* out, std::size_t room) {
    out_ = out;
    room_ = room;
    produced_ = 0;
  }
  std::size_t produced() const { return produced_; }

  // Parses what the buffer holds, as put() does, knowing where its bytes
  // lie so that a field can be traced back to them.
  std::size_t feed(const beast::flat_buffer& buffer, beast::error_code& ec) {
    auto data = buffer.data();
    inBegin_ = static_cast<const char*>(data.data());
    inEnd_ = inBegin_ + data.size();
    return put(data, ec);
  }

 private:
  // Whether a field was folded over lines (obs-fold): its value then is
  // not where it was sent (the parser joined its lines elsewhere), or a
  // line end lies between the name and the value. Folding is refused
  // (RFC 9112, 5.2): a front end that does not unfold would see another
  // value, or none ("Content-Length:" then " 3" on the next line), and
  // frame the body otherwise.
  bool folded(beast::string_view name, beast::string_view value) const {
    const char* nameEnd = name.data() + name.size();
    if (value.data() < nameEnd || value.data() > inEnd_ || nameEnd < inBegin_) {
      return true;
    }
    return std::string_view(nameEnd, static_cast<std::size_t>(value.data() - nameEnd))
               .find_first_of("\r\n") != std::string_view::npos;
  }

  void on_request_impl(bhttp::verb, beast::string_view methodText, beast::string_view targetText,
                       int v, beast::error_code&) override {
    method.assign(methodText);
    target.assign(targetText);
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    if (folded(name, value)) {
      ec = is_header_done() ? bhttp::error::bad_chunk : bhttp::error::bad_value;
      return;
    }
    if (is_header_done()) {
      // A trailer field: checked against its limit and dropped, as no
      // reader of a body asks for one.
      trailerBytes_ += name.size() + value.size() + 4;  // ": " and CRLF
      if (trailerBytes_ > limits_.maxTrailerSection) {
        ec = bhttp::error::bad_chunk;
      }
      return;
    }
    std::size_t cost = name.size() + value.size() + kHeaderFieldCost;
    if (cost > limits_.maxStoredHead - headCost_) {
      ec = bhttp::error::header_limit;
      return;
    }
    headCost_ += cost;
    headers.push_back(Header{std::string(name), std::string(value)});
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    return take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view extensions,
                            beast::error_code& ec) override {
    // The same limit whether the line came in one read or was held back.
    if (extensions.size() > limits_.maxChunkSizeLine) {
      ec = bhttp::error::bad_chunk_extension;
    }
  }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  std::size_t take(beast::string_view body, beast::error_code& ec) {
    std::size_t n = std::min(body.size(), room_ - produced_);
    if (n > 0) {
      std::memcpy(out_ + produced_, body.data(), n);
    }
    produced_ += n;
    if (n < body.size()) {
      ec = bhttp::error::need_buffer;
    }
    return n;
  }

  const Limits& limits_;
  char* out_ = nullptr;
  std::size_t room_ = 0;
  std::size_t produced_ = 0;
  const char* inBegin_ = nullptr;  // the bytes of the current feed()
  const char* inEnd_ = nullptr;
  std::size_t headCost_ = 0;      // of the fields stored so far, see maxStoredHead
  std::size_t trailerBytes_ = 0;  // of the trailer fields so far
};

struct Shared {
  Handler handler;
  Limits limits;
  std::function<void()> threadExitHook;
  Shedder* shedder = nullptr;
};

// The body of one request, decoded off the socket as the handler reads it;
// also settles what the handler left unread before the response head.
class SocketBody : public BodyReader, public HeadHook {
 public:
  SocketBody(Connection& connection, RequestParser& parser, bool expectContinue)
      : connection_(connection), parser_(parser), expectContinue_(expectContinue) {}

  Result<std::size_t> read(char* buf, std::size_t n) override;
  bool broken() const override {
    return state_ == State::kBadFraming || state_ == State::kConnectionLost;
  }
  Verdict beforeHead() override;
  bool done() const { return state_ == State::kDone; }

 private:
  enum class State { kReading, kDone, kBadFraming, kConnectionLost };
  Error failure() const;

  Connection& connection_;
  RequestParser& parser_;
  bool expectContinue_;
  bool continueSent_ = false;
  // Set once the response head is on its way: a "100 Continue" then would
  // land in the middle of the response, so none is sent and the body is not read.
  bool responseStarted_ = false;
  State state_ = State::kReading;
};

// One connection, served by the fiber it runs in. Every wait for the peer
// suspends that fiber only; nothing here waits for a time.
class Connection : public Sheddable {
 public:
  Connection(Socket socket, const Shared& shared, ConnectionList& list, fiber::Yield yield)
      : socket_(std::move(socket)),
        shared_(shared),
        list_(list),
        yield_(std::move(yield)),
        transport_(*this) {
    list_.add(*this);
  }
  ~Connection() override { list_.remove(*this); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  void run();

  void shed() override {
    waiting = Waiting::kBusy;
    ++changes;
    boost::system::error_code ignored;
    socket_.close(ignored);
  }
  int socketFd() override { return socket_.native_handle(); }

  // Reads more bytes from the peer into the buffer; false at its end.
  bool fill();
  // Suspends until the socket can take more bytes; false when it is broken.
  bool waitWritable();
  int fd() { return socket_.native_handle(); }
  beast::flat_buffer& buffer() { return buffer_; }
  SocketTransport& transport() { return transport_; }

 private:
  enum class HeadStatus { kOk, kClosed, kTooLarge, kMalformed, kOtherVersion };
  HeadStatus readHead(RequestParser& parser);
  // Not inlined: the frame of a request (its writer's buffer among it)
  // stays off the stack while the connection waits for the next one.
  [[gnu::noinline]] void serveRequest(RequestParser& parser, bool& keepGoing);
  void sendError(int status, std::string_view body);
  void lingeringClose();

  // Debug builds check after each wait that the fiber came back on the
  // thread it started on (a fiber never moves between reactors).
  void resumed() const { assert(thread_ == std::this_thread::get_id()); }

  // Marks the connection as waiting for its client, for shedding, while
  // it lives: across one wait.
  class WaitMark {
   public:
    WaitMark(Connection& c, Waiting what, std::size_t received) : c_(c) {
      c_.waiting = what;
      c_.progress = received;
      if (what == Waiting::kIdle) {
        c_.idleSince = c_.shared_.shedder->idleStamp();
      }
      ++c_.changes;
    }
    ~WaitMark() {
      c_.waiting = Waiting::kBusy;
      ++c_.changes;
    }
    WaitMark(const WaitMark&) = delete;
    WaitMark& operator=(const WaitMark&) = delete;

   private:
    Connection& c_;
  };

  Socket socket_;
  const Shared& shared_;
  ConnectionList& list_;
  fiber::Yield yield_;
  std::thread::id thread_ = std::this_thread::get_id();
  SocketTransport transport_;
  // Persists across requests: bytes after one request are the next one's.
  beast::flat_buffer buffer_;
};

bool SocketTransport::again(ssize_t sent) {
  if (sent < 0 && errno == EINTR) {
    return true;
  }
  return sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && connection_.waitWritable();
}

bool SocketTransport::sendAll(iovec* iov, std::size_t n, bool more) {
  while (n > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    ssize_t sent =
        ::sendmsg(connection_.fd(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
    if (sent <= 0) {
      if (again(sent)) {
        continue;
      }
      return false;
    }
    auto left = static_cast<std::size_t>(sent);
    while (n > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --n;
    }
    if (n > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

bool SocketTransport::sendFile(int fd, off_t offset, std::size_t length) {
  while (length > 0) {
    ssize_t sent = ::sendfile(connection_.fd(), fd, &offset, length);
    // Zero means the file ended early: the promised length cannot be met.
    if (sent <= 0) {
      if (again(sent)) {
        continue;
      }
      return false;
    }
    length -= static_cast<std::size_t>(sent);
  }
  return true;
}

Error SocketBody::failure() const {
  return Error{state_ == State::kBadFraming ? "malformed request body framing"
                                            : "connection closed before the request body ended"};
}

// The parser holds bytes back only while it waits for the end of a chunk-size
// line or of the trailer section; those would otherwise grow without bound.
bool framingTooLong(const beast::flat_buffer& buffer, const Limits& limits) {
  std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
  // The CRLF that ends the previous chunk's data comes first.
  std::size_t lineStart = data.substr(0, 2) == "\r\n" ? 2 : 0;
  std::size_t lineEnd = data.find("\r\n", lineStart);
  if (lineEnd == std::string_view::npos) {
    return data.size() - lineStart > limits.maxChunkSizeLine;
  }
  // A whole line held back is the last chunk's: the trailer section follows.
  if (lineEnd - lineStart > limits.maxChunkSizeLine) {
    return true;
  }
  return data.size() - lineEnd > limits.maxTrailerSection;
}

Result<std::size_t> SocketBody::read(char* buf, std::size_t n) {
  if (state_ == State::kDone || n == 0) {
    return std::size_t{0};
  }
  if (state_ != State::kReading) {
    return failure();
  }
  if (expectContinue_ && !continueSent_) {
    if (responseStarted_) {
      // The client waits for a 100 that can no longer be sent.
      state_ = State::kConnectionLost;
      return failure();
    }
    continueSent_ = true;
    if (!connection_.transport().writeAll("HTTP/1.1 100 Continue\r\n\r\n")) {
      state_ = State::kConnectionLost;
      return failure();
    }
  }
  parser_.setOutput(buf, n);
  beast::flat_buffer& buffer = connection_.buffer();
  while (!parser_.is_done()) {
    if (buffer.size() > 0) {
      beast::error_code ec;
      std::size_t used = parser_.feed(buffer, ec);
      buffer.consume(used);
      if (ec == bhttp::error::need_buffer) {
        ec = {};
      }
      if (ec && ec != bhttp::error::need_more) {
        state_ = State::kBadFraming;
        return failure();
      }
      if (parser_.produced() > 0 || parser_.is_done()) {
        break;
      }
      if (framingTooLong(buffer, parser_.limits())) {
        state_ = State::kBadFraming;
        return failure();
      }
      if (!ec && used > 0) {
        continue;
      }
    }
    if (!connection_.fill()) {
      state_ = State::kConnectionLost;
      return failure();
    }
  }
  std::size_t got = parser_.produced();
  parser_.setOutput(nullptr, 0);
  if (parser_.is_done()) {
    state_ = State::kDone;
  }
  return got;
}

HeadHook::Verdict SocketBody::beforeHead() {
  responseStarted_ = true;
  if (state_ == State::kBadFraming) {
    return Verdict::kBadRequest;
  }
  if (state_ == State::kConnectionLost) {
    return Verdict::kClose;
  }
  if (state_ == State::kDone) {
    return Verdict::kKeepAlive;
  }
  // A client that waits for "100 Continue" sends no body until then; the
  // answer goes out instead and the connection ends with it.
  if (expectContinue_ && !continueSent_) {
    return Verdict::kClose;
  }
  if (auto left = parser_.content_length_remaining(); left && *left > kMaxDrain) {
    return Verdict::kClose;
  }
  char scratch[8192];
  std::size_t drained = 0;
  while (drained <= kMaxDrain) {
    Result<std::size_t> got = read(scratch, sizeof scratch);
    if (!got.ok()) {
      return state_ == State::kBadFraming ? Verdict::kBadRequest : Verdict::kClose;
    }
    if (*got == 0) {
      return Verdict::kKeepAlive;
    }
    drained += *got;
  }
  return Verdict::kClose;
}

bool Connection::waitWritable() {
  boost::system::error_code ec;
  socket_.async_wait(Socket::wait_write, yield_[ec]);
  resumed();
  return !ec;
}

bool Connection::fill() {
  boost::system::error_code ec;
  if (buffer_.size() == 0) {
    // Waiting for a first byte, as an idle keep-alive connection does. With
    // many connections it holds no read buffer and sheds its stack pages, so
    // that thousands of them cost little more than their descriptors.
    //
    // The wait is a read into a small buffer on the stack, not a wait for
    // readiness: asio re-arms the descriptor with epoll_ctl at every wait,
    // while a read that finds nothing leaves it registered as it is.
    fiber::IdleMark idle;
    if (idle.trimming()) {
      buffer_.shrink_to_fit();
    }
    char first[kIdleRead];
    std::size_t n = socket_.async_read_some(boost::asio::buffer(first), yield_[ec]);
    resumed();
    if (ec || n == 0) {
      return false;
    }
    auto space = buffer_.prepare(kReadChunk);
    std::memcpy(space.data(), first, n);
    buffer_.commit(n);
    // The parser asks for more when the head is longer.
    return true;
  }
  auto space = buffer_.prepare(kReadChunk);
  // The bytes are usually there already: read them without a round through
  // the reactor, and wait only when the socket has none.
  for (;;) {
    ssize_t got = ::recv(fd(), space.data(), space.size(), MSG_DONTWAIT);
    if (got > 0) {
      buffer_.commit(static_cast<std::size_t>(got));
      return true;
    }
    if (got == 0) {
      return false;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return false;
    }
    break;
  }
  std::size_t n =
      socket_.async_read_some(boost::asio::buffer(space.data(), space.size()), yield_[ec]);
  resumed();
  if (ec || n == 0) {
    return false;
  }
  buffer_.commit(n);
  return true;
}

Connection::HeadStatus Connection::readHead(RequestParser& parser) {
  // Bytes of this head that the parser has taken. The parser finishes a
  // head in the call that sees its end, so while it asks for more, all that
  // is buffered belongs to the head too.
  std::size_t consumed = 0;
  for (;;) {
    // Empty lines before a request line are tolerated, as HTTP asks.
    while (!parser.got_some() && buffer_.size() >= 2 &&
           std::memcmp(buffer_.data().data(), "\r\n", 2) == 0) {
      buffer_.consume(2);
    }
    bool loneCr = buffer_.size() == 1 && !parser.got_some() &&
                  *static_cast<const char*>(buffer_.data().data()) == '\r';
    if (buffer_.size() > 0 && !loneCr) {
      beast::error_code ec;
      std::size_t used = parser.feed(buffer_, ec);
      buffer_.consume(used);
      consumed += used;
      if (!ec && parser.is_header_done()) {
        return consumed > shared_.limits.maxRequestHead ? HeadStatus::kTooLarge : HeadStatus::kOk;
      }
      if (ec == bhttp::error::header_limit) {
        return HeadStatus::kTooLarge;
      }
      if (ec == bhttp::error::bad_version &&
          namesAnotherVersion(
              std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size()))) {
        return HeadStatus::kOtherVersion;
      }
      if (ec && ec != bhttp::error::need_more) {
        return HeadStatus::kMalformed;
      }
      if (consumed + buffer_.size() >= shared_.limits.maxRequestHead) {
        return HeadStatus::kTooLarge;
      }
      if (!ec && used > 0) {
        continue;
      }
    }
    // With nothing of a request yet the connection is idle (between
    // requests, or new); else its head is incomplete, with this much of it.
    std::size_t received = consumed + buffer_.size();
    WaitMark waitingFor(*this, received == 0 ? Waiting::kIdle : Waiting::kHead, received);
    if (!fill()) {
      return HeadStatus::kClosed;
    }
  }
}

void Connection::sendError(int status, std::string_view body) {
  transport_.writeAll(closingPlainAnswer(status, body));
  lingeringClose();
}

// Closing a socket that still holds unread input makes the kernel reset the
// connection, which can destroy the answer before the peer reads it. So the
// sending side is shut first, and the input read away until the peer closes
// its side too, or has sent kMaxLingerBytes more. There is no time limit:
// a peer that stays silent costs a suspended fiber, as an idle one does.
void Connection::lingeringClose() {
  ::shutdown(fd(), SHUT_WR);
  std::size_t discarded = 0;
  char scratch[4096];
  // The answer is out: waiting for the client's close, the connection is as
  // idle as one between requests.
  WaitMark answered(*this, Waiting::kIdle, 0);
  while (discarded < kMaxLingerBytes) {
    boost::system::error_code ec;
    std::size_t n = socket_.async_read_some(boost::asio::buffer(scratch), yield_[ec]);
    resumed();
    if (ec || n == 0) {
      break;
    }
    discarded += n;
  }
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void Connection::run() {
  for (bool keepGoing = true; keepGoing;) {
    RequestParser parser(shared_.limits);
    // The exact limit is counted in readHead; the parser's own count depends
    // on how the bytes arrive, so it only backs that one up.
    parser.header_limit(static_cast<std::uint32_t>(shared_.limits.maxRequestHead + kReadChunk));
    parser.body_limit(boost::none);
    switch (readHead(parser)) {
      case HeadStatus::kOk:
        break;
      case HeadStatus::kClosed:
        return;
      case HeadStatus::kTooLarge:
        return sendError(431, "431 Request Header Fields Too Large");
      case HeadStatus::kMalformed:
        return sendError(kBadRequest.status, kBadRequest.body);
      case HeadStatus::kOtherVersion:
        return sendError(505, "505 HTTP Version Not Supported");
    }
    serveRequest(parser, keepGoing);
  }
}

void Connection::serveRequest(RequestParser& parser, bool& keepGoing) {
  keepGoing = false;
  HeadVerdict verdict =
      checkHead(HeadFacts{parser.method, parser.target, parser.version, &parser.headers});
  if (verdict.refusal) {
    return sendError(verdict.refusal->status, verdict.refusal->body);
  }

  bool hasBody = !parser.is_done();
  parser.eager(true);
  SocketBody body(*this, parser, verdict.expectContinue && hasBody);
  int version = parser.version;
  bool keepAlive = parser.keep_alive();
  bool globalOptions = parser.target == "*";
  Request request = Request::make(std::move(parser.method), std::move(parser.target),
                                  std::move(parser.headers), hasBody ? &body : nullptr);
  request.limits = &shared_.limits;
  request.versionMajor = version / 10;
  request.versionMinor = version % 10;
  // A path escape that does not decode leaves rawPath empty.
  if (request.rawPath.empty() && request.path.find('%') != std::string::npos) {
    return sendError(kBadRequest.status, kBadRequest.body);
  }

  ResponseWriter writer(transport_, request, keepAlive);
  if (hasBody) {
    writer.setHeadHook(&body);
  }
  if (globalOptions) {
    // "OPTIONS *" asks about the server, not a resource: no handler sees it.
    writer.setHeader("Content-Length", "0");
  } else {
    // Nothing in these handlers may suspend the fiber: the exception state
    // they handle is the thread's, not the fiber's.
    try {
      shared_.handler(request, writer);
    } catch (const boost::context::detail::forced_unwind&) {
      throw;  // the reactor is going away: the fiber must unwind
    } catch (const std::exception& e) {
      printLine(std::string("http: handler failed: ") + e.what());
      writer.abandon();
    } catch (...) {
      printLine("http: handler failed");
      writer.abandon();
    }
  }
  writer.finish();
  if (!writer.keepAlive() || writer.failed() || (hasBody && !body.done())) {
    return lingeringClose();
  }
  if (buffer_.capacity() > kIdleBufferCapacity && buffer_.size() < kIdleBufferCapacity) {
    buffer_.shrink_to_fit();
  }
  keepGoing = true;
}

// Runs on each reactor's thread before its first fiber.
void reactorThreadStart() {
  // sendfile(2) has no MSG_NOSIGNAL: a peer gone mid-file must cost an error
  // return, not the process. Blocking the signal here touches no other thread.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

}  // namespace

struct Server::Impl {
  Shared shared;
  Fd listener;
  int family = AF_INET6;
  std::atomic<bool> stopping{false};
  std::size_t reactorCount = 0;
  // Used by the fibers of the reactors below, and so outlives them.
  std::unique_ptr<Shedder> shedder;
  // Declared last: its fibers use the members above until it has ended.
  std::unique_ptr<fiber::Reactors> reactors;
};

Server::Server(Handler handler, std::size_t reactors, const Limits& limits)
    : impl_(std::make_unique<Impl>()) {
  impl_->shared.handler = std::move(handler);
  impl_->shared.limits = limits;
  impl_->reactorCount = reactors;
}

Server::~Server() {
  // Stops the reactors first: a fiber still suspended unwinds while the
  // handler and the listener it may refer to are still there.
  impl_->reactors.reset();
}

void Server::setThreadExitHook(std::function<void()> hook) {
  impl_->shared.threadExitHook = std::move(hook);
}
Status Server::listen(std::uint16_t port) {
  std::string where = "listen tcp :" + std::to_string(port) + ": ";
  if (impl_->listener.get() >= 0) {
    return Error{where + "already listening"};
  }
  int one = 1;
  int zero = 0;
  Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() >= 0) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr = in6addr_any;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      int e = errno;
      // A host without IPv6 refuses the address; any other failure is real.
      if (e != EADDRNOTAVAIL && e != EAFNOSUPPORT) {
        return Error{where + "bind: " + errnoText(e)};
      }
      fd.reset();
    }
  }
  if (fd.get() < 0) {
    fd = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
      return Error{where + "socket: " + errnoText(errno)};
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return Error{where + "bind: " + errnoText(errno)};
    }
    impl_->family = AF_INET;
  }
  // The reactors, their threads and descriptors are there before the first
  // connection can arrive.
  if (!impl_->reactors) {
    impl_->reactors = std::make_unique<fiber::Reactors>(impl_->reactorCount);
    impl_->shedder = std::make_unique<Shedder>(*impl_->reactors);
    impl_->shared.shedder = impl_->shedder.get();
    impl_->reactors->start(reactorThreadStart, impl_->shared.threadExitHook);
  }
  if (::listen(fd.get(), kListenBacklog) != 0) {
    return Error{where + errnoText(errno)};
  }
  impl_->listener = std::move(fd);
  return {};
}

std::uint16_t Server::port() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (impl_->listener.get() < 0 ||
      ::getsockname(impl_->listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  }
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

void Server::stop() {
  impl_->stopping = true;
  // shutdown(2) wakes a blocked accept(2); closing would race with it.
  if (impl_->listener.get() >= 0) {
    ::shutdown(impl_->listener.get(), SHUT_RDWR);
  }
}

Status Server::serve() {
  if (impl_->listener.get() < 0) {
    return Error{"serve: not listening"};
  }
  fiber::Reactors& reactors = *impl_->reactors;
  const Shared& shared = impl_->shared;
  const boost::asio::ip::tcp protocol =
      impl_->family == AF_INET6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4();

  // The listener blocks this thread, which is not a reactor's: it only
  // accepts and hands each connection on.
  int backoffMs = 0;
  for (;;) {
    int fd = ::accept4(impl_->listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (impl_->stopping) {
      if (fd >= 0) {
        ::close(fd);
      }
      return {};
    }
    if (fd < 0) {
      int e = errno;
      if (e == EMFILE || e == ENFILE) {
        // Out of descriptors: close connections that only wait for their
        // clients, so that the new one is served, and try again at once.
        // accept(2) takes its descriptor before it waits, so it fails so
        // with no client in the queue too: nothing is shed until one is.
        pollfd queued{impl_->listener.get(), POLLIN, 0};
        while (::poll(&queued, 1, -1) < 0 && errno == EINTR) {
        }
        if (impl_->stopping) {
          return {};
        }
        ShedRound round = impl_->shedder->shed();
        if (round.total() > 0) {
          printLine(describeShedding(round, errnoText(e)));
          backoffMs = 0;
          continue;
        }
      }
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory: wait for connections to end rather
        // than spin on a queue that cannot be taken from. The pause holds
        // up this thread only; no connection is timed.
        if (backoffMs == 0) {
          printLine("http: accept: " + errnoText(e) + "; retrying");
        }
        backoffMs =
            backoffMs == 0 ? kFirstAcceptBackoffMs : std::min(backoffMs * 2, kMaxAcceptBackoffMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(backoffMs));
        continue;
      }
      // Failures of one pending connection; the listener itself is fine.
      if (e == EINTR || e == ECONNABORTED || e == EPROTO || e == EPERM || e == ENETDOWN ||
          e == ENOPROTOOPT || e == EHOSTDOWN || e == ENONET || e == EHOSTUNREACH ||
          e == EOPNOTSUPP || e == ENETUNREACH || e == EAGAIN) {
        continue;
      }
      return Error{"accept: " + errnoText(e)};
    }
    backoffMs = 0;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fiber::Reactor& reactor = reactors.leastLoaded();
    std::size_t index = 0;
    while (&reactors.at(index) != &reactor) {
      ++index;
    }
    ConnectionList& list = impl_->shedder->list(index);
    reactor.spawn([&reactor, &shared, &list, protocol, owned = Fd(fd)](fiber::Yield yield) mutable {
      Socket socket(reactor.context());
      boost::system::error_code ec;
      socket.assign(protocol, owned.get(), ec);
      if (ec) {
        printLine("http: cannot serve a connection: " + ec.message());
        return;
      }
      owned.release();  // the socket closes it now
      Connection connection(std::move(socket), shared, list, std::move(yield));
      connection.run();
    });
  }
}

}  // namespace http
