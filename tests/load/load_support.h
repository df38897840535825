// Helpers of the load and fault tests. The test binary runs in a private
// network namespace (tests/e2e/netns-run) with a MariaDB of its own on that
// namespace's 127.0.0.1:3306, and starts the service binary on port 3333.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/service_process.h"
#include "support/test_support.h"

namespace load {

constexpr std::uint16_t kServicePort = 3333;

// Whether this build carries AddressSanitizer (and, in this project's
// sanitizer builds, UndefinedBehaviorSanitizer with it).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The namespace's MariaDB, started by the test environment.
void startDatabase();
void stopDatabase();

// The service binary, started with the database password file and extraEnv;
// nullptr (after a test failure) when it does not come up serving.
std::unique_ptr<testing_support::ServiceProcess> startService(
    rlim_t maxOpenFiles = 0, std::vector<std::string> extraEnv = {});

// The lines the service printed after its two start-up lines: its error reports.
int errorLines(const std::string& output);

// Seconds of the random-traffic phase: QM_LOAD_SECONDS, else the default.
int loadSeconds();

// A client socket to 127.0.0.1 with deadlines on every step.
class Socket {
 public:
  Socket() = default;
  ~Socket();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;

  // Connects within timeoutMs; an invalid Socket when that fails.
  static Socket connect(std::uint16_t port, int timeoutMs);
  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool send(std::string_view bytes, int timeoutMs = 5000);
  // Reads what arrives until the peer closes or timeoutMs passes in all.
  std::string readUntilClosed(int timeoutMs);
  // Whether any byte (or the peer's close) arrives within timeoutMs.
  bool readable(int timeoutMs);
  // Bytes sent that the peer has not yet taken into its receive queue
  // (on loopback, what it has not acknowledged); -1 when unknown.
  long unsent() const;
  void shutdownWrite();
  // Closes at once with a reset instead of an orderly close.
  void reset();
  void close();

 private:
  int fd_ = -1;
};

// One request on a new connection, answered and closed by the server.
struct Answer {
  int status = 0;  // 0: no answer within the deadline
  std::string raw;
  double seconds = 0;
};
Answer ask(std::string_view request, int timeoutMs = 10000);

std::string getRequest(std::string_view path);
// A URL-encoded POST of a whole paramedic form whose background is marker.
std::string submission(std::string_view marker);
bool storedAnswer(const Answer& answer);     // 302 to the paramedic page
bool notStoredAnswer(const Answer& answer);  // 500 or 503 saying "NOT stored", no Location

// Rows of the Alert table whose BackgroundInfo starts with prefix, counted
// per value.
std::map<std::string, int> rowsByBackground(const std::string& prefix);

double secondsSince(std::chrono::steady_clock::time_point start);

using testing_support::eventually;

// Prints a measured figure beside the test's output and records it in the
// test report (--gtest_output=xml), for docs/reliability.md.
void figure(const std::string& name, const std::string& value);

}  // namespace load
