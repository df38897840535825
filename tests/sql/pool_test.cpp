/*
 * Runs the connection pool against a real server and checks how connections are opened, lent,
 * given back, reused and replaced. A query's rows hold their connection until they are read to the
 * end, closed or destroyed, and a prepared statement is closed before a test looks for its
 * connection among the idle ones. The tests follow connections by the server's connection id: an
 * unchanged id means the connection was kept, a new one that it was replaced. What was really
 * stored is read back through sideSql, apart from the pool under test. Tables are created inside
 * each test, so none relies on another having run first.
 */
#include "sql/pool.h"

#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "sql/sql_fixture.h"

namespace {

using sqltest::connectionId;
using sqltest::PoolTest;
using sqltest::scalar;

// Each case breaks one field of otherwise usable settings, so the exact error text shows that this
// very field was checked. The refusal comes from open itself, before a server is involved, and so
// does not count as a missing connection.
TEST(PoolOpen, RefusesSettingsTheClientCannotUse) {
  sql::Settings good{"root", "pw", "127.0.0.1", 3306, "quillmarsh"};
  struct Case {
    const char* name;
    std::function<void(sql::Settings&)> spoil;
    const char* text;
  };
  const Case cases[] = {
      {"empty host", [](sql::Settings& s) { s.host.clear(); }, "database host is empty"},
      {"empty user", [](sql::Settings& s) { s.user.clear(); }, "database user is empty"},
      {"port 0", [](sql::Settings& s) { s.port = 0; }, "database port is 0"},
      {"NUL in password", [](sql::Settings& s) { s.password = std::string("p\0w", 3); },
       "database password contains a NUL byte"},
      {"NUL in database", [](sql::Settings& s) { s.database = std::string("q\0", 2); },
       "database name contains a NUL byte"},
      {"a socket file", [](sql::Settings& s) { s.network = "unix"; },
       "database network is not tcp: unix"},
      {"no network", [](sql::Settings& s) { s.network.clear(); }, "database network is not tcp: "},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps an earlier case's broken field from causing the later
    // refusals.
    sql::Settings s = good;
    c.spoil(s);
    auto opened = sql::Pool::open(s);
    ASSERT_FALSE(opened.ok()) << c.name;
    EXPECT_EQ(opened.error().text, c.text) << c.name;
    EXPECT_FALSE(opened.error().noConnection) << c.name;
  }
}

// open only checks the settings, so it succeeds although nothing answers at the port. The failure
// shows up at the first operation that needs a connection, and ping, query and prepare must each
// report it as noConnection.
TEST(PoolOpen, DoesNotConnectAndAnUnreachableServerIsNoConnection) {
  sql::Settings s{"root", "pw", "127.0.0.1", sqltest::unusedPort(), "quillmarsh"};
  auto opened = sql::Pool::open(s);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  sql::Pool& pool = *opened.value();
  auto failed = pool.ping();
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().noConnection);
  // 2002 is the client library's own number for a server it could not connect to; no server sent
  // it.
  EXPECT_EQ(failed.error().code, 2002u);
  // The library's own wording; the system error number in brackets varies by build.
  EXPECT_EQ(failed.error().text.rfind("Can't connect to server on '127.0.0.1' (", 0), 0u)
      << failed.error().text;
  auto queried = pool.query("SELECT 1");
  ASSERT_FALSE(queried.ok());
  EXPECT_TRUE(queried.error().noConnection);
  auto prepared = pool.prepare("SELECT 1");
  ASSERT_FALSE(prepared.ok());
  EXPECT_TRUE(prepared.error().noConnection);
  // Failed attempts must leave nothing behind in the idle list.
  EXPECT_EQ(pool.idleCount(), 0u);
}

