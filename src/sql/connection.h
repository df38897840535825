#pragma once

// Internal to the sql module: one Connector/C connection and the handles
// that hang off it.

#include <mysql.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "sql/client.h"
#include "sql/pool.h"

namespace sql {

// False when mysql_library_init failed.
bool libraryUsable();

// Calls mysql_thread_init once on the calling thread before its first use of
// the library.
void ensureThreadInit();

// True for errors that mean the connection to the server is gone.
bool isConnectionLost(unsigned code);
// True for errors after which the connection must not be used again: a lost
// one, or any failure inside the client library, which may leave the stream
// out of step so that the next user would read a reply meant for another.
bool spoilsConnection(unsigned code);
// True only when the library reports that nothing reached the server, so a
// statement execution can be repeated elsewhere without running twice.
bool isNothingSent(unsigned code);

struct ResultCloser {
  void operator()(MYSQL_RES* result) const { client::freeResult(result); }
};
using ResultHandle = std::unique_ptr<MYSQL_RES, ResultCloser>;

struct StatementCloser {
  void operator()(MYSQL_STMT* statement) const { client::stmtClose(statement); }
};
using StatementHandle = std::unique_ptr<MYSQL_STMT, StatementCloser>;

// A logged-in connection with the packet limit the server announced.
class Connection {
 public:
  // Connects and logs in; errors carry noConnection.
  static DbResult<std::unique_ptr<Connection>> open(const Settings& settings);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  MYSQL* handle() const { return mysql_; }
  // The largest command payload the server accepts from us.
  std::size_t packetLimit() const { return packetLimit_; }
  // The connection's last error as the library words it.
  DbError lastError() const;
  // Refuses a command of the given payload size before it is sent.
  DbStatus checkPacket(std::size_t payload, std::string_view what) const;

  // Once set, the connection is closed rather than given back to the pool.
  bool broken() const { return broken_; }
  void markBroken() { broken_ = true; }

  DbStatus ping();
  // Sends a text query and consumes every result it produces.
  DbStatus run(std::string_view statement);
  // Sends a text query and leaves its first result to be streamed; a null
  // handle with no error means the statement produced no rows.
  DbStatus startQuery(std::string_view statement, ResultHandle& result);
  // Reads and discards any results that follow the current one.
  DbStatus skipMoreResults();

 private:
  explicit Connection(MYSQL* mysql) : mysql_(mysql) {}
  // The last error, marking the connection broken when the error spoils it.
  DbError fail();

  MYSQL* mysql_;
  std::size_t packetLimit_ = 0;
  bool broken_ = false;
};

}  // namespace sql
