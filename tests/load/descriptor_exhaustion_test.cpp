// The service started with few file descriptors: once they are used up it
// stops taking connections but goes on running, tells no crew "stored" for
// an alert it could not store, and serves again when descriptors free up.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "load/load_support.h"
#include "support/test_support.h"

using namespace load;

namespace {

constexpr rlim_t kServiceOpenFiles = 64;  // RLIMIT_NOFILE of the service in this test
constexpr int kHeld = 200;                // connections opened, far more than the service can take
constexpr int kExhaustedWaitMs = 10000;   // for the service to report that accept ran dry
constexpr int kUnservedMs = 1500;         // a queued request must stay unanswered this long
constexpr int kDrainTimeoutMs = 60000;    // for every held connection to be answered

}  // namespace

TEST(DescriptorExhaustion, RefusesWithoutExitingNeverClaimsAnUnstoredAlertAndRecovers) {
  if (kSanitized) {
    // UBSan checks a vtable pointer through a pipe; with no descriptor left
    // every such check fails and stops the process, whatever the object.
    GTEST_SKIP() << "needs descriptors the sanitizers' own checks take";
  }
  testing_support::runSql("quillmarsh", "DELETE FROM Alert WHERE BackgroundInfo LIKE 'fd-%'");
  auto service = startService(kServiceOpenFiles);
  ASSERT_TRUE(service);

  std::vector<Socket> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(Socket::connect(kServicePort, 5000));
    ASSERT_TRUE(held.back().valid()) << "connection " << i << " did not reach the listen queue";
  }
  ASSERT_TRUE(service->waitForLine("http: accept: Too many open files; retrying", kExhaustedWaitMs))
      << service->output();

  // A new client waits in the queue: no answer while descriptors are gone.
  Socket queued = Socket::connect(kServicePort, 5000);
  ASSERT_TRUE(queued.valid());
  ASSERT_TRUE(queued.send(getRequest("/")));
  EXPECT_FALSE(queued.readable(kUnservedMs));
  EXPECT_TRUE(service->running());

  // Every held connection now submits an alert. The service has accepted
  // some of them and has no descriptor left for a new database connection
  // or a template file; as answered connections close, it takes the rest.
  for (int i = 0; i < kHeld; ++i)
    ASSERT_TRUE(held[static_cast<size_t>(i)].send(submission("fd-" + std::to_string(i))));
  std::vector<std::string> answers(kHeld);
  std::vector<bool> open(kHeld, true);
  int left = kHeld;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainTimeoutMs);
  while (left > 0 && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> fds;
    std::vector<int> which;
    for (int i = 0; i < kHeld; ++i) {
      if (!open[static_cast<size_t>(i)]) continue;
      fds.push_back(pollfd{held[static_cast<size_t>(i)].fd(), POLLIN, 0});
      which.push_back(i);
    }
    if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
    for (size_t k = 0; k < fds.size(); ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[16384];
      ssize_t n = ::recv(fds[k].fd, buf, sizeof buf, MSG_DONTWAIT);
      auto i = static_cast<size_t>(which[k]);
      if (n > 0) {
        answers[i].append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        open[i] = false;
        held[i].close();
        --left;
      }
    }
  }
  EXPECT_EQ(left, 0) << "held connections never answered";

  std::map<std::string, int> rows = rowsByBackground("fd-");
  int stored = 0, refused = 0;
  for (int i = 0; i < kHeld; ++i) {
    const std::string marker = "fd-" + std::to_string(i);
    Answer answer{testing_support::parseResponse(answers[static_cast<size_t>(i)]).status,
                  answers[static_cast<size_t>(i)], 0};
    const int count = rows.count(marker) ? rows[marker] : 0;
    if (storedAnswer(answer)) {
      ++stored;
      EXPECT_EQ(count, 1) << marker << " was answered 302";
    } else {
      ++refused;
      EXPECT_TRUE(notStoredAnswer(answer)) << marker << ": " << answer.raw.substr(0, 300);
      EXPECT_EQ(count, 0) << marker << " was refused but stored";
    }
  }

  // The queued client is served now, and the service is whole again.
  std::string late = queued.readUntilClosed(10000);
  EXPECT_EQ(testing_support::parseResponse(late).status, 200) << late.substr(0, 300);
  Answer landing = ask(getRequest("/"));
  EXPECT_NE(landing.raw.find("Send an alert"), std::string::npos) << landing.raw.substr(0, 300);
  Answer after = ask(submission("fd-after"));
  EXPECT_TRUE(storedAnswer(after)) << after.raw.substr(0, 300);
  EXPECT_EQ(rowsByBackground("fd-after"), (std::map<std::string, int>{{"fd-after", 1}}));
  EXPECT_TRUE(service->running());

  const std::string output = service->output();
  figure("fd_limit", std::to_string(kServiceOpenFiles));
  figure("fd_held_connections", std::to_string(kHeld));
  figure("fd_stored_302", std::to_string(stored));
  figure("fd_not_stored", std::to_string(refused));
  figure("fd_error_lines", std::to_string(errorLines(output)));
  std::map<std::string, int> kinds;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) ++kinds[line];
  for (const auto& [line, count] : kinds) figure("fd_line x" + std::to_string(count), line);
}
