// The service started with few file descriptors and a client that takes
// them all with connections it leaves idle or stalled in their request
// head: the service closes idle ones (then stalled heads, least progress
// first) to serve a crew, goes on running, tells no crew "stored" for an
// alert it could not store, and serves again when the client lets go.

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

constexpr rlim_t kServiceOpenFiles = 128;  // RLIMIT_NOFILE of the service in this test
constexpr int kStalled = 40;               // connections stopped inside their request head
constexpr int kMaxIdle = 1000;             // idle connections opened at most, to fill the table
constexpr int kSettleMs = 30000;           // for the service to take or close every connection
constexpr int kDrainTimeoutMs = 60000;     // for every held connection to be answered or closed
const std::string kStalledHead = "GET / HTTP/1.1\r\nHo";
const std::string kShedding = "http: accept: Too many open files; closed ";

// Whether the service has closed the connection: its end of the stream
// waits, with no answer before it.
bool closedByService(const Socket& s) {
  char c;
  return ::recv(s.fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

int closedCount(const std::vector<Socket>& sockets) {
  int n = 0;
  for (const Socket& s : sockets) n += closedByService(s) ? 1 : 0;
  return n;
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(DescriptorExhaustion, ShedsIdleConnectionsToServeACrewAndNeverClaimsAnUnstoredAlert) {
  if (kSanitized) {
    // UBSan checks a vtable pointer through a pipe; with no descriptor left
    // every such check fails and stops the process, whatever the object.
    GTEST_SKIP() << "needs descriptors the sanitizers' own checks take";
  }
  testing_support::runSql("quillmarsh", "DELETE FROM Alert WHERE BackgroundInfo LIKE 'fd-%'");
  auto service = startService(kServiceOpenFiles);
  ASSERT_TRUE(service);

  // Stalled heads first, then idle connections until the service has run
  // out of descriptors and begun to shed: the table is full, and every
  // connection after that is served by closing others. (Without shedding
  // the next connection waits in the queue unserved, and this fails.)
  std::vector<Socket> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(Socket::connect(kServicePort, 5000));
    ASSERT_TRUE(stalled.back().valid());
    ASSERT_TRUE(stalled.back().send(kStalledHead));
  }
  std::vector<Socket> idle;
  while (static_cast<int>(idle.size()) < kMaxIdle &&
         service->output().find(kShedding) == std::string::npos) {
    idle.push_back(Socket::connect(kServicePort, 5000));
    ASSERT_TRUE(idle.back().valid()) << "connection " << idle.size() << " did not reach the queue";
    // Each is taken in or closed before the next comes.
    ASSERT_TRUE(eventually(
        [&] {
          return service->heldConnections(kServicePort) + closedCount(idle) >=
                 static_cast<long>(stalled.size() + idle.size());
        },
        kSettleMs));
  }
  ASSERT_NE(service->output().find(kShedding), std::string::npos)
      << "the table never filled: " << service->output();
  const long held = service->heldConnections(kServicePort);
  const int shedBefore = closedCount(idle);

  // While every one of them is held open by its client, a crew's submission
  // and the board are answered.
  Answer submitted = ask(submission("fd-crew"));
  EXPECT_TRUE(storedAnswer(submitted)) << submitted.raw.substr(0, 300) << service->output();
  EXPECT_EQ(rowsByBackground("fd-crew"), (std::map<std::string, int>{{"fd-crew", 1}}));
  Answer board = ask(getRequest("/er"));
  EXPECT_EQ(board.status, 200) << board.raw.substr(0, 300);
  EXPECT_NE(board.raw.find("fd-crew"), std::string::npos);
  EXPECT_TRUE(service->running());

  // What was closed for them was idle, the longest idle first: no stalled
  // head was touched while idle connections were there to close, and the
  // idle ones closed are the earliest opened.
  for (std::size_t i = 0; i < stalled.size(); ++i)
    EXPECT_FALSE(closedByService(stalled[i])) << "stalled head " << i << " was closed";
  const int shed = closedCount(idle);
  for (int i = 0; i < shed; ++i)
    EXPECT_TRUE(closedByService(idle[static_cast<std::size_t>(i)])) << "idle " << i << " was kept";
  const std::string output = service->output();
  // One line per round of at most sixteen.
  EXPECT_EQ(count(output, kShedding), errorLines(output)) << output;
  EXPECT_GE(count(output, kShedding) * 16, shed);

  // Every held connection the service still holds now submits an alert;
  // each answered 302 has its row, each other one has none.
  for (std::size_t i = 0; i < idle.size(); ++i)
    if (!closedByService(idle[i])) (void)idle[i].send(submission("fd-" + std::to_string(i)));
  std::vector<std::string> answers(idle.size());
  std::vector<bool> open(idle.size(), true);
  std::size_t left = idle.size();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainTimeoutMs);
  while (left > 0 && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> fds;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < idle.size(); ++i) {
      if (!open[i]) continue;
      fds.push_back(pollfd{idle[i].fd(), POLLIN, 0});
      which.push_back(i);
    }
    if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[16384];
      ssize_t n = ::recv(fds[k].fd, buf, sizeof buf, MSG_DONTWAIT);
      std::size_t i = which[k];
      if (n > 0) {
        answers[i].append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        open[i] = false;
        --left;
      }
    }
  }
  EXPECT_EQ(left, 0u) << "held connections never answered";
  std::map<std::string, int> rows = rowsByBackground("fd-");
  int stored = 0, refused = 0, closedUnanswered = 0;
  for (std::size_t i = 0; i < idle.size(); ++i) {
    const std::string marker = "fd-" + std::to_string(i);
    const int n = rows.count(marker) ? rows[marker] : 0;
    Answer answer{testing_support::parseResponse(answers[i]).status, answers[i], 0};
    if (answers[i].empty()) {
      ++closedUnanswered;
      EXPECT_EQ(n, 0) << marker << " was closed unanswered but stored";
    } else if (storedAnswer(answer)) {
      ++stored;
      EXPECT_EQ(n, 1) << marker << " was answered 302";
    } else {
      ++refused;
      EXPECT_TRUE(notStoredAnswer(answer)) << marker << ": " << answer.raw.substr(0, 300);
      EXPECT_EQ(n, 0) << marker << " was refused but stored";
    }
  }

  // Once the client lets go, the service is whole again.
  stalled.clear();
  idle.clear();
  Answer landing = ask(getRequest("/"));
  EXPECT_NE(landing.raw.find("Send an alert"), std::string::npos) << landing.raw.substr(0, 300);
  Answer after = ask(submission("fd-after"));
  EXPECT_TRUE(storedAnswer(after)) << after.raw.substr(0, 300);
  EXPECT_EQ(rowsByBackground("fd-after"), (std::map<std::string, int>{{"fd-after", 1}}));
  EXPECT_TRUE(service->running());

  const std::string final = service->output();
  figure("fd_limit", std::to_string(kServiceOpenFiles));
  figure("fd_stalled_connections", std::to_string(kStalled));
  figure("fd_idle_connections_opened", std::to_string(answers.size()));
  figure("fd_connections_held_when_full", std::to_string(held));
  figure("fd_idle_closed_when_the_table_filled", std::to_string(shedBefore));
  figure("fd_idle_closed_before_the_crew_came", std::to_string(shed));
  figure("fd_crew_submission_ms", std::to_string(static_cast<int>(submitted.seconds * 1000)));
  figure("fd_board_ms", std::to_string(static_cast<int>(board.seconds * 1000)));
  figure("fd_then_stored_302", std::to_string(stored));
  figure("fd_then_not_stored", std::to_string(refused));
  figure("fd_then_closed_unanswered", std::to_string(closedUnanswered));
  figure("fd_shedding_rounds", std::to_string(count(final, kShedding)));
  std::map<std::string, int> kinds;
  std::istringstream lines(final);
  for (std::string line; std::getline(lines, line);) ++kinds[line];
  for (const auto& [line, n] : kinds) figure("fd_line x" + std::to_string(n), line);
}
