#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "http/router.h"
#include "http/server.h"
#include "sql/pool.h"

namespace testing_support {

// Polls every 10 ms until pred holds or timeoutMs passes; returns whether it
// held. Tests decide by pred, an event; the time only ends a run that would
// otherwise hang, so it is long.
template <class Pred>
bool eventually(Pred pred, int timeoutMs = 60000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A real server on an ephemeral loopback port, serving in a thread of its own.
class TestServer {
 public:
  // reactors 0: one per core, as the service runs.
  explicit TestServer(http::Handler handler, std::size_t reactors = 0,
                      const http::Limits& limits = http::kDefaultLimits);
  ~TestServer();
  std::uint16_t port() const { return port_; }

 private:
  http::Server server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A client socket to 127.0.0.1:port with blocking helpers.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port);
  RawClient() = default;  // not connected until connect()
  void connect(std::uint16_t port);
  ~RawClient();
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool send(std::string_view bytes);
  void shutdownWrite();
  // Reads until the peer closes or timeoutMs passes without data.
  std::string readAll(int timeoutMs = 3000);
  // Whether a read has met the peer's close (its FIN or a reset).
  bool peerClosed() const { return peerClosed_; }
  // Reads exactly one HTTP response (head, then Content-Length, chunked or
  // close-delimited body; no body when headOnly).
  std::string readResponse(bool headOnly = false, int timeoutMs = 3000);

 private:
  bool fill(int timeoutMs);
  int fd_ = -1;
  std::string pending_;
  bool peerClosed_ = false;
};

// Collects a response in memory, for a writer without a socket; a file sent
// is read into it. Once open is false, writes report the peer gone.
class StringTransport : public http::Transport {
 public:
  bool writeAll(std::string_view data) override;
  bool sendFile(int fd, off_t offset, std::size_t length) override;
  std::string out;
  bool open = true;
};

// Sends bytes on a new connection, closes the write side, and returns what
// came back until the server closed.
std::string exchange(std::uint16_t port, std::string_view bytes, int timeoutMs = 3000);

// The response with each Date header's value, once checked for form, replaced
// by "*": it changes by the second.
std::string normalized(const std::string& raw);

// A parsed response for assertions.
struct Response {
  int status = 0;
  std::string head;  // status line and headers as sent
  std::string body;  // decoded body (chunks joined)
  std::optional<std::string> header(std::string_view name) const;
};
Response parseResponse(std::string_view raw);

// The private MariaDB that scripts/test starts. Each call to freshDatabase
// creates a new, empty database of its own, so tests may run in parallel.
bool haveTestDatabase();
sql::Settings testDatabaseSettings(const std::string& database = "quillmarsh_test");
std::string freshDatabase(const std::string& prefix);
// Runs SQL as root over the server's socket through the mariadb client;
// returns its standard output.
std::string runSql(const std::string& database, const std::string& sql);

// A temporary directory removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Captures what the process writes to standard output (file descriptor 1)
// while it lives; printed lines are the service's error reports.
class CaptureStdout {
 public:
  CaptureStdout();
  ~CaptureStdout();
  std::string text() const;  // everything written so far
  // Restores standard output and returns what was written. Call it before
  // asserting: the test framework reports failures on standard output too.
  std::string stop();

 private:
  int saved_ = -1;
  std::string path_;
};

}  // namespace testing_support

// Skips the test when scripts/test did not start a database.
#define REQUIRE_TEST_DATABASE()                                            \
  do {                                                                     \
    if (!::testing_support::haveTestDatabase())                            \
      GTEST_SKIP() << "no test database: run the tests with scripts/test"; \
  } while (0)
