#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "sql/pool.h"
#include "support/test_support.h"

namespace sqltest {

// A socket listening on an ephemeral loopback port, or -1; sets port.
inline int listenOnLoopback(std::uint16_t& port, int backlog = 16) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) {
      ::close(fd);
    }
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// A loopback port on which nothing listens (for now).
inline std::uint16_t unusedPort() {
  std::uint16_t port = 0;
  int fd = listenOnLoopback(port);
  if (fd >= 0) {
    ::close(fd);
  }
  return port;
}

// The first column of the first row, or nullopt on NULL or any failure.
inline std::optional<std::string> scalar(sql::Pool& pool, std::string_view query) {
  sql::DbResult<sql::Rows> rows = pool.query(query);
  if (!rows.ok() || !rows.value().next()) {
    return std::nullopt;
  }
  auto value = rows.value().column(0);
  if (!value) {
    return std::nullopt;
  }
  return std::string(*value);
}

inline std::string connectionId(sql::Pool& pool) {
  return scalar(pool, "SELECT CONNECTION_ID()").value_or("none");
}

// Whether the server still lists the connection, asked over its socket.
inline bool serverHasConnection(const std::string& id) {
  return testing_support::runSql(
             "", "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id) != "0\n";
}

// Waits, boundedly, until the server no longer lists the connection.
inline bool waitGone(const std::string& id) {
  for (int i = 0; i < 100; ++i) {
    if (!serverHasConnection(id)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Leaves two idle connections in the pool and returns their ids, the one
// that will be reused first last.
inline std::pair<std::string, std::string> fillIdle(sql::Pool& pool) {
  sql::DbResult<sql::Rows> a = pool.query("SELECT CONNECTION_ID()");
  sql::DbResult<sql::Rows> b = pool.query("SELECT CONNECTION_ID()");
  EXPECT_TRUE(a.ok() && b.ok());
  if (!a.ok() || !b.ok()) {
    return {};
  }
  EXPECT_TRUE(a.value().next() && b.value().next());
  std::string first(a.value().column(0).value_or(""));
  std::string second(b.value().column(0).value_or(""));
  a.value().close();
  b.value().close();
  EXPECT_EQ(pool.idleCount(), 2u);
  return {first, second};
}

// A pool on a database of its own on the shared test server, dropped after.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TEST_DATABASE();
    sql::initLibrary();
    database_ = testing_support::freshDatabase("sql");
    pool_ = openPool(testing_support::testDatabaseSettings(database_));
    ASSERT_NE(pool_, nullptr);
  }

  void TearDown() override {
    pool_.reset();
    if (!database_.empty()) {
      testing_support::runSql("", "DROP DATABASE `" + database_ + "`");
    }
  }

  static std::unique_ptr<sql::Pool> openPool(sql::Settings settings) {
    sql::DbResult<std::unique_ptr<sql::Pool>> opened = sql::Pool::open(std::move(settings));
    EXPECT_TRUE(opened.ok()) << opened.error().text;
    return opened.ok() ? std::move(opened.value()) : nullptr;
  }

  // Runs SQL on the test database outside the pool.
  std::string sideSql(const std::string& sql) const {
    return testing_support::runSql(database_, sql);
  }

  std::string database_;
  std::unique_ptr<sql::Pool> pool_;
};

}  // namespace sqltest
