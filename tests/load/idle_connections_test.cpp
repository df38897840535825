// Thousands of connections that send nothing, or a request head a byte at a
// time, are each held by the service; a crew's request must still be
// answered at once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "load/load_support.h"
#include "support/test_support.h"

using namespace load;

namespace {

constexpr int kIdleConnections = 5000;
constexpr int kSlowSenders = 50;
// Between two bytes of one slow sender: their heads take about 7 s, the
// window in which the normal client must have been served.
constexpr int kDribbleIntervalMs = 100;
constexpr int kHeldWaitMs = 20000;  // for the service's connections to follow the clients
constexpr const char* kPartialHead = "GET / HTTP/1.1\r\nHost: loc";

}  // namespace

TEST(IdleConnections, FiveThousandHeldOpenAndSlowSendersLeaveANormalClientServedAtOnce) {
  testing_support::runSql("quillmarsh", "DELETE FROM Alert WHERE BackgroundInfo LIKE 'idle-%'");
  auto service = startService();
  ASSERT_TRUE(service);
  // Waiting connections take no thread of their own.
  const long serviceThreads = service->threadCount();

  // Every other idle connection has sent the start of a request head, so
  // the service holds both kinds: waiting for a first byte and mid-head.
  auto start = std::chrono::steady_clock::now();
  std::vector<Socket> idle;
  idle.reserve(kIdleConnections);
  for (int i = 0; i < kIdleConnections; ++i) {
    Socket s = Socket::connect(kServicePort, 5000);
    ASSERT_TRUE(s.valid()) << "idle connection " << i << " was not established";
    if (i % 2 == 1) {
      ASSERT_TRUE(s.send(kPartialHead));
    }
    idle.push_back(std::move(s));
  }
  ASSERT_TRUE(eventually([&] { return service->heldConnections(kServicePort) >= kIdleConnections; },
                         kHeldWaitMs))
      << "the service holds " << service->heldConnections(kServicePort) << " connections";
  EXPECT_EQ(service->threadCount(), serviceThreads);
  figure("idle_connections_open_seconds", std::to_string(secondsSince(start)));
  figure("idle_connections_service_threads", std::to_string(service->threadCount()));
  figure("idle_connections_service_rss_kib", std::to_string(service->residentKiB()));

  const std::string slowHead =
      "GET /paramedic HTTP/1.1\r\nHost: localhost:3333\r\nConnection: close\r\n\r\n";
  std::vector<Socket> slow;
  for (int i = 0; i < kSlowSenders; ++i) {
    slow.push_back(Socket::connect(kServicePort, 5000));
    ASSERT_TRUE(slow.back().valid());
  }
  std::atomic<bool> dribbled{false};
  std::atomic<int> sendFailures{0};
  std::thread dribbler([&] {
    for (size_t i = 0; i < slowHead.size(); ++i) {
      for (Socket& s : slow)
        if (!s.send(slowHead.substr(i, 1), 2000)) ++sendFailures;
      std::this_thread::sleep_for(std::chrono::milliseconds(kDribbleIntervalMs));
    }
    dribbled = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(5 * kDribbleIntervalMs));

  Answer landing = ask(getRequest("/"));
  Answer stored = ask(submission("idle-crew"));
  Answer board = ask(getRequest("/er"));
  const bool overlapped = !dribbled;
  dribbler.join();

  EXPECT_EQ(landing.status, 200);
  EXPECT_NE(landing.raw.find("Send an alert"), std::string::npos);
  EXPECT_TRUE(storedAnswer(stored)) << stored.raw;
  EXPECT_NE(board.raw.find("idle-crew"), std::string::npos);
  // "At once" is told by order, not by a clock (a sanitizer build on a busy
  // machine is slow, not wrong): the normal client is answered while the
  // slow senders are still sending, which a service held up by them cannot do.
  EXPECT_TRUE(overlapped) << "the slow senders finished before the normal client was done";
  figure("idle_landing_seconds", std::to_string(landing.seconds));
  figure("idle_submission_seconds", std::to_string(stored.seconds));
  figure("idle_board_seconds", std::to_string(board.seconds));
  EXPECT_EQ(rowsByBackground("idle-"), (std::map<std::string, int>{{"idle-crew", 1}}));

  // The slow senders are answered in full once their heads are complete.
  EXPECT_EQ(sendFailures, 0);
  int slowServed = 0;
  for (Socket& s : slow) {
    std::string raw = s.readUntilClosed(10000);
    if (testing_support::parseResponse(raw).status == 200 &&
        raw.find("name=\"nhs-number\"") != std::string::npos)
      ++slowServed;
  }
  EXPECT_EQ(slowServed, kSlowSenders);

  // Closing the idle connections ends the service's side of them.
  idle.clear();
  slow.clear();
  EXPECT_TRUE(eventually([&] { return service->heldConnections(kServicePort) == 0; }, kHeldWaitMs))
      << service->heldConnections(kServicePort) << " connections still held";
  EXPECT_EQ(service->threadCount(), serviceThreads);
  EXPECT_TRUE(service->running());
  EXPECT_EQ(errorLines(service->output()), 0) << service->output();
}
