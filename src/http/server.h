#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/router.h"
#include "result.h"

namespace http {

// Plain HTTP/1.1 server with keep-alive and pipelining. One thread accepts;
// each connection is served by a fiber of its own on the least-loaded of a
// set of reactors (one thread each), which it never leaves. A fiber waiting
// for its peer or the database holds no thread.
class Server {
 public:
  static constexpr std::size_t kMaxRequestHead =
      (1u << 20) + 4096;  // bounds memory per request head
  // What each stored header field costs beside its name and value: its
  // record (two strings). Fields are counted so against kMaxStoredHead, so
  // that a head of many tiny fields cannot cost many times its size; a head
  // over it is refused like one over kMaxRequestHead.
  static constexpr std::size_t kHeaderFieldCost = 64;
  static constexpr std::size_t kMaxStoredHead = 2 * kMaxRequestHead;
  // A chunk-size line with its extensions, up to its line end.
  static constexpr std::size_t kMaxChunkSizeLine = 4096;
  // The trailer section after the last chunk, up to its empty line.
  static constexpr std::size_t kMaxTrailerSection = 64u << 10;

  // reactors 0 means one per core the process may run on.
  explicit Server(Handler handler, std::size_t reactors = 0);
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
