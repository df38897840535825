/*
 * Gives the load tests a running service to press on and raw loopback sockets to do it with, so
 * that a test can stall, cut off or reset a connection at will. The database behind the service is
 * one object shared by the whole test process, and startService hands its password file to the
 * service. A whole exchange goes through ask, which connects, sends and reads until the service
 * closes, so its requests must ask for that close. The marker that submission puts in the
 * background field ties an answer to its row: the answer is judged by its text, the row looked up
 * by rowsByBackground.
 */
#include "load/load_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "support/namespace_database.h"
#include "support/test_support.h"

namespace load {

namespace {

constexpr int kDefaultLoadSeconds = 60;  // random-traffic phase when QM_LOAD_SECONDS is unset
constexpr int kMaxLoadSeconds = 600;     // keeps a mistyped QM_LOAD_SECONDS within ctest's timeout
constexpr int kSettleTries = 200;        // 10 ms polls for a new service to be down to one thread

// Thousands of client sockets live in this process at once.
class DescriptorLimit : public ::testing::Environment {
 public:
  void SetUp() override {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // A process may raise its soft limit as far as the hard one without privileges.
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
};
// Initialisers in one file run from top to bottom and GoogleTest sets environments up in the order
// they were added, so this must stay above the database. GoogleTest owns the object and deletes
// it.
const auto* const kDescriptorLimit = ::testing::AddGlobalTestEnvironment(new DescriptorLimit);
// Set up after the limit, so that the database started inherits it too.
testing_support::NamespaceDatabase& gDatabase =
    testing_support::addNamespaceDatabase("qm-load", "load-secret-pw");

void setNonBlocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

// Never negative, since poll takes a negative timeout as waiting for ever.
int msLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<long>(0, left.count()));
}

}  // namespace

void startDatabase() { gDatabase.start(); }

void stopDatabase() { gDatabase.stop(); }

// Null, with a test failure already recorded, when the service does not come up; callers must
// check before using it.
std::unique_ptr<testing_support::ServiceProcess> startService(rlim_t maxOpenFiles,
                                                              std::vector<std::string> extraEnv) {
  extraEnv.push_back("QUILLMARSH_DB_PASSWORD_FILE=" + gDatabase.passwordFile());
  auto service =
      std::make_unique<testing_support::ServiceProcess>(testing_support::ServiceProcess::Options{
          QM_BINARY, std::move(extraEnv), QM_SOURCE_DIR, maxOpenFiles});
  if (!service->waitServing(kServicePort)) {
    ADD_FAILURE() << "the service did not come up serving: " << service->output();
    return nullptr;
  }
  // The probe of the listener had a connection thread of its own; counts of
  // threads are taken from the idle service's single thread.
  for (int i = 0; i < kSettleTries && service->threadCount() > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Running out of tries, after about 2 s, is no failure: the service is returned with whatever
  // threads it has.
  return service;
}

// Counts line ends after the two start-up lines, so a last line without one is not counted. Output
// that does not begin with exactly those lines is counted whole.
int errorLines(const std::string& output) {
  const std::string startup = "Connected to database\nServing\n";
  std::string rest = output.rfind(startup, 0) == 0 ? output.substr(startup.size()) : output;
  return static_cast<int>(std::count(rest.begin(), rest.end(), '\n'));
}

int loadSeconds() {
  const char* text = std::getenv("QM_LOAD_SECONDS");
  int seconds = text ? std::atoi(text) : kDefaultLoadSeconds;
  // Text that is no number reads as 0 and so runs for 1 second; 9999 runs for 600.
  return std::clamp(seconds, 1, kMaxLoadSeconds);
}

Socket::~Socket() { close(); }

Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this check a self-assignment would close the descriptor it is meant to keep.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Connects without blocking so that poll can bound the wait; on failure the socket returned holds
// no descriptor.
Socket Socket::connect(std::uint16_t port, int timeoutMs) {
  Socket s;
  s.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s.fd_ < 0) return s;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) {
      s.close();
      return s;
    }
    pollfd p{s.fd_, POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof error;
    // A refused connection wakes poll as well, so only SO_ERROR tells whether the connect
    // succeeded.
    if (::poll(&p, 1, timeoutMs) != 1 ||
        ::getsockopt(s.fd_, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
      s.close();
      return s;
    }
  }
  setNonBlocking(s.fd_, false);
  return s;
}

