// The pool used from fibers: its calls suspend only the calling fiber, so
// the other fibers of the same reactor thread go on meanwhile.

#include <errmsg.h>
#include <fcntl.h>
#include <mysqld_error.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fiber/fiber.h"
#include "sql/pool.h"
#include "sql/private_server.h"
#include "sql/sql_fixture.h"

namespace {

using sqltest::PoolTest;
using testing_support::eventually;

// Runs each body as a fiber, the i-th on reactor i % reactorCount, and
// returns once all have ended (or a minute has passed, reported as false).
bool runFibers(std::size_t reactorCount, std::vector<std::function<void()>> bodies) {
  fiber::Reactors reactors(reactorCount);
  reactors.start();
  std::atomic<std::size_t> left{bodies.size()};
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    reactors.at(i % reactorCount).spawn([&bodies, &left, i](fiber::Yield) {
      bodies[i]();
      --left;
    });
  }
  for (int i = 0; i < 6000 && left != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bool done = left == 0;
  reactors.stop();
  reactors.join();
  return done;
}

// The pool fixture, as the pool tests use it, for the cases run from fibers.
class FiberPoolTest : public PoolTest {
 protected:
  // Sessions of this test's database that wait for a table lock.
  int waitingOnTheLock() const {
    return std::atoi(testing_support::runSql("",
                                             "SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                                             "WHERE STATE LIKE 'Waiting for table%' AND DB = '" +
                                                 database_ + "'")
                         .c_str());
  }
};

// Ten queries from ten fibers of one reactor thread are in flight at once:
// a session holds the table they read locked until the server shows all ten
// waiting for it. Were a fiber's wait to hold up its thread, at most one
// could wait at a time.
TEST_F(FiberPoolTest, QueriesFromFibersOfOneThreadAreInFlightAtTheSameTime) {
  constexpr int kFibers = 10;
  ASSERT_EQ(sideSql("CREATE TABLE gate (v INT)"), "");
  auto gatePool = openPool(testing_support::testDatabaseSettings(database_));
  ASSERT_NE(gatePool, nullptr);
  // The gate pool has one connection, so the lock and its release meet the
  // same session.
  ASSERT_TRUE(gatePool->exec("LOCK TABLES gate WRITE").ok());

  std::vector<std::optional<std::string>> answers(kFibers);
  std::set<std::thread::id> threads;
  std::vector<std::function<void()>> bodies;
  for (int i = 0; i < kFibers; ++i) {
    bodies.push_back([&, i] {
      threads.insert(std::this_thread::get_id());
      answers[i] = sqltest::scalar(*pool_, "SELECT COUNT(*) FROM gate");
    });
  }
  bool allWaited = false;
  std::thread opener([&] {
    allWaited = eventually([&] { return waitingOnTheLock() == kFibers; });
    EXPECT_TRUE(gatePool->exec("UNLOCK TABLES").ok());
  });
  const bool ended = runFibers(1, std::move(bodies));
  opener.join();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(allWaited) << "the " << kFibers << " queries were never in flight together";
  for (const auto& answer : answers) {
    EXPECT_EQ(answer, "0");
  }
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(pool_->idleCount(), sql::Pool::kMaxIdle);
}

// A listener that never accepts: the kernel completes the TCP handshake, so
// the client connects and then waits for the server's greeting. Closing it
// resets the waiting connections.
struct SilentServer {
  std::uint16_t port = 0;
  std::atomic<int> fd{sqltest::listenOnLoopback(port)};
  ~SilentServer() { close(); }
  // True for the one call that closed it.
  bool close() {
    int open = fd.exchange(-1);
    return open >= 0 && ::close(open) == 0;
  }
};

// Connecting fails, at once or after a wait for a greeting that never comes;
// meanwhile another fiber of the same thread keeps using the database, and
// it is that fiber that ends the wait.
TEST_F(FiberPoolTest, FailedConnectsInAFiberHoldUpNoOtherFiber) {
  struct Case {
    const char* name;
    bool silent;  // accepted by the kernel but never greeted
  };
  for (const Case& c : {Case{"nothing listens", false}, Case{"no greeting, then reset", true}}) {
    SCOPED_TRACE(c.name);
    SilentServer silent;
    ASSERT_GE(silent.fd, 0);
    sql::Settings settings = testing_support::testDatabaseSettings(database_);
    settings.port = c.silent ? silent.port : sqltest::unusedPort();
    auto unreachable = openPool(settings);
    ASSERT_NE(unreachable, nullptr);

    sql::DbStatus failed;
    bool waitingEndedByFiber = false;
    int othersAnswered = 0;
    std::vector<std::function<void()>> bodies;
    bodies.push_back([&] { failed = unreachable->ping(); });
    bodies.push_back([&] {
      for (int i = 0; i < 5; ++i) {
        othersAnswered += sqltest::scalar(*pool_, "SELECT 1") == "1" ? 1 : 0;
      }
      if (c.silent) {
        waitingEndedByFiber = silent.close();
      }
    });
    // Should the first fiber hold up its thread, the second never runs: the
    // listener is then closed from here after a while, and the test fails.
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
      for (int i = 0; i < 1000 && !finished; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      silent.close();
    });
    bool ended = runFibers(1, std::move(bodies));
    finished = true;
    watchdog.join();
    ASSERT_TRUE(ended);
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().noConnection);
    EXPECT_NE(failed.error().code, 0u) << failed.error().text;
    if (c.silent) {
      // The reset reaches the client as a lost greeting, or as a refused
      // connect when the kernel had not finished the handshake yet.
      EXPECT_TRUE(waitingEndedByFiber);
      EXPECT_TRUE(failed.error().code == CR_SERVER_LOST ||
                  failed.error().code == CR_CONNECTION_ERROR)
          << failed.error().text;
    } else {
      EXPECT_EQ(failed.error().text.rfind("Can't connect to server on '127.0.0.1' (", 0), 0u)
          << failed.error().text;
    }
    EXPECT_EQ(othersAnswered, 5);
    EXPECT_EQ(unreachable->idleCount(), 0u);
  }
}

