#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/router.h"
#include "result.h"

namespace http {

// Plain HTTP/1.1 server: one thread per accepted connection, blocking I/O,
// keep-alive and pipelining.
class Server {
 public:
  static constexpr std::size_t kMaxRequestHead =
      (1u << 20) + 4096;  // bounds memory per request head

  explicit Server(Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds every local address on port (0 picks a free one), IPv6 dual-stack
  // where the host has it, else IPv4.
  Status listen(std::uint16_t port);
  std::uint16_t port() const;
  // Accepts and serves until the listener fails or stop() is called.
  Status serve();
  // Closes the listener so that serve() returns; connections already
  // accepted run on to their end. For tests.
  void stop();
  // Runs hook at the end of every connection thread, after its socket is
  // closed (main passes the SQL client's per-thread clean-up). Set it before
  // serve().
  void setThreadExitHook(std::function<void()> hook);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
