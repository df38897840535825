// Sessions: statements on one held connection, forming one transaction that
// is rolled back unless committed.

#include "sql/pool.h"
#include "sql/sql_fixture.h"

namespace {

using sqltest::PoolTest;

std::string cell(const sql::DbResult<sql::Table>& table) {
  if (!table.ok()) return "error: " + table.error().text;
  if (table.value().empty() || table.value()[0].empty()) return "no row";
  return table.value()[0][0].value_or("NULL");
}

}  // namespace

TEST_F(PoolTest, ASessionCommitsOrRollsBackAndGivesItsConnectionBackClean) {
  ASSERT_TRUE(pool_->exec("CREATE TABLE t (id SERIAL PRIMARY KEY, v TEXT)").ok());
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "left open");
    std::string held;
    {
      auto session = pool_->session();
      ASSERT_TRUE(session.ok()) << session.error().text;
      held = cell(session.value().select("SELECT CONNECTION_ID()"));
      ASSERT_TRUE(session.value().begin().ok());
      auto inserted = session.value().execute("INSERT INTO t (v) VALUES (?)", {"kept?"});
      ASSERT_TRUE(inserted.ok()) << inserted.error().text;
      EXPECT_EQ(inserted.value().affectedRows, 1u);
      EXPECT_EQ(cell(session.value().select("SELECT LAST_INSERT_ID()")),
                std::to_string(inserted.value().insertId));
      // Nothing is seen outside until the commit.
      EXPECT_EQ(sideSql("SELECT COUNT(*) FROM t"), "0\n");
      if (commit) {
        EXPECT_TRUE(session.value().commit().ok());
      }
    }
    EXPECT_EQ(sideSql("SELECT COUNT(*) FROM t"), commit ? "1\n" : "0\n");
    // The same connection, reused next, holds no transaction.
    auto next = pool_->session();
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(cell(next.value().select("SELECT CONNECTION_ID()")), held);
    EXPECT_EQ(cell(next.value().select("SELECT @@in_transaction")), "0");
  }
}

// Before a transaction, a command on a connection that went bad while idle
// is sent again on another; inside one, a lost connection is reported and
// nothing is sent again, since the server rolled the transaction back.
TEST_F(PoolTest, ASessionRepeatsOnlyWhatStartsItAfterALostConnection) {
  ASSERT_TRUE(pool_->exec("CREATE TABLE t (v TEXT)").ok());
  auto [older, newer] = sqltest::fillIdle(*pool_);
  testing_support::runSql("", "KILL " + older + "; KILL " + newer);
  ASSERT_TRUE(sqltest::waitGone(older) && sqltest::waitGone(newer));

  auto session = pool_->session();
  ASSERT_TRUE(session.ok());
  ASSERT_TRUE(session.value().begin().ok());
  EXPECT_FALSE(session.value().lost());
  std::string id = cell(session.value().select("SELECT CONNECTION_ID()"));
  EXPECT_TRUE(id != older && id != newer) << id;

  ASSERT_TRUE(session.value().execute("INSERT INTO t (v) VALUES (?)", {"lost"}).ok());
  testing_support::runSql("", "KILL " + id);
  ASSERT_TRUE(sqltest::waitGone(id));
  auto after = session.value().execute("INSERT INTO t (v) VALUES (?)", {"after"});
  EXPECT_FALSE(after.ok());
  EXPECT_TRUE(session.value().lost());
  EXPECT_FALSE(session.value().commit().ok());
  session.value().rollback();
  EXPECT_EQ(sideSql("SELECT COUNT(*) FROM t"), "0\n");
  EXPECT_EQ(pool_->idleCount(), 0u) << "the lost connection is not given back";
}
