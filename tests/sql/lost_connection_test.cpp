#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sql/pool.h"
#include "sql/sql_fixture.h"

namespace {

using sqltest::PoolTest;

// A loopback relay in front of the test server that resets connections, as
// a failing network would: all of them on demand, and any whose client sends
// the marker text (before it reaches the server).
class ResettingRelay {
 public:
  explicit ResettingRelay(std::uint16_t upstream, std::string marker = "\x01never\x01")
      : upstream_(upstream), marker_(std::move(marker)) {
    listener_ = sqltest::listenOnLoopback(port_);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~ResettingRelay() {
    stop_ = true;
    acceptor_.join();
    for (std::thread& t : relays_) {
      t.join();
    }
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }
  int markerResets() const { return markerResets_; }

  // Resets the client side of every carried connection and waits until the
  // relays have done so.
  bool resetAll() {
    ++generation_;
    for (int i = 0; i < 200; ++i) {
      if (live_ == 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }

  void acceptLoop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) {
        continue;
      }
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        continue;
      }
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr = loopback(upstream_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(server);
        ::close(client);
        continue;
      }
      ++accepted_;
      ++live_;
      relays_.emplace_back(
          [this, client, server, born = generation_.load()] { relay(client, server, born); });
    }
  }

  void relay(int client, int server, int born) {
    char buffer[65536];
    bool open = true;
    bool reset = false;
    while (open && !stop_ && generation_ == born) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 10) <= 0) {
        continue;
      }
      for (int i = 0; i < 2 && open; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) {
          continue;
        }
        ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
        if (n > 0 && i == 0 &&
            std::string_view(buffer, static_cast<size_t>(n)).find(marker_) !=
                std::string_view::npos) {
          ++markerResets_;
          reset = true;
          open = false;
        } else if (n <= 0 ||
                   ::send(p[1 - i].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
          open = false;
        }
      }
    }
    if (reset || generation_ != born) {
      // A zero linger time makes close send a reset instead of an orderly end.
      linger noLinger{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger);
    }
    ::close(client);
    ::close(server);
    --live_;
  }

  std::uint16_t upstream_;
  std::string marker_;
  std::atomic<int> markerResets_{0};
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> generation_{0};
  std::atomic<int> accepted_{0};
  std::atomic<int> live_{0};
  std::thread acceptor_;
  std::vector<std::thread> relays_;  // touched by the acceptor thread, then by the destructor
};

// When the connection is known dead before anything is sent, the library
// says "server has gone away"; the execution is then safe to repeat, on a
// newly prepared statement elsewhere, and stores its row exactly once.
// The pool fixture, for the cases whose connection a relay resets.
class LostConnectionTest : public PoolTest {};

TEST_F(LostConnectionTest, ExecutionOnAConnectionResetBeforeSendingIsRepeatedOnce) {
  ASSERT_EQ(sideSql("CREATE TABLE t (v TEXT)"), "");
  ResettingRelay relay(testing_support::testDatabaseSettings().port);
  sql::Settings settings = testing_support::testDatabaseSettings(database_);
  settings.port = relay.port();
  auto pool = openPool(settings);
  ASSERT_NE(pool, nullptr);

  auto statement = pool->prepare("INSERT INTO t (v) VALUES (?)");
  ASSERT_TRUE(statement.ok()) << statement.error().text;
  ASSERT_EQ(relay.accepted(), 1);
  ASSERT_TRUE(relay.resetAll());

  auto executed = statement.value().execute({"once"});
  ASSERT_TRUE(executed.ok()) << executed.error().text;
  EXPECT_EQ(executed.value(), 1u);
  EXPECT_EQ(relay.accepted(), 2) << "prepared again on one new connection";
  statement.value().close();
  EXPECT_EQ(pool->idleCount(), 1u);
  EXPECT_EQ(sideSql("SELECT v FROM t"), "once\n");
}

// The connection is reset after the command went out, every time: reads are
// given up after three attempts, the last on a new connection; an execution
// is tried once only, since the server may have run it.
TEST_F(LostConnectionTest, ResetAfterSendingEndsReadsAfterThreeAttemptsAndExecutionsAtOnce) {
  ASSERT_EQ(sideSql("CREATE TABLE t (v TEXT)"), "");
  ResettingRelay relay(testing_support::testDatabaseSettings().port, "reset-me");
  sql::Settings settings = testing_support::testDatabaseSettings(database_);
  settings.port = relay.port();
  auto pool = openPool(settings);
  ASSERT_NE(pool, nullptr);
  {
    auto a = pool->query("SELECT 1");
    auto b = pool->query("SELECT 2");
    ASSERT_TRUE(a.ok() && b.ok());
  }
  ASSERT_EQ(pool->idleCount(), 2u);
  ASSERT_EQ(relay.accepted(), 2);

  auto rows = pool->query("SELECT 'reset-me'");
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().code, 2013u) << rows.error().text;
  EXPECT_FALSE(rows.error().noConnection);
  EXPECT_EQ(relay.markerResets(), 3);
  EXPECT_EQ(relay.accepted(), 3) << "two idle ones, then one new";
  EXPECT_EQ(pool->idleCount(), 0u);

  auto statement = pool->prepare("INSERT INTO t (v) VALUES (?)");
  ASSERT_TRUE(statement.ok()) << statement.error().text;
  auto executed = statement.value().execute({"reset-me"});
  ASSERT_FALSE(executed.ok());
  EXPECT_EQ(executed.error().code, 2013u) << executed.error().text;
  EXPECT_EQ(relay.markerResets(), 4) << "sent once, never again";
  EXPECT_EQ(sideSql("SELECT COUNT(*) FROM t"), "0\n");
  EXPECT_EQ(pool->idleCount(), 0u);
}

}  // namespace
