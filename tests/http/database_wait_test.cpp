// A connection whose handler waits for a database that is being restarted
// holds up no other connection of the same reactor.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "fiber/fiber.h"
#include "http/fd.h"
#include "http/server.h"
#include "sql/pool.h"
#include "sql/private_server.h"
#include "support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(DatabaseWait, AHandlerWaitingThroughADatabaseRestartDelaysNoStaticAnswerOnItsReactor) {
  REQUIRE_TEST_DATABASE();
  sql::initLibrary();
  sqltest::PrivateServer database;
  ASSERT_TRUE(database.start());
  auto opened = sql::Pool::open(database.settings());
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  sql::Pool& pool = *opened.value();
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  http::Fd backUp(pipeFds[0]);
  http::Fd sayBackUp(pipeFds[1]);

  std::atomic<bool> querying{false};
  std::atomic<bool> cutOff{false};
  // One reactor: the waiting handler and the static answers share it.
  http::Server server(
      [&](http::Request& request, http::ResponseWriter& response) {
        if (request.path != "/db") {
          response.write("static");
          return;
        }
        querying = true;
        cutOff = !pool.exec("SELECT SLEEP(30)").ok();
        EXPECT_FALSE(fiber::waitReadable(backUp.get()));
        response.write(sqltest::scalar(pool, "SELECT 'back'").value_or("still down"));
      },
      1);
  ASSERT_TRUE(server.listen(0).ok());
  std::thread serving([&server] { (void)server.serve(); });

  testing_support::RawClient waiting(server.port());
  ASSERT_TRUE(waiting.send("GET /db HTTP/1.1\r\nHost: h\r\n\r\n"));
  for (int i = 0; i < 1000 && !querying; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(querying);

  std::atomic<bool> restarted{false};
  const Clock::time_point restartStart = Clock::now();
  std::thread restarter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(database.stop());
    EXPECT_TRUE(database.start());
    EXPECT_EQ(::write(sayBackUp.get(), "!", 1), 1);
    restarted = true;
  });
  // Static answers on one keep-alive connection all through the restart.
  testing_support::RawClient asking(server.port());
  double slowest = 0;
  int answered = 0;
  while (!restarted && secondsSince(restartStart) < 60) {
    const Clock::time_point asked = Clock::now();
    ASSERT_TRUE(asking.send("GET /static HTTP/1.1\r\nHost: h\r\n\r\n"));
    if (testing_support::parseResponse(asking.readResponse(false, 10000)).body == "static")
      ++answered;
    slowest = std::max(slowest, secondsSince(asked));
  }
  restarter.join();
  const double restartSeconds = secondsSince(restartStart);

  EXPECT_TRUE(cutOff) << "the sleeping query should have been cut off by the restart";
  EXPECT_EQ(testing_support::parseResponse(waiting.readResponse(false, 10000)).body, "back");
  EXPECT_GT(answered, 10);
  EXPECT_GT(restartSeconds, 1.0);
  EXPECT_LT(slowest * 10, restartSeconds)
      << "slowest static answer " << slowest << " s in a restart of " << restartSeconds << " s";
  server.stop();
  serving.join();
}

}  // namespace