// One deadline covers all the bytes. False may come after part of them has gone out; an empty
// string succeeds at once.
bool Socket::send(std::string_view bytes, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!bytes.empty()) {
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, msLeft(deadline)) != 1) return false;
    // MSG_NOSIGNAL turns a write to a connection the service has closed into an error; SIGPIPE
    // would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Returns what arrived, whether the end was a close, a reset or the deadline; the caller cannot
// tell which.
std::string Socket::readUntilClosed(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string out;
  char buf[16384];
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, msLeft(deadline)) != 1) break;
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Also true when the service has closed or reset the connection, as poll reports those too.
bool Socket::readable(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) == 1;
}

// For TCP this includes bytes sent but not yet acknowledged; -1 means no descriptor or a failed
// query.
long Socket::unsent() const {
  int queued = 0;
  return fd_ >= 0 && ::ioctl(fd_, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

void Socket::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void Socket::reset() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close drop unsent data and send a reset in place of the
  // normal end, so it has to be set first.
  linger hard{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close();
}

void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  // Lets the destructor follow an explicit close without closing a number another thread may have
  // been given since.
  fd_ = -1;
}

Answer ask(std::string_view request, int timeoutMs) {
  auto start = std::chrono::steady_clock::now();
  Answer answer;
  Socket s = Socket::connect(kServicePort, timeoutMs);
  if (s.valid() && s.send(request, timeoutMs)) {
    // Reading gets what connecting and sending left over: with 5000 ms allowed and 1200 used, 3800
    // remain.
    answer.raw =
        s.readUntilClosed(std::max(1, timeoutMs - static_cast<int>(secondsSince(start) * 1000)));
    answer.status = testing_support::parseResponse(answer.raw).status;
  }
  answer.seconds = secondsSince(start);
  return answer;
}

std::string getRequest(std::string_view path) {
  return "GET " + std::string(path) +
         " HTTP/1.1\r\nHost: localhost:3333\r\nConnection: close\r\n\r\n";
}

// The marker enters the form body unencoded, so it must hold no character with a meaning there,
// such as &, + or %.
std::string submission(std::string_view marker) {
  std::string body =
      "medical-or-trauma=Medical&age=67&sex=Male&nhs-number=943+476+5919&heart-rate=96"
      "&respiratory-rate=18&oxygen-saturation=97&gcs=15&blood-pressure=135%2F85&eta=9+min"
      "&interventions=aspirin+300mg&background=" +
      std::string(marker);
  return "POST /paramedicForm HTTP/1.1\r\nHost: localhost:3333\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

bool storedAnswer(const Answer& answer) {
  testing_support::Response r = testing_support::parseResponse(answer.raw);
  return r.status == 302 && r.header("Location") == "http://localhost:3333/paramedic";
}

// Not the opposite of storedAnswer: an empty or cut-off answer satisfies neither.
bool notStoredAnswer(const Answer& answer) {
  testing_support::Response r = testing_support::parseResponse(answer.raw);
  return (r.status == 500 || r.status == 503) && !r.header("Location") &&
         r.body.find("NOT stored") != std::string::npos;
}

// The prefix becomes part of a LIKE pattern, where _ and % are wildcards. A marker without rows is
// absent from the map, not present with 0.
std::map<std::string, int> rowsByBackground(const std::string& prefix) {
  std::istringstream rows(testing_support::runSql(
      "quillmarsh", "SELECT BackgroundInfo, COUNT(*) FROM Alert WHERE BackgroundInfo LIKE '" +
                        prefix + "%' GROUP BY BackgroundInfo"));
  std::map<std::string, int> counts;
  std::string line;
  while (std::getline(rows, line)) {
    // A row "fd-crew", tab, "1" has its tab at 7, so the count is read from 8.
    size_t tab = line.find('\t');
    if (tab != std::string::npos) counts[line.substr(0, tab)] = std::atoi(line.c_str() + tab + 1);
  }
  return counts;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void figure(const std::string& name, const std::string& value) {
  std::printf("[  FIGURE  ] %s: %s\n", name.c_str(), value.c_str());
  // Flushed at once so that the figure is not lost if the process dies later in the test.
  std::fflush(stdout);
  ::testing::Test::RecordProperty(name, value);
}

}  // namespace load
