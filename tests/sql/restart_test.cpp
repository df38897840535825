#include "sql/pool.h"
#include "sql/private_server.h"
#include "sql/sql_fixture.h"

namespace {

using sqltest::PrivateServer;

// Idle connections left from before a restart are dead; a prepare and a
// query must still succeed, and while the server is down the failure says
// that no connection could be had.
TEST(ServerRestart, SurvivedByAPrepareAndAQuery) {
  REQUIRE_TEST_DATABASE();
  sql::initLibrary();
  PrivateServer server;
  ASSERT_TRUE(server.start());
  // Two pools, so that both the prepare and the query meet idle connections
  // from before the restart.
  auto forPrepare = sql::Pool::open(server.settings());
  auto forQuery = sql::Pool::open(server.settings());
  ASSERT_TRUE(forPrepare.ok() && forQuery.ok());
  sql::Pool& preparing = *forPrepare.value();
  sql::Pool& querying = *forQuery.value();
  ASSERT_TRUE(preparing.exec("CREATE TABLE IF NOT EXISTS t (v TEXT)").ok());
  sqltest::fillIdle(preparing);
  sqltest::fillIdle(querying);

  ASSERT_TRUE(server.stop() && server.start());
  auto statement = preparing.prepare("INSERT INTO t (v) VALUES (?)");
  ASSERT_TRUE(statement.ok()) << statement.error().text;
  auto executed = statement.value().execute({"after restart"});
  ASSERT_TRUE(executed.ok()) << executed.error().text;
  EXPECT_EQ(executed.value(), 1u);
  statement.value().close();
  EXPECT_EQ(preparing.idleCount(), 1u);
  EXPECT_EQ(sqltest::scalar(querying, "SELECT v FROM t"), "after restart");
  EXPECT_EQ(querying.idleCount(), 1u);

  ASSERT_TRUE(server.stop());
  auto down = querying.ping();
  ASSERT_FALSE(down.ok());
  EXPECT_TRUE(down.error().noConnection);
  EXPECT_EQ(down.error().text.rfind("Can't connect to server on '127.0.0.1' (", 0), 0u)
      << down.error().text;
  EXPECT_EQ(querying.idleCount(), 0u);
}

}  // namespace
