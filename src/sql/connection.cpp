#include "sql/connection.h"

#include <errmsg.h>
#include <mysqld_error.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <exception>
#include <mutex>
#include <string>

namespace sql {
namespace {

// Collation 45, utf8mb4_general_ci, is what this name makes the library put
// in the handshake; nothing else about the session is changed afterwards.
constexpr const char* kCharacterSet = "utf8mb4";
// Without this list the library answers a server that asks for
// mysql_clear_password by sending the password in clear text.
constexpr const char* kAllowedAuth =
    "mysql_native_password,caching_sha2_password,sha256_password,client_ed25519";
constexpr std::string_view kMaxPacketQuery = "SELECT @@max_allowed_packet";
// The library runs each non-blocking call on a stack of its own (malloc'd,
// without a guard page); the authentication plugins that encrypt the
// password with the server's RSA key run on it too, so it is given more
// than its 60 KiB default. Only the pages touched become resident.
constexpr std::size_t kClientStack = std::size_t{512} * 1024;

std::atomic<bool> libraryFailed{false};

struct ThreadState {
  bool initialized = false;
  // A thread that never called threadEnd still releases what the library
  // keeps for it.
  ~ThreadState() {
    if (initialized) {
      mysql_thread_end();
    }
  }
};
thread_local ThreadState threadState;

DbError optionRefused(const char* name) {
  return DbError{0, std::string("the MySQL client refused the option ") + name, true};
}

}  // namespace

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (mysql_library_init(0, nullptr, nullptr) != 0) {
      libraryFailed = true;
    }
  });
}

bool libraryUsable() { return !libraryFailed; }

void ensureThreadInit() {
  if (!threadState.initialized) {
    mysql_thread_init();
    threadState.initialized = true;
  }
}

void threadEnd() {
  if (threadState.initialized) {
    mysql_thread_end();
    threadState.initialized = false;
  }
}

bool isConnectionLost(unsigned code) {
  switch (code) {
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN:
      return true;
    default:
      return false;
  }
}

bool spoilsConnection(unsigned code) {
  return isConnectionLost(code) || (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR);
}

bool isNothingSent(unsigned code) { return code == CR_SERVER_GONE_ERROR; }

DbResult<std::unique_ptr<Connection>> Connection::open(const Settings& settings) {
  ensureThreadInit();
  MYSQL* mysql = mysql_init(nullptr);
  if (mysql == nullptr) {
    return DbError{CR_OUT_OF_MEMORY, "MySQL client ran out of memory", true};
  }
  std::unique_ptr<Connection> connection(new Connection(mysql));

  unsigned protocol = MYSQL_PROTOCOL_TCP;
  unsigned noTimeout = 0;
  my_bool noReconnect = 0;
  unsigned noLocalInfile = 0;
  std::size_t clientStack = kClientStack;
  if (mysql_optionsv(mysql, MYSQL_OPT_NONBLOCK, &clientStack)) {
    return optionRefused("non-blocking");
  }
  if (mysql_optionsv(mysql, MYSQL_OPT_PROTOCOL, &protocol)) {
    return optionRefused("protocol");
  }
  if (mysql_optionsv(mysql, MYSQL_SET_CHARSET_NAME, kCharacterSet)) {
    return optionRefused("character set");
  }
  if (mysql_optionsv(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &noTimeout) ||
      mysql_optionsv(mysql, MYSQL_OPT_READ_TIMEOUT, &noTimeout) ||
      mysql_optionsv(mysql, MYSQL_OPT_WRITE_TIMEOUT, &noTimeout)) {
    return optionRefused("time-out");
  }
  if (mysql_optionsv(mysql, MYSQL_OPT_RECONNECT, &noReconnect)) {
    return optionRefused("reconnect");
  }
  if (mysql_optionsv(mysql, MARIADB_OPT_RESTRICTED_AUTH, kAllowedAuth)) {
    return optionRefused("restricted authentication");
  }
  if (mysql_optionsv(mysql, MYSQL_OPT_LOCAL_INFILE, &noLocalInfile)) {
    return optionRefused("local infile");
  }

  const char* database = settings.database.empty() ? nullptr : settings.database.c_str();
  if (client::connect(mysql, settings.host.c_str(), settings.user.c_str(),
                      settings.password.c_str(), database, settings.port) == nullptr) {
    DbError error = connection->lastError();
    error.noConnection = true;
    return error;
  }

  // The library does not hold outgoing commands to the server's limit, and a
  // server that receives a larger one drops the connection.
  if (client::query(mysql, kMaxPacketQuery.data(), kMaxPacketQuery.size()) != 0) {
    DbError error = connection->lastError();
    error.noConnection = true;
    return error;
  }
  ResultHandle result(client::storeResult(mysql));
  MYSQL_ROW row = result ? mysql_fetch_row(result.get()) : nullptr;  // stored: no I/O
  unsigned long* lengths = row ? mysql_fetch_lengths(result.get()) : nullptr;
  if (row == nullptr || lengths == nullptr || row[0] == nullptr) {
    DbError error = mysql_errno(mysql) != 0
                        ? connection->lastError()
                        : DbError{0, "the server did not report max_allowed_packet", true};
    error.noConnection = true;
    return error;
  }
  std::size_t maxAllowed = 0;
  const char* end = row[0] + lengths[0];
  auto [at, ec] = std::from_chars(row[0], end, maxAllowed);
  if (ec != std::errc() || at != end || maxAllowed < 2) {
    return DbError{
        0, "the server reported an unusable max_allowed_packet: " + std::string(row[0], lengths[0]),
        true};
  }
  connection->packetLimit_ = maxAllowed - 1;
  return connection;
}

