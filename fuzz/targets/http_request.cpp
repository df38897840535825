// Raw bytes through a real http::Server on a loopback connection: request
// heads, Content-Length and chunked body framing, pipelining, Expect, and the
// drain of unread bodies. Handlers read the body in different ways. The
// server must answer with HTTP/1.1 responses and close the connection once
// the client has said all it will; an answer must match what its handler did
// (a "stored" handler is answered with its own page, never replaced by an
// error found later in the body), and no "100 Continue" may land inside a
// response that has begun.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "http/form.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"
#include "http/server.h"
#include "support/fuzz_support.h"

namespace {

constexpr std::size_t kMaxEcho = 1u << 20;  // bounds what /echo holds of a body
constexpr int kExchangeDeadlineMs = 20000;  // an exchange longer than this is a hang

void echo(http::Request& request, http::ResponseWriter& response) {
  std::string body;
  char buf[100];
  for (;;) {
    Result<std::size_t> got = request.readBody(buf, sizeof buf);
    if (!got.ok()) return;
    fuzz::check(*got <= sizeof buf, "a body read fills no more than asked");
    if (*got == 0 || body.size() > kMaxEcho) break;
    body.append(buf, *got);
  }
  response.setHeader("Content-Type", "application/octet-stream");
  response.write(body);
}

void partial(http::Request& request, http::ResponseWriter& response) {
  char buf[5];
  Result<std::size_t> got = request.readBody(buf, sizeof buf);
  response.write(got.ok() ? std::string_view(buf, *got) : std::string_view("failed"));
}

void form(http::Request& request, http::ResponseWriter& response) {
  constexpr std::string_view kKeys[] = {"nhs-number"};
  http::Form f = http::readFormChecked(request, http::FormRequest{kKeys}).form;
  response.write(std::to_string(f.fieldsRead()) + " " + std::string(f.value("nhs-number")));
}

void big(http::Request&, http::ResponseWriter& response) {
  response.write(std::string(3 * http::ResponseWriter::kBufferSize, 'x'));
}

std::atomic<long> stored{0};  // requests /checked acted on

// Does what the submission does: reads and checks the whole body, then acts
// on it ("stores") and says so.
void checked(http::Request& request, http::ResponseWriter& response) {
  http::FormReading reading = http::readFormChecked(request);
  if (reading.fault != http::FormFault::kNone) {
    response.setStatus(400);
    response.write("not stored");
    return;
  }
  ++stored;
  response.setHeader("X-Stored", "1");
  response.write("stored");
}

// Reads the body only after its answer has begun.
void late(http::Request& request, http::ResponseWriter& response) {
  response.setHeader("Content-Type", "text/plain");
  response.setHeader("X-Late", "1");
  response.write(std::string(3 * http::ResponseWriter::kBufferSize, 'y'));
  char buf[64];
  for (int i = 0; i < 1000; ++i) {
    Result<std::size_t> got = request.readBody(buf, sizeof buf);
    if (!got.ok() || *got == 0) break;
  }
}

std::uint16_t serverPort() {
  static const std::uint16_t port = [] {
    // The router and the server live as long as the process: the serving
    // thread still runs when static objects would be destroyed at exit.
    auto* router = new http::Router;
    router->handle("/",
                   [](http::Request&, http::ResponseWriter& response) { response.write("ok"); });
    router->handle("/echo", echo);
    router->handle("/partial", partial);
    router->handle("/form", form);
    router->handle("/big", big);
    router->handle("/checked", checked);
    router->handle("/late", late);
    auto* server =
        new http::Server([router](http::Request& request, http::ResponseWriter& response) {
          router->serve(request, response);
        });
    fuzz::check(server->listen(0).ok(), "the server listens on a free port");
    std::thread([server] { (void)server->serve(); }).detach();
    return server->port();
  }();
  return port;
}

// Sends everything, half-closes, and reads until the server closes.
std::string exchange(std::uint16_t port, std::string_view bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  fuzz::check(fd >= 0, "a client socket can be made");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  fuzz::check(rc == 0 || errno == EINPROGRESS, "the client connects");
  // An abortive close leaves no TIME_WAIT behind, so a long run does not
  // use up the ephemeral ports.
  linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);

  std::string out;
  bool halfClosed = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kExchangeDeadlineMs);
  for (;;) {
    if (!halfClosed && bytes.empty()) {
      ::shutdown(fd, SHUT_WR);
      halfClosed = true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    fuzz::check(left.count() > 0, "the server answers and closes before the deadline");
    pollfd p{fd, static_cast<short>(POLLIN | (halfClosed ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0) continue;
    if (p.revents & POLLOUT) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
      // The server may close before it has read everything.
      if (n < 0 && errno != EAGAIN && errno != EINTR) bytes = {};
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[16384];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;
      }
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::uint16_t port = serverPort();
  long storedBefore = stored;
  std::string out = exchange(port, input);
  // The server closed the connection after its last handler returned.
  long storedNow = stored - storedBefore;
  fuzz::check(out.empty() || out.starts_with("HTTP/1.1 "), "the server speaks HTTP/1.1");
  // Answers to HEAD announce a body they do not carry; without one, the
  // output must split into well-formed responses, and nothing may follow
  // one that said it closes the connection.
  if (input.find("HEAD") != std::string_view::npos) return 0;
  std::string_view rest = out;
  long storedAnswers = 0;
  while (!rest.empty()) {
    std::optional<fuzz::Response> r = fuzz::takeResponse(rest, false);
    fuzz::check(r.has_value(), "every answer is a well-formed response");
    if (r->header("Connection") == "close")
      fuzz::check(rest.empty(), "nothing follows a closing answer");
    if (r->header("X-Stored")) ++storedAnswers;
    // A "100 Continue" inside /late's answer would break its chunks or its body.
    if (r->header("X-Late"))
      fuzz::check(r->body.find_first_not_of('y') == std::string::npos,
                  "a response's body is only its own");
  }
  fuzz::check(storedAnswers == storedNow, "every stored request is answered as stored");
  return 0;
}
