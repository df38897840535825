/*
 * Runs an HTTP server inside the test process and talks to it over plain loopback sockets.
 * RawClient gathers received bytes in pending_ through fill(), and readAll() or readResponse()
 * takes them out from there, so bytes beyond one response stay for the next call. StringTransport
 * records output in memory instead, and parseResponse() splits raw bytes into status, head and
 * decoded body for checks.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "support/test_support.h"

namespace testing_support {

TestServer::TestServer(http::Handler handler, std::size_t reactors, const http::Limits& limits)
    : server_(std::move(handler), reactors, limits) {
  // Listening happens before the thread starts, so port_ is known once the constructor returns,
  // and a failure throws while there is no thread to join.
  if (Status err = server_.listen(0); !err.ok()) {
    throw std::runtime_error("listen: " + err.error().text);
  }
  port_ = server_.port();
  thread_ = std::thread([this] { (void)server_.serve(); });
}

TestServer::~TestServer() {
  // stop() has to come before join(), which waits for serve() to return; destroying a thread that
  // is still joinable would end the program.
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

RawClient::RawClient(std::uint16_t port) { connect(port); }

void RawClient::connect(std::uint16_t port) {
  if (fd_ >= 0) ::close(fd_);
  // State from the previous connection is dropped, so that its leftover bytes cannot be taken for
  // part of the new one's response.
  peerClosed_ = false;
  pending_.clear();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and
    // kill the test program.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void RawClient::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

// Adds what one recv() yields to pending_. False means timeout, error or close; only an orderly
// close or a reset also sets peerClosed_, which lets a silent peer be told from one that has gone.
bool RawClient::fill(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n == 0 || (n < 0 && errno == ECONNRESET)) peerClosed_ = true;
  if (n <= 0) return false;
  pending_.append(buf, static_cast<size_t>(n));
  return true;
}

// The timeout applies to each wait and not to the whole read, so a peer that keeps sending keeps
// this going.
std::string RawClient::readAll(int timeoutMs) {
  while (fill(timeoutMs)) {
  }
  return std::exchange(pending_, std::string());
}

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

// Takes one response off the front of pending_, finding its end from the head alone. When the peer
// falls silent or closes too early, whatever has arrived is returned, so a truncated response
// comes back short.
std::string RawClient::readResponse(bool headOnly, int timeoutMs) {
  size_t headEnd;
  while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(timeoutMs)) return std::exchange(pending_, std::string());
  }
  headEnd += 4;
  std::string head = lower(pending_.substr(0, headEnd));
  size_t total = headEnd;
  // Looks in the lowercased head, so names must be passed in lowercase and values come back in
  // lowercase too.
  auto headerValue = [&](std::string_view name) -> std::optional<std::string> {
    std::string key = "\r\n" + std::string(name) + ":";
    size_t at = head.find(key);
    if (at == std::string::npos) return std::nullopt;
    size_t start = at + key.size();
    size_t end = head.find("\r\n", start);
    std::string v = head.substr(start, end - start);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
  };
  // The status follows "http/1.1 ", which is 9 characters long.
  int status = std::atoi(head.c_str() + 9);
  bool noBody = headOnly || status == 204 || status == 304 || (status >= 100 && status < 200);
  if (!noBody) {
    if (auto cl = headerValue("content-length")) {
      total += std::stoul(*cl);
      while (pending_.size() < total)
        if (!fill(timeoutMs)) break;
    } else if (auto te = headerValue("transfer-encoding");
               te && te->find("chunked") != std::string::npos) {
      size_t pos = headEnd;
      for (;;) {
        size_t lineEnd;
        while ((lineEnd = pending_.find("\r\n", pos)) == std::string::npos)
          if (!fill(timeoutMs)) return std::exchange(pending_, std::string());
        size_t size = std::stoul(pending_.substr(pos, lineEnd - pos), nullptr, 16);
        // Skips the size line's end, the data and the line end after it. With "5" at pos 100,
        // lineEnd is 101 and the next size line starts at 101 + 2 + 5 + 2 = 110.
        pos = lineEnd + 2 + size + 2;
        while (pending_.size() < pos)
          if (!fill(timeoutMs)) return std::exchange(pending_, std::string());
        if (size == 0) break;
      }
      total = pos;
    } else {
      // With neither a length nor chunks, the body runs until the peer closes or falls silent.
      while (fill(timeoutMs)) {
      }
      total = pending_.size();
    }
  }
  total = std::min(total, pending_.size());
  std::string out = pending_.substr(0, total);
  pending_.erase(0, total);
  return out;
}

bool StringTransport::writeAll(std::string_view data) {
  out.append(data);
  return open;
}

bool StringTransport::sendFile(int fd, off_t offset, std::size_t length) {
  std::string buf(length, '\0');
  // A short read counts as failure and leaves out untouched.
  if (::pread(fd, buf.data(), length, offset) != static_cast<ssize_t>(length)) {
    return false;
  }
  out += buf;
  return open;
}

std::string exchange(std::uint16_t port, std::string_view bytes, int timeoutMs) {
  RawClient c(port);
  if (!c.connected()) return {};
  c.send(bytes);
  // Closing only the sending side tells the server that no more requests follow, while the answers
  // can still be read.
  c.shutdownWrite();
  return c.readAll(timeoutMs);
}

std::string normalized(const std::string& raw) {
  // The date changes from run to run, so it is masked to let whole responses be compared.
  static const std::regex date(
      "\r\nDate: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n");
  return std::regex_replace(raw, date, "\r\nDate: *\r\n");
}

std::optional<std::string> Response::header(std::string_view name) const {
  std::string h = lower(head);
  std::string key = "\r\n" + lower(name) + ":";
  // Lowercasing keeps the length, so a position found in the copy also fits head, from which the
  // value is taken with its case intact.
  size_t at = h.find(key);
  if (at == std::string::npos) return std::nullopt;
  size_t start = at + key.size();
  size_t end = head.find("\r\n", start);
  std::string v = head.substr(start, end - start);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  return v;
}

Response parseResponse(std::string_view raw) {
  Response r;
  size_t headEnd = raw.find("\r\n\r\n");
  if (raw.size() < 12 || headEnd == std::string_view::npos) return r;
  // The last header keeps its line end, since header() looks for one after each value.
  r.head = std::string(raw.substr(0, headEnd + 2));
  r.status = std::atoi(std::string(raw.substr(9, 3)).c_str());
  std::string_view body = raw.substr(headEnd + 4);
  auto te = r.header("Transfer-Encoding");
  if (te && lower(*te).find("chunked") != std::string::npos) {
    size_t pos = 0;
    while (pos < body.size()) {
      size_t lineEnd = body.find("\r\n", pos);
      if (lineEnd == std::string_view::npos) break;
      size_t size = std::stoul(std::string(body.substr(pos, lineEnd - pos)), nullptr, 16);
      if (size == 0) break;
      r.body.append(body.substr(lineEnd + 2, size));
      pos = lineEnd + 2 + size + 2;
    }
  } else {
    r.body = std::string(body);
  }
  return r;
}

}  // namespace testing_support