TEST_F(PoolTest, RefusedLoginIsNoConnectionInTheServersWords) {
  sql::Settings s = testing_support::testDatabaseSettings(database_);
  // Appending to the configured password makes it wrong whatever it is, while the user and host
  // stay valid.
  s.password += "-wrong";
  auto pool = openPool(s);
  ASSERT_NE(pool, nullptr);
  auto failed = pool->ping();
  ASSERT_FALSE(failed.ok());
  // The server was reached and answered, yet a refused login still counts as noConnection, because
  // no usable session came of it.
  EXPECT_TRUE(failed.error().noConnection);
  EXPECT_EQ(failed.error().code, 1045u);
  EXPECT_EQ(failed.error().text.rfind("Access denied for user 'root'@'127.0.0.1'", 0), 0u)
      << failed.error().text;
}

// The limit is learned from the server while connecting, so it reads 0 until the first operation
// has opened a connection. Code that uses packetLimit must allow for that 0.
TEST_F(PoolTest, KnowsThePacketLimitOnceItHasConnected) {
  EXPECT_EQ(pool_->packetLimit(), 0u);
  ASSERT_TRUE(pool_->ping().ok());
  auto rows = pool_->query("SELECT @@max_allowed_packet");
  ASSERT_TRUE(rows.ok()) << rows.error().text;
  ASSERT_TRUE(rows.value().next());
  // The pool's limit is one byte below the server variable: a max_allowed_packet of 1000 would
  // give 999.
  EXPECT_EQ(pool_->packetLimit(), std::stoul(std::string(*rows.value().column(0))) - 1);
}

TEST_F(PoolTest, KeepsTwoIdleAndReusesTheLastGivenBackFirst) {
  std::vector<sql::Rows> held;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto rows = pool_->query("SELECT CONNECTION_ID()");
    ASSERT_TRUE(rows.ok()) << rows.error().text;
    ASSERT_TRUE(rows.value().next());
    ids.emplace_back(*rows.value().column(0));
    // Keeping the rows alive keeps their connection lent out, which forces the next round to open
    // another one. The id was copied into a string first, since the column is only a view.
    held.push_back(std::move(rows.value()));
  }
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u)
      << "each hold has its own connection";
  EXPECT_EQ(pool_->idleCount(), 0u);

  // Given back in the order 0, 1, 2: the third finds the pool full and is closed.
  for (sql::Rows& rows : held) {
    // The single row has been read already, so this call meets the end of the result, and that
    // gives the connection back. next also returns false on a failure, hence the look at
    // fetchError.
    EXPECT_FALSE(rows.next());
    EXPECT_TRUE(rows.fetchError().ok());
  }
  EXPECT_EQ(pool_->idleCount(), 2u);
  // Closing is seen by the server with a delay, so the test waits for the id to vanish instead of
  // checking once.
  EXPECT_TRUE(sqltest::waitGone(ids[2]));
  EXPECT_TRUE(sqltest::serverHasConnection(ids[0]));

  // The idle list holds 0 and then 1, and the last one in is the first one out. connectionId gives
  // the connection back when done, so asking twice yields the same id.
  EXPECT_EQ(connectionId(*pool_), ids[1]);
  EXPECT_EQ(connectionId(*pool_), ids[1]) << "given back again, so reused again";
  {
    auto first = pool_->query("SELECT CONNECTION_ID()");
    auto second = pool_->query("SELECT CONNECTION_ID()");
    auto third = pool_->query("SELECT CONNECTION_ID()");
    ASSERT_TRUE(first.ok() && second.ok() && third.ok());
    ASSERT_TRUE(first.value().next() && second.value().next() && third.value().next());
    EXPECT_EQ(*first.value().column(0), ids[1]);
    EXPECT_EQ(*second.value().column(0), ids[0]);
    // Both idle connections are lent out by now, so the third query has to open a new one.
    std::string fresh(*third.value().column(0));
    EXPECT_TRUE(fresh != ids[0] && fresh != ids[1] && fresh != ids[2]) << fresh;
  }
  // Locals are destroyed in reverse order: the third and second rows fill the two idle places, and
  // the first finds the pool full.
  EXPECT_EQ(pool_->idleCount(), 2u);
  pool_->close();
  EXPECT_EQ(pool_->idleCount(), 0u);
  EXPECT_TRUE(sqltest::waitGone(ids[1]));
  EXPECT_TRUE(pool_->ping().ok()) << "a closed pool opens new connections";
}