// While one fiber's query is cut off by a database restart and the fiber
// then waits for the server to come back, another fiber of the same thread
// keeps getting answers from another server: the server is started again
// only once that fiber has been answered ten times while it was down.
TEST(FiberServerRestart, AFiberWaitingOnARestartHoldsUpNoOtherFiber) {
  REQUIRE_TEST_DATABASE();
  sql::initLibrary();
  sqltest::PrivateServer server;
  ASSERT_TRUE(server.start());
  auto restarting = sql::Pool::open(server.settings());
  auto steady = sql::Pool::open(testing_support::testDatabaseSettings(""));
  auto watching = sql::Pool::open(server.settings());
  ASSERT_TRUE(restarting.ok() && steady.ok() && watching.ok());
  int backUp[2];
  ASSERT_EQ(::pipe2(backUp, O_CLOEXEC | O_NONBLOCK), 0);
  constexpr int kAnswersWhileDown = 10;

  sql::DbStatus cutOff;
  std::optional<std::string> afterRestart;
  std::atomic<bool> restartedFiberDone{false};
  std::atomic<int> steadyAnswers{0};
  int steadyFailures = 0;
  std::vector<std::function<void()>> bodies;
  bodies.push_back([&] {
    cutOff = restarting.value()->exec("SELECT SLEEP(30)");
    EXPECT_FALSE(fiber::waitReadable(backUp[0]));
    afterRestart = sqltest::scalar(*restarting.value(), "SELECT 'back'");
    restartedFiberDone = true;
  });
  bodies.push_back([&] {
    // The bound only ends a run whose restart failed.
    for (int i = 0; i < 1000000 && !restartedFiberDone; ++i) {
      if (sqltest::scalar(*steady.value(), "SELECT 1") == "1") {
        ++steadyAnswers;
      } else {
        ++steadyFailures;
      }
    }
  });
  bool sleepSeen = false;
  bool answeredWhileDown = false;
  std::thread restarter([&] {
    // Once the server runs the sleeping query, the restart cuts it off.
    sleepSeen = eventually([&] {
      return sqltest::scalar(*watching.value(),
                             "SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                             "WHERE INFO = 'SELECT SLEEP(30)'") == "1";
    });
    watching.value().reset();
    EXPECT_TRUE(server.stop());
    const int atStop = steadyAnswers;
    answeredWhileDown = eventually([&] { return steadyAnswers >= atStop + kAnswersWhileDown; });
    EXPECT_TRUE(server.start());
    EXPECT_EQ(::write(backUp[1], "!", 1), 1);
  });
  bool ended = runFibers(1, std::move(bodies));
  restarter.join();
  ::close(backUp[0]);
  ::close(backUp[1]);
  ASSERT_TRUE(ended);

  EXPECT_TRUE(sleepSeen);
  ASSERT_FALSE(cutOff.ok()) << "the sleeping query should have been cut off";
  EXPECT_EQ(afterRestart, "back");
  EXPECT_EQ(steadyFailures, 0);
  EXPECT_TRUE(answeredWhileDown) << "the other fiber was not answered while the server was down";
}

// Fibers on three reactors at once each learn their connection's id, hold
// that connection in a prepared statement, have it KILLed, and execute; then
// they have an idle connection KILLed and read. The rules hold under
// concurrency: every read succeeds (retried), an execution that succeeded
// stored exactly one row, and none stored two, whatever connection it met.
TEST_F(FiberPoolTest, KilledConnectionsUnderFibersOnSeveralReactorsKeepTheRetryRules) {
  ASSERT_EQ(sideSql("CREATE TABLE t (v VARCHAR(64))"), "");
  auto killerPool = openPool(testing_support::testDatabaseSettings(database_));
  ASSERT_NE(killerPool, nullptr);
  constexpr int kFibers = 12;
  constexpr int kRounds = 5;
  struct Outcome {
    std::string value;
    bool readOk = false;
    std::optional<unsigned> killCode;  // 0 when the KILL succeeded
    bool executed = false;
    unsigned code = 0;
    std::string text;
  };
  std::vector<std::vector<Outcome>> outcomes(kFibers);
  std::vector<std::function<void()>> bodies;
  for (int f = 0; f < kFibers; ++f) {
    bodies.push_back([&, f] {
      for (int r = 0; r < kRounds; ++r) {
        Outcome o;
        o.value = "f" + std::to_string(f) + "r" + std::to_string(r);
        std::optional<std::string> id = sqltest::scalar(*pool_, "SELECT CONNECTION_ID()");
        o.readOk = id.has_value();
        auto statement = pool_->prepare("INSERT INTO t (v) VALUES (?)");
        if (id && statement.ok()) {
          auto killed = killerPool->exec("KILL CONNECTION " + *id);
          o.killCode = killed.ok() ? 0 : killed.error().code;
          auto executed = statement.value().execute({o.value});
          o.executed = executed.ok() && executed.value() == 1;
          if (!executed.ok()) {
            o.code = executed.error().code;
            o.text = executed.error().text;
          }
        }
        // Then an idle connection is killed: the next read meets it and is
        // tried again on another.
        std::optional<std::string> idle = sqltest::scalar(*pool_, "SELECT CONNECTION_ID()");
        if (idle) {
          (void)killerPool->exec("KILL CONNECTION " + *idle);
        }
        o.readOk = o.readOk && statement.ok() && idle &&
                   sqltest::scalar(*pool_, "SELECT COUNT(*) FROM t WHERE v = '" + o.value + "'")
                       .has_value();
        outcomes[f].push_back(o);
      }
    });
  }
  ASSERT_TRUE(runFibers(3, std::move(bodies)));

  std::map<std::string, int> stored;
  std::istringstream rows(sideSql("SELECT v, COUNT(*) FROM t GROUP BY v"));
  std::string value;
  int count = 0;
  while (rows >> value >> count) {
    stored[value] = count;
  }
  const std::set<unsigned> lost = {CR_SERVER_GONE_ERROR, CR_SERVER_LOST, ER_CONNECTION_KILLED};
  for (const auto& fiberOutcomes : outcomes) {
    ASSERT_EQ(fiberOutcomes.size(), static_cast<std::size_t>(kRounds));
    for (const Outcome& o : fiberOutcomes) {
      SCOPED_TRACE(o.value);
      EXPECT_TRUE(o.readOk);
      // Two fibers may have read the same id from one connection in turn,
      // so the second KILL can find it gone already.
      ASSERT_TRUE(o.killCode.has_value());
      EXPECT_TRUE(*o.killCode == 0 || *o.killCode == ER_NO_SUCH_THREAD) << *o.killCode;
      EXPECT_LE(stored[o.value], 1);
      if (o.executed) {
        EXPECT_EQ(stored[o.value], 1);
      } else {
        EXPECT_TRUE(lost.count(o.code)) << o.code << " " << o.text;
      }
    }
  }
  EXPECT_LE(pool_->idleCount(), sql::Pool::kMaxIdle);
}

}  // namespace
