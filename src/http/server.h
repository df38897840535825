#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/limits.h"
#include "http/router.h"
#include "result.h"

namespace http {

// Plain HTTP/1.1 server with keep-alive and pipelining. One thread accepts;
// each connection is served by a fiber of its own on the least-loaded of a
// set of reactors (one thread each), which it never leaves. A fiber waiting
// for its peer or the database holds no thread.
class Server {
 public:
  // reactors 0 means one per core the process may run on. Every request
  // carries limits, which the server and the request's form readers keep to.
  explicit Server(Handler handler, std::size_t reactors = 0, const Limits& limits = kDefaultLimits);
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
  // accepted run on until they end or the Server is destroyed. For tests.
  void stop();
  // Runs hook at the end of every reactor thread, after its last fiber
  // (main passes the SQL client's per-thread clean-up). Set it before
  // listen(), which starts them.
  void setThreadExitHook(std::function<void()> hook);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