// Each operation meets two idle connections that the server has killed; the
// third attempt, on a new connection, must carry it.
TEST_F(PoolTest, OperationsSurviveKilledIdleConnections) {
  // Only the prepare case writes to this table, which lets the row count at the end show whether a
  // retry stored anything twice.
  ASSERT_TRUE(pool_->exec("CREATE TABLE t (v TEXT)").ok());
  struct Case {
    const char* name;
    std::function<void(sql::Pool&)> run;
  };
  const Case cases[] = {
      {"ping", [](sql::Pool& p) { EXPECT_TRUE(p.ping().ok()); }},
      {"exec",
       [](sql::Pool& p) {
         auto failed = p.exec("SELECT 1");
         EXPECT_TRUE(failed.ok()) << failed.error().text;
       }},
      {"query",
       [](sql::Pool& p) {
         auto rows = p.query("SELECT 'survived'");
         ASSERT_TRUE(rows.ok()) << rows.error().text;
         ASSERT_TRUE(rows.value().next());
         EXPECT_EQ(*rows.value().column(0), "survived");
       }},
      {"prepare",
       [](sql::Pool& p) {
         auto statement = p.prepare("INSERT INTO t (v) VALUES (?)");
         ASSERT_TRUE(statement.ok()) << statement.error().text;
         auto executed = statement.value().execute({"survived"});
         ASSERT_TRUE(executed.ok()) << executed.error().text;
         EXPECT_EQ(executed.value(), 1u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [older, newer] = sqltest::fillIdle(*pool_);
    std::string kill = "KILL " + older;
    kill += "; KILL " + newer;
    testing_support::runSql("", kill);
    // KILL may return before the server has dropped the connection. Without this wait an operation
    // could still find a live one, and the retries would go untested.
    ASSERT_TRUE(sqltest::waitGone(older) && sqltest::waitGone(newer));
    c.run(*pool_);
    // Both dead connections were used up by the first two attempts and dropped; only the new one
    // from the third attempt came back, which makes 1.
    EXPECT_EQ(pool_->idleCount(), 1u) << "the killed ones are not given back";
    std::string now = connectionId(*pool_);
    EXPECT_TRUE(now != older && now != newer);
  }
  EXPECT_EQ(sideSql("SELECT COUNT(*) FROM t"), "1\n");
}

// The server loses the connection while it runs the insert: the statement may
// or may not have stored its row, so it is reported and never sent again.
TEST_F(PoolTest, InsertWhoseConnectionIsLostWhileRunningIsNotRetried) {
  ASSERT_TRUE(pool_->exec("CREATE TABLE t (v TEXT)").ok());
  // SLEEP(2) keeps the insert running on the server, which gives the other thread time to find it
  // and kill it in the middle.
  auto statement = pool_->prepare("INSERT INTO t (v) SELECT CONCAT(?, SLEEP(2))");
  ASSERT_TRUE(statement.ok()) << statement.error().text;

  std::atomic<bool> killed{false};
  // Looks for the running insert up to 200 times, 10 ms apart, and stops after the first kill. The
  // bound lets the thread end even if the insert never shows up.
  std::thread killer([&] {
    for (int i = 0; i < 200 && !killed; ++i) {
      // The pattern is anchored at the start of the statement text, so this query, which begins
      // with SELECT, does not find itself.
      std::string id =
          testing_support::runSql("", "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" +
                                          database_ + "' AND INFO LIKE 'INSERT INTO t%'");
      // An empty answer or a bare newline means that the insert is not running yet.
      if (!id.empty() && id != "\n") {
        testing_support::runSql("", "KILL " + id);
        killed = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  });
  auto executed = statement.value().execute({"once"});
  // Joined before any ASSERT: a failing ASSERT returns from the test, and destroying a thread that
  // is still joinable would end the whole program.
  killer.join();
  ASSERT_TRUE(killed);
  ASSERT_FALSE(executed.ok());
  EXPECT_EQ(executed.error().code, 2013u) << executed.error().text;
  EXPECT_EQ(executed.error().text.rfind("Lost connection to server during query", 0), 0u)
      << executed.error().text;
  EXPECT_FALSE(executed.error().noConnection);
  std::string count = sideSql("SELECT COUNT(*) FROM t");
  EXPECT_TRUE(count == "0\n" || count == "1\n") << count;
  EXPECT_EQ(pool_->idleCount(), 0u) << "the lost connection is not given back";
  EXPECT_TRUE(pool_->ping().ok());
}

// NULL and the empty string must stay apart in both directions: as columns read from a result and
// as parameters sent to a statement.
TEST_F(PoolTest, ColumnsGiveNullAsNulloptAndEmptyAsEmpty) {
  auto rows = pool_->query("SELECT NULL, '', 'x', 42");
  ASSERT_TRUE(rows.ok()) << rows.error().text;
  sql::Rows& r = rows.value();
  ASSERT_EQ(r.columnCount(), 4u);
  ASSERT_TRUE(r.next());
  EXPECT_FALSE(r.column(0).has_value());
  ASSERT_TRUE(r.column(1).has_value());
  EXPECT_EQ(*r.column(1), "");
  EXPECT_EQ(r.column(2), std::optional<std::string_view>("x"));
  EXPECT_EQ(r.column(3), std::optional<std::string_view>("42"));
  // An index past the last column gives nullopt as well, just like NULL; only columnCount tells
  // the two apart.
  EXPECT_FALSE(r.column(4).has_value());
  EXPECT_FALSE(r.next());
  EXPECT_TRUE(r.fetchError().ok());

  // An empty parameter is stored as an empty string, never as NULL.
  ASSERT_TRUE(pool_->exec("CREATE TABLE t (a TEXT, b TEXT)").ok());
  auto statement = pool_->prepare("INSERT INTO t (a, b) VALUES (?, ?)");
  ASSERT_TRUE(statement.ok()) << statement.error().text;
  // A default string_view has a null data pointer and length 0. It must be sent as an empty string
  // just like "", so the pointer cannot be what decides about NULL.
  auto executed = statement.value().execute({"", std::string_view()});
  ASSERT_TRUE(executed.ok()) << executed.error().text;
  EXPECT_EQ(sideSql("SELECT a IS NULL, b IS NULL, LENGTH(a), LENGTH(b) FROM t"), "0\t0\t0\t0\n");
}

TEST_F(PoolTest, FourByteCharactersRoundTripAsUtf8mb4) {
  ASSERT_TRUE(pool_->exec("CREATE TABLE t (v TEXT CHARACTER SET utf8mb4)").ok());
  const std::string text =
      "\xF0\x9F\x9A\x91 \xF0\x9D\x84\x9E Zo\xC3\xAB";  // ambulance, G clef, Zoë
  auto statement = pool_->prepare("INSERT INTO t (v) VALUES (?)");
  ASSERT_TRUE(statement.ok()) << statement.error().text;
  auto executed = statement.value().execute({text});
  ASSERT_TRUE(executed.ok()) << executed.error().text;
  // This round trip alone proves little: text encoded twice on the way in and decoded twice on the
  // way out would also come back equal.
  EXPECT_EQ(scalar(*pool_, "SELECT v FROM t"), text);
  // The server holds the characters themselves, not a double encoding.
  EXPECT_EQ(sideSql("SELECT HEX(v), CHAR_LENGTH(v) FROM t"), "F09F9A9120F09D849E205A6FC3AB\t7\n");
  auto rows = pool_->query(
      "SELECT @@character_set_client, @@collation_connection, @@character_set_results");
  ASSERT_TRUE(rows.ok() && rows.value().next());
  EXPECT_EQ(*rows.value().column(0), "utf8mb4");
  EXPECT_EQ(*rows.value().column(1), "utf8mb4_general_ci");
  EXPECT_EQ(*rows.value().column(2), "utf8mb4");
}

// The library does not hold outgoing packets to the server's limit; a larger
// one must be refused here, with the connection kept, instead of being sent.
TEST_F(PoolTest, RefusesPacketsOverTheServersLimitAndKeepsTheConnection) {
  auto announced = scalar(*pool_, "SELECT @@max_allowed_packet");
  ASSERT_TRUE(announced.has_value());
  const std::size_t maxAllowed = std::stoull(*announced);
  const std::size_t limit = maxAllowed - 1;
  const std::string before = connectionId(*pool_);

  // A text query travels as one command byte and the statement.
  std::string big = "SELECT '" + std::string(limit - 10, 'a') + "'";
  ASSERT_EQ(big.size() + 1, limit);
  auto fits = pool_->query(big);
  ASSERT_TRUE(fits.ok()) << fits.error().text;
  ASSERT_TRUE(fits.value().next());
  EXPECT_EQ(fits.value().column(0)->size(), limit - 10);
  // Gives the connection back, so that the statement refused next meets the same one.
  fits.value().close();
  // Position 8 is just behind the opening quote, so the statement stays valid SQL and only its
  // size changes, to one byte over the limit.
  big.insert(8, "a");
  auto refused = pool_->exec(big);
  ASSERT_FALSE(refused.ok());
  // The code is 0 because the refusal carries no error number from the server or the client
  // library.
  EXPECT_EQ(refused.error().code, 0u);
  EXPECT_FALSE(refused.error().noConnection);
  EXPECT_EQ(refused.error().text, "a statement of " + std::to_string(maxAllowed) +
                                      " bytes is larger than the server accepts in one packet (" +
                                      std::to_string(limit) +
                                      " bytes, max_allowed_packet less one)");
  EXPECT_FALSE(pool_->prepare(big).ok());

  // An execution carries 10 bytes of head, 1 of null bitmap, 1 flag, 2 of
  // type and a 4-byte length before a value of this size.
  ASSERT_TRUE(pool_->exec("CREATE TABLE t (v LONGTEXT)").ok());
  auto statement = pool_->prepare("INSERT INTO t (v) VALUES (?)");
  ASSERT_TRUE(statement.ok()) << statement.error().text;
  // The 18 is the sum of the parts listed above, 10 + 1 + 1 + 2 + 4, so this value fills the
  // packet to the last permitted byte and the one after it is too long by one.
  std::string value(limit - 18, 'b');
  auto stored = statement.value().execute({value});
  ASSERT_TRUE(stored.ok()) << stored.error().text;
  EXPECT_EQ(stored.value(), 1u);
  value += 'b';
  auto tooLarge = statement.value().execute({value});
  ASSERT_FALSE(tooLarge.ok());
  EXPECT_EQ(
      tooLarge.error().text.rfind("a parameter set of " + std::to_string(maxAllowed) + " bytes", 0),
      0u)
      << tooLarge.error().text;
  // The statement has to let go of its connection before connectionId can find it idle and compare
  // it.
  statement.value().close();

  EXPECT_EQ(sideSql("SELECT COUNT(*), MAX(LENGTH(v)) FROM t"),
            "1\t" + std::to_string(limit - 18) + "\n");
  EXPECT_EQ(connectionId(*pool_), before) << "the refusals kept the connection";
}

// Errors that leave the session intact are passed on with the server's number and text. The
// connection must survive all of them, the two refusals worded by the pool's own code included.
TEST_F(PoolTest, ServerErrorsAreReportedInItsWordsAndNotRetried) {
  const std::string before = connectionId(*pool_);
  auto failed = pool_->exec("SELEC 1");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, 1064u);
  EXPECT_EQ(failed.error().text.rfind("You have an error in your SQL syntax", 0), 0u)
      << failed.error().text;
  EXPECT_FALSE(failed.error().noConnection);
  auto queried = pool_->query("SELECT * FROM missing");
  ASSERT_FALSE(queried.ok());
  EXPECT_EQ(queried.error().text, "Table '" + database_ + ".missing' doesn't exist");
  auto prepared = pool_->prepare("INSERT INTO missing VALUES (?)");
  ASSERT_FALSE(prepared.ok());
  EXPECT_EQ(prepared.error().code, 1146u);

  ASSERT_TRUE(pool_->exec("CREATE TABLE t (id INT PRIMARY KEY)").ok());
  auto statement = pool_->prepare("INSERT INTO t (id) VALUES (?)");
  ASSERT_TRUE(statement.ok());
  ASSERT_TRUE(statement.value().execute({"1"}).ok());
  auto duplicate = statement.value().execute({"1"});
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error().text, "Duplicate entry '1' for key 'PRIMARY'");
  // A wrong number of parameters is reported without a server error, and the statement can still
  // be closed in the usual way afterwards.
  auto wrongCount = statement.value().execute({"2", "3"});
  ASSERT_FALSE(wrongCount.ok());
  EXPECT_EQ(wrongCount.error().text, "the statement takes 1 parameters, 2 were given");
  statement.value().close();
  auto closed = statement.value().execute({"4"});
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().text, "the statement is closed");

  // Only the first execution stored a row; the duplicate, the wrong count and the closed statement
  // added none.
  EXPECT_EQ(sideSql("SELECT COUNT(*) FROM t"), "1\n");
  EXPECT_EQ(connectionId(*pool_), before) << "none of these failures cost the connection";
}

TEST_F(PoolTest, RowsLeftUnreadAreDrainedBeforeTheConnectionIsReused) {
  const std::string before = connectionId(*pool_);
  {
    // MariaDB makes up this sequence table on the fly. The result is long enough that plenty of it
    // is still unread when the rows go out of scope.
    auto rows = pool_->query("SELECT seq FROM seq_1_to_100000");
    ASSERT_TRUE(rows.ok()) << rows.error().text;
    ASSERT_TRUE(rows.value().next());
    EXPECT_EQ(*rows.value().column(0), "1");
    EXPECT_EQ(pool_->idleCount(), 0u) << "rows hold their connection while unread";
  }
  EXPECT_EQ(pool_->idleCount(), 1u);
  // Leftover rows would be taken for the answer to the next command, so they must be read off
  // before reuse. The same id shows that the connection was drained and not simply replaced.
  EXPECT_EQ(connectionId(*pool_), before);
  EXPECT_EQ(scalar(*pool_, "SELECT 'next'"), "next");

  // A statement without rows gives an empty Rows and its connection back.
  ASSERT_TRUE(pool_->exec("CREATE TABLE t (v INT)").ok());
  auto inserted = pool_->query("INSERT INTO t VALUES (1)");
  ASSERT_TRUE(inserted.ok()) << inserted.error().text;
  EXPECT_EQ(inserted.value().columnCount(), 0u);
  EXPECT_FALSE(inserted.value().next());
  // The connection is idle again although the Rows object still exists, since there is nothing
  // left to read.
  EXPECT_EQ(pool_->idleCount(), 1u);
}

TEST_F(PoolTest, StatementsAndRowsMayOutliveThePool) {
  ASSERT_TRUE(pool_->exec("CREATE TABLE t (v TEXT)").ok());
  auto statement = pool_->prepare("INSERT INTO t (v) VALUES (?)");
  auto rows = pool_->query("SELECT 1 UNION SELECT 2");
  ASSERT_TRUE(statement.ok() && rows.ok());
  // Destroys the pool while a statement and an unread result still hold connections; both must go
  // on working without it.
  pool_.reset();
  auto executed = statement.value().execute({"late"});
  ASSERT_TRUE(executed.ok()) << executed.error().text;
  EXPECT_EQ(executed.value(), 1u);
  int count = 0;
  // The bound of 10 ends the loop should next keep returning true.
  while (rows.value().next() && count < 10) {
    ++count;
  }
  EXPECT_EQ(count, 2);
  EXPECT_EQ(sideSql("SELECT v FROM t"), "late\n");
}

TEST_F(PoolTest, ConcurrentUseStoresEveryRowAndKeepsAtMostTwoIdle) {
  ASSERT_TRUE(pool_->exec("CREATE TABLE t (v TEXT)").ok());
  constexpr int kThreads = 16;
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop variable changes while the threads
    // run; everything else is shared by reference and outlives them through the join.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto statement = pool_->prepare("INSERT INTO t (v) VALUES (?)");
        std::string value = std::to_string(t) + "-" + std::to_string(i);
        // Failures are only counted here, in an atomic, and judged after the join, because an
        // ASSERT in a thread would leave just the lambda and not the test.
        if (!statement.ok() || !statement.value().execute({value}).ok()) {
          ++failures;
        }
        auto rows = pool_->query("SELECT COUNT(*) FROM t");
        if (!rows.ok() || !rows.value().next()) {
          ++failures;
        }
      }
      // Comes after the loop, when this thread's statements and rows are already destroyed, so it
      // is the thread's last use of the library.
      sql::threadEnd();
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(failures, 0);
  // Values such as "3-7" are unique to a thread and round, so both counts must be 16 * 25 = 400. A
  // lost row lowers both; a row sent twice raises only the first.
  EXPECT_EQ(sideSql("SELECT COUNT(*), COUNT(DISTINCT v) FROM t"),
            std::to_string(kThreads * kRounds) + "\t" + std::to_string(kThreads * kRounds) + "\n");
  // How many connections end up idle depends on timing, so only the upper bound is certain.
  EXPECT_LE(pool_->idleCount(), sql::Pool::kMaxIdle);
}

TEST_F(PoolTest, LogsInWithEd25519) {
  std::string installed = testing_support::runSql(
      "", "SELECT COUNT(*) FROM information_schema.PLUGINS WHERE PLUGIN_NAME = 'ed25519'");
  // The plugin is installed only where it is missing, and it stays installed after the test.
  if (installed != "1\n") {
    testing_support::runSql("", "INSTALL SONAME 'auth_ed25519'");
  }
  const std::string user = "ed_" + database_;
  // The apostrophe is plain here but doubled in the SQL below, where it stands inside a quoted
  // literal; both spell the same password.
  const std::string password = "edward's pass";
  std::string created = testing_support::runSql(
      "", "CREATE USER '" + user +
              "'@'127.0.0.1' IDENTIFIED VIA ed25519 USING PASSWORD('edward''s pass'); " +
              "GRANT ALL ON `" + database_ + "`.* TO '" + user + "'@'127.0.0.1'");
  ASSERT_EQ(created, "");
  sql::Settings s = testing_support::testDatabaseSettings(database_);
  s.user = user;
  s.password = password;
  {
    auto pool = openPool(s);
    ASSERT_NE(pool, nullptr);
    auto failed = pool->ping();
    EXPECT_TRUE(failed.ok()) << failed.error().text;
    // CURRENT_USER names the account the server matched, which shows that the login used the new
    // user.
    EXPECT_EQ(scalar(*pool, "SELECT CURRENT_USER()"), user + "@127.0.0.1");
    s.password += "x";
    auto wrong = openPool(s);
    ASSERT_NE(wrong, nullptr);
    auto refused = wrong->ping();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, 1045u);
  }
  // Runs after the block above has destroyed both pools, so none of their connections is still
  // logged in as this user.
  testing_support::runSql("", "DROP USER '" + user + "'@'127.0.0.1'");
}

}  // namespace
