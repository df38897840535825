#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include "sql/pool.h"
#include "sql/sql_fixture.h"

namespace {

constexpr char kPassword[] = "s3cret-Clear-Text";

// Server capabilities: everything a client might ask for, TLS included, so
// that what the client asks for is its own choice.
constexpr std::uint32_t kServerCapabilities = 0x01ffffffu & ~std::uint32_t{1};

constexpr std::uint32_t kClientFoundRows = 0x2;
constexpr std::uint32_t kClientLocalFiles = 0x80;
constexpr std::uint32_t kClientSsl = 0x800;
constexpr std::uint32_t kClientMultiStatements = 0x10000;

std::string packet(std::uint8_t sequence, const std::string& payload) {
  std::string out;
  out += static_cast<char>(payload.size() & 0xff);
  out += static_cast<char>((payload.size() >> 8) & 0xff);
  out += static_cast<char>((payload.size() >> 16) & 0xff);
  out += static_cast<char>(sequence);
  return out + payload;
}

std::string le(std::uint32_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) {
    out += static_cast<char>((value >> (8 * i)) & 0xff);
  }
  return out;
}

std::uint32_t readLe(const std::string& s, std::size_t at, int bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    value |= std::uint32_t(static_cast<unsigned char>(s[at + i])) << (8 * i);
  }
  return value;
}

// Speaks just enough of a MySQL server to greet one client, read its login
// and then ask it to switch to the named authentication method; records
// every byte the client sends until it hangs up.
class FakeServer {
 public:
  explicit FakeServer(std::string switchTo) : switchTo_(std::move(switchTo)) {
    listener_ = sqltest::listenOnLoopback(port_, 1);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeServer() {
    if (thread_.joinable()) {
      thread_.join();
    }
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  // Bytes the client sent after the request to switch methods.
  std::size_t afterSwitch() {
    captured();
    return loginSize_ == 0 ? 0 : captured_.size() - loginSize_;
  }
  // Complete once the client has gone and the thread is joined.
  const std::string& captured() {
    if (thread_.joinable()) {
      thread_.join();
    }
    return captured_;
  }

 private:
  void serve() {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) {
      return;
    }
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      return;
    }
    const std::string scramble1 = "abcdefgh";
    const std::string scramble2 = "ijklmnopqrst";
    std::string greeting;
    greeting += '\x0a';
    greeting += std::string("5.5.5-10.11.0-MariaDB-fake") + '\0';
    greeting += le(77, 4) + scramble1 + '\0';
    greeting += le(kServerCapabilities & 0xffff, 2);
    greeting += '\x2d';  // utf8mb4_general_ci
    greeting += le(2, 2);
    greeting += le(kServerCapabilities >> 16, 2);
    greeting += '\x15';
    greeting += std::string(10, '\0');
    greeting += scramble2 + '\0';
    greeting += std::string("mysql_native_password") + '\0';
    send(fd, packet(0, greeting));

    // The login response is the first packet the client sends; a client
    // that takes up the new method answers with a second one, after which
    // this server hangs up.
    if (receivePacket(fd, 0)) {
      std::uint8_t next = static_cast<std::uint8_t>(captured_[3] + 1);
      // ed25519 signs a 32-byte nonce; the others take the 20-byte scramble.
      std::string data = switchTo_ == "client_ed25519" ? scramble1 + scramble2 + scramble2
                                                       : scramble1 + scramble2 + '\0';
      send(fd, packet(next, '\xfe' + switchTo_ + '\0' + data));
      loginSize_ = captured_.size();
      receivePacket(fd, loginSize_);
    }
    ::close(fd);
  }

  // Reads until the packet starting at offset is complete; false if the
  // client hangs up or falls silent first.
  bool receivePacket(int fd, std::size_t offset) {
    while (captured_.size() < offset + 4 ||
           captured_.size() < offset + 4 + readLe(captured_, offset, 3)) {
      if (!receive(fd)) {
        return false;
      }
    }
    return true;
  }

  static void send(int fd, const std::string& bytes) {
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  bool receive(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 3000) <= 0) {
      return false;
    }
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      return false;
    }
    captured_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  std::string switchTo_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::string captured_;
  std::size_t loginSize_ = 0;
};

// The client must refuse the methods that would have it send the password
// as it stands (or hashed with a broken scheme), and may take up the others,
// whose first answer never holds the password either.
TEST(Handshake, NeverSendsThePasswordInClearAndAsksForNoRiskyFeatures) {
  sql::initLibrary();
  struct Case {
    const char* method;
    bool refused;
  };
  const Case cases[] = {
      {"mysql_clear_password", true},   {"dialog", true},
      {"mysql_old_password", true},     {"mysql_native_password", false},
      {"caching_sha2_password", false}, {"sha256_password", false},
      {"client_ed25519", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    FakeServer server(c.method);
    auto opened =
        sql::Pool::open(sql::Settings{"root", kPassword, "127.0.0.1", server.port(), "quillmarsh"});
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    auto failed = opened.value()->ping();
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().noConnection);
    const bool refusal =
        failed.error().text.find("couldn't be found in restricted_auth plugin list") !=
        std::string::npos;
    EXPECT_EQ(refusal, c.refused) << failed.error().text;
    EXPECT_EQ(server.afterSwitch() == 0, c.refused) << failed.error().text;

    const std::string& bytes = server.captured();
    EXPECT_EQ(bytes.find(kPassword), std::string::npos) << "the password went over the wire";
    ASSERT_GE(bytes.size(), 4u + 32u);
    const std::uint32_t flags = readLe(bytes, 4, 4);
    EXPECT_EQ(flags & kClientFoundRows, 0u);
    EXPECT_EQ(flags & kClientMultiStatements, 0u);
    EXPECT_EQ(flags & kClientLocalFiles, 0u);
    EXPECT_EQ(flags & kClientSsl, 0u) << "no TLS was configured";
    EXPECT_EQ(static_cast<unsigned char>(bytes[4 + 8]), 45u) << "collation utf8mb4_general_ci";
    EXPECT_EQ(bytes.substr(4 + 32, 5), std::string("root\0", 5));
    EXPECT_NE(bytes.find(std::string("quillmarsh\0", 11)), std::string::npos);
  }
}

}  // namespace
