// A connection whose handler waits for a database that is being restarted
// holds up no other connection of the same reactor.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

using testing_support::eventually;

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

  std::atomic<bool> cutOff{false};
  // One reactor: the waiting handler and the static answers share it.
  http::Server server(
      [&](http::Request& request, http::ResponseWriter& response) {
        if (request.path != "/db") {
          response.write("static");
          return;
        }
        cutOff = !pool.exec("SELECT SLEEP(30)").ok();
        EXPECT_FALSE(fiber::waitReadable(backUp.get()));
        response.write(sqltest::scalar(pool, "SELECT 'back'").value_or("still down"));
      },
      1);
  ASSERT_TRUE(server.listen(0).ok());
  std::thread serving([&server] { (void)server.serve(); });

  testing_support::RawClient waiting(server.port());
  ASSERT_TRUE(waiting.send("GET /db HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Once the server runs the handler's sleeping query, the restart cuts it off.
  {
    auto watching = sql::Pool::open(database.settings());
    EXPECT_TRUE(watching.ok());
    EXPECT_TRUE(watching.ok() && eventually([&] {
                  return sqltest::scalar(*watching.value(),
                                         "SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                                         "WHERE INFO = 'SELECT SLEEP(30)'") == "1";
                }));
  }

  // The database is started again only once the static answers have gone on
  // while it was down; were the waiting handler to hold up its reactor, none
  // would come.
  constexpr int kAnswersWhileDown = 10;
  std::atomic<int> answered{0};
  std::atomic<bool> restarted{false};
  bool answeredWhileDown = false;
  std::thread restarter([&] {
    EXPECT_TRUE(database.stop());
    const int atStop = answered;
    answeredWhileDown = eventually([&] { return answered >= atStop + kAnswersWhileDown; });
    EXPECT_TRUE(database.start());
    EXPECT_EQ(::write(sayBackUp.get(), "!", 1), 1);
    restarted = true;
  });
  // Static answers on one keep-alive connection all through the restart.
  testing_support::RawClient asking(server.port());
  int unanswered = 0;
  // The bound only ends a run whose restart failed.
  for (int i = 0; i < 1000000 && !restarted; ++i) {
    if (!asking.send("GET /static HTTP/1.1\r\nHost: h\r\n\r\n")) {
      ADD_FAILURE() << "the static connection was closed";
      break;
    }
    if (testing_support::parseResponse(asking.readResponse(false, 10000)).body == "static")
      ++answered;
    else
      ++unanswered;
  }
  restarter.join();

  EXPECT_TRUE(cutOff) << "the sleeping query should have been cut off by the restart";
  EXPECT_EQ(testing_support::parseResponse(waiting.readResponse(false, 10000)).body, "back");
  EXPECT_TRUE(answeredWhileDown) << "no static answer came while the database was down";
  EXPECT_EQ(unanswered, 0);
  server.stop();
  serving.join();
}

}  // namespace
