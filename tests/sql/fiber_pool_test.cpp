// The pool used from fibers: its calls suspend only the calling fiber, so
// the other fibers of the same reactor thread go on meanwhile.

#include <errmsg.h>
#include <fcntl.h>
#include <mysqld_error.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

using Clock = std::chrono::steady_clock;
using sqltest::PoolTest;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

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

// Ten slow queries from ten fibers of one reactor thread overlap: together
// they take about as long as one, not as long as all ten in a row.
// The pool fixture, as the pool tests use it, for the cases run from fibers.
class FiberPoolTest : public PoolTest {};

TEST_F(FiberPoolTest, SlowQueriesFromFibersOfOneThreadRunAtTheSameTime) {
  constexpr int kFibers = 10;
  constexpr double kQuerySeconds = 0.3;
  std::vector<std::optional<std::string>> answers(kFibers);
  std::set<std::thread::id> threads;
  std::vector<std::function<void()>> bodies;
  for (int i = 0; i < kFibers; ++i) {
    bodies.push_back([&, i] {
      threads.insert(std::this_thread::get_id());
      answers[i] = sqltest::scalar(*pool_, "SELECT SLEEP(0.3)");
    });
  }
  Clock::time_point start = Clock::now();
  ASSERT_TRUE(runFibers(1, std::move(bodies)));
  double elapsed = secondsSince(start);
  for (const auto& answer : answers) {
    EXPECT_EQ(answer, "0");
  }
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_LT(elapsed, kFibers * kQuerySeconds / 3)
      << "in a row they take " << kFibers * kQuerySeconds << " s";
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
// keeps getting answers from another server without a long pause.
TEST(FiberServerRestart, AFiberWaitingOnARestartHoldsUpNoOtherFiber) {
  REQUIRE_TEST_DATABASE();
  sql::initLibrary();
  sqltest::PrivateServer server;
  ASSERT_TRUE(server.start());
  auto restarting = sql::Pool::open(server.settings());
  auto steady = sql::Pool::open(testing_support::testDatabaseSettings(""));
  ASSERT_TRUE(restarting.ok() && steady.ok());
  int backUp[2];
  ASSERT_EQ(::pipe2(backUp, O_CLOEXEC | O_NONBLOCK), 0);

  std::atomic<bool> querying{false};
  sql::DbStatus cutOff;
  std::optional<std::string> afterRestart;
  bool restartedFiberDone = false;
  double longestPause = 0;
  int steadyFailures = 0;
  std::vector<std::function<void()>> bodies;
  bodies.push_back([&] {
    querying = true;
    cutOff = restarting.value()->exec("SELECT SLEEP(30)");
    EXPECT_FALSE(fiber::waitReadable(backUp[0]));
    afterRestart = sqltest::scalar(*restarting.value(), "SELECT 'back'");
    restartedFiberDone = true;
  });
  bodies.push_back([&] {
    Clock::time_point last = Clock::now();
    Clock::time_point start = last;
    while (!restartedFiberDone && secondsSince(start) < 60) {
      steadyFailures += sqltest::scalar(*steady.value(), "SELECT 1") == "1" ? 0 : 1;
      longestPause = std::max(longestPause, secondsSince(last));
      last = Clock::now();
    }
  });
  Clock::time_point restartStart = Clock::now();
  std::thread restarter([&] {
    while (!querying) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(server.stop());
    EXPECT_TRUE(server.start());
    EXPECT_EQ(::write(backUp[1], "!", 1), 1);
  });
  bool ended = runFibers(1, std::move(bodies));
  restarter.join();
  double restartSeconds = secondsSince(restartStart);
  ::close(backUp[0]);
  ::close(backUp[1]);
  ASSERT_TRUE(ended);

  ASSERT_FALSE(cutOff.ok()) << "the sleeping query should have been cut off";
  EXPECT_EQ(afterRestart, "back");
  EXPECT_EQ(steadyFailures, 0);
  EXPECT_GT(restartSeconds, 1.0);
  EXPECT_LT(longestPause * 10, restartSeconds)
      << "longest pause " << longestPause << " s in a restart of " << restartSeconds << " s";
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
