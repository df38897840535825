#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "sql/pool.h"
#include "sql/sql_fixture.h"

namespace {

// A MariaDB server of this test's own, so that stopping it disturbs no
// other test running at the same time.
class PrivateServer {
 public:
  PrivateServer() {
    port_ = sqltest::unusedPort();
    passwordFile_ = dir_.path() + "/password";
    std::ofstream(passwordFile_) << password() << "\n";
    ::chmod(passwordFile_.c_str(), 0600);
  }
  ~PrivateServer() { stop(); }

  bool start() {
    return script("start " + dir_.path() + "/db " + std::to_string(port_) + " " + passwordFile_);
  }
  bool stop() { return script("stop " + dir_.path() + "/db"); }
  sql::Settings settings() const {
    return sql::Settings{"root", password(), "127.0.0.1", port_, "quillmarsh"};
  }

 private:
  static std::string password() { return "restart-pw"; }
  static bool script(const std::string& args) {
    std::string command =
        std::string(QM_SOURCE_DIR) + "/scripts/mariadb " + args + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }

  testing_support::TempDir dir_;
  std::uint16_t port_ = 0;
  std::string passwordFile_;
};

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
  ASSERT_FALSE(preparing.exec("CREATE TABLE IF NOT EXISTS t (v TEXT)").has_value());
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
  ASSERT_TRUE(down.has_value());
  EXPECT_TRUE(down->noConnection);
  EXPECT_EQ(down->text.rfind("Can't connect to server on '127.0.0.1' (", 0), 0u) << down->text;
  EXPECT_EQ(querying.idleCount(), 0u);
}

}  // namespace