Connection::~Connection() {
  ensureThreadInit();
  if (std::uncaught_exceptions() > 0) {
    // Unwinding, perhaps a fiber destroyed in the middle of a call on this
    // handle, which then cannot take a goodbye: the socket is shut so that
    // closing does no more than free the handle.
    int fd = static_cast<int>(mysql_get_socket(mysql_));
    if (fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
    }
    mysql_close(mysql_);
    return;
  }
  client::close(mysql_);
}

DbError Connection::lastError() const {
  return DbError{mysql_errno(mysql_), mysql_error(mysql_), false};
}

DbError Connection::fail() {
  DbError error = lastError();
  if (spoilsConnection(error.code)) {
    broken_ = true;
  }
  return error;
}

DbStatus Connection::checkPacket(std::size_t payload, std::string_view what) const {
  if (payload <= packetLimit_) {
    return {};
  }
  return DbError{0,
                 std::string(what) + " of " + std::to_string(payload) +
                     " bytes is larger than the server accepts in one packet (" +
                     std::to_string(packetLimit_) + " bytes, max_allowed_packet less one)",
                 false};
}

DbStatus Connection::ping() {
  if (client::ping(mysql_) != 0) {
    return fail();
  }
  return {};
}

namespace {

// Reads the rest of an unbuffered result so the connection can take the
// next command.
bool drain(MYSQL* mysql, MYSQL_RES* result) {
  while (client::fetchRow(result) != nullptr) {
  }
  return mysql_errno(mysql) == 0;
}

}  // namespace

DbStatus Connection::run(std::string_view statement) {
  ResultHandle result;
  if (auto error = startQuery(statement, result); !error.ok()) {
    return error;
  }
  if (result && !drain(mysql_, result.get())) {
    return fail();
  }
  result.reset();
  return skipMoreResults();
}

DbStatus Connection::startQuery(std::string_view statement, ResultHandle& result) {
  // One command byte precedes the statement text in the packet.
  if (auto error = checkPacket(statement.size() + 1, "a statement"); !error.ok()) {
    return error;
  }
  if (client::query(mysql_, statement.data(), statement.size()) != 0) {
    return fail();
  }
  result.reset(mysql_use_result(mysql_));
  if (!result && mysql_field_count(mysql_) != 0) {
    return fail();
  }
  return {};
}

DbStatus Connection::skipMoreResults() {
  for (;;) {
    int next = client::nextResult(mysql_);
    if (next < 0) {
      return {};
    }
    if (next > 0) {
      return fail();
    }
    ResultHandle result(mysql_use_result(mysql_));
    if (result ? !drain(mysql_, result.get()) : mysql_field_count(mysql_) != 0) {
      return fail();
    }
  }
}

}  // namespace sql
