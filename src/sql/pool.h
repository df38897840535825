#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"

namespace sql {

// A database error, worded by the client library or server.
struct DbError {
  unsigned code = 0;  // client (2xxx) or server error number; 0 for our own
  std::string text;
  bool noConnection = false;  // no connection to the server could be had at all
};

// How to reach and log in to the server. Everything not here is left at the
// client library's default.
struct Settings {
  std::string user;
  std::string password;
  std::string host;  // TCP only; a numeric IPv4 or IPv6 address, never resolved
  std::uint16_t port = 3306;
  std::string database;
  std::string network = "tcp";  // the only transport the client is set up for
};

// The value of an operation, or the DbError that stopped it.
template <class T>
using DbResult = Result<T, DbError>;
// Success, or the DbError that stopped an operation with no value to give.
using DbStatus = BasicStatus<DbError>;

class Connection;  // one client connection (details in the .cpp)
class Pool;

// What one execution of a prepared statement did, as the server reported it.
struct Executed {
  std::uint64_t affectedRows = 0;
  std::uint64_t insertId = 0;  // the auto-increment value the statement gave, or 0
};

// The rows of a small query, read whole; nullopt for NULL.
using TableRow = std::vector<std::optional<std::string>>;
using Table = std::vector<TableRow>;

// A statement prepared on the server. It is prepared again on any other
// pooled connection on which it later runs. Closed on destruction.
class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();
  // Executes with string parameters; returns the affected-row count as the
  // server reported it. Repeated on another connection only when the
  // library reports that nothing reached the server; a connection lost
  // after sending is reported, since the statement may have run.
  DbResult<std::uint64_t> execute(const std::vector<std::string_view>& params);
  void close();

 private:
  friend class Pool;
  struct Impl;
  explicit Statement(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The rows of a plain-text query, streamed from the server. Holds its
// connection until the rows are read or the Rows is destroyed.
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();
  // Advances to the next row; false at the end or on a fetch failure
  // (then fetchError() says which).
  bool next();
  DbStatus fetchError() const;
  std::size_t columnCount() const;
  // The column of the current row; nullopt for NULL. Valid until next().
  std::optional<std::string_view> column(std::size_t index) const;
  void close();

 private:
  friend class Pool;
  struct Impl;
  explicit Rows(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One pooled connection held for a series of statements, so that they can
// form one transaction. A transaction left open is rolled back when the
// session ends; the connection then goes back to the pool.
class Session {
 public:
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  // Runs a query that changes nothing and reads all its rows. Outside a
  // transaction it is sent again on another connection after a lost one,
  // like Pool::query.
  DbResult<Table> select(std::string_view query);
  // Starts a transaction; sent again after a lost connection like select.
  DbStatus begin();
  // Runs a text statement and reads away any results; inside a transaction
  // never repeated, outside one repeated like select.
  DbStatus run(std::string_view statement);
  // Prepares, executes once and closes a statement with string parameters.
  // Never repeated: a lost connection is reported.
  DbResult<Executed> execute(std::string_view statement,
                             const std::vector<std::string_view>& params);
  DbStatus commit();
  // Rolls an open transaction back and ends the session; a connection that
  // cannot roll back is closed rather than given back.
  void rollback();
  // The connection went bad during this session: a transaction open at the
  // time was rolled back by the server, unless it was committing, when its
  // outcome is unknown.
  bool lost() const;

  struct Impl;  // internal state (pool_impl.h)

 private:
  friend class Pool;
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A pool of connections safe for concurrent use: at most two idle ones kept,
// no cap on open ones, the one given back last reused first, no liveness
// check before reuse. An operation that fails because its connection went
// bad is tried again, three attempts in all, the last on a new connection,
// unless a repeat could change data twice.
class Pool {
 public:
  static constexpr std::size_t kMaxIdle = 2;  // idle connections kept for reuse
  static constexpr int kMaxAttempts = 3;      // tries of an operation whose connection went bad

  // Takes the settings in; does not connect.
  static DbResult<std::unique_ptr<Pool>> open(Settings settings);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // Takes a connection (connecting if none is idle), pings, gives it back.
  DbStatus ping();
  // Runs a statement without parameters as a plain text query; its result
  // is discarded. It is sent again after a lost connection, even one lost
  // while the server was running it, so it must change nothing when repeated.
  DbStatus exec(std::string_view statement);
  // Runs a plain text query and streams its rows. Starting it is retried
  // like exec; a failure while the rows stream is reported, not retried.
  DbResult<Rows> query(std::string_view statement);
  // Prepares a statement on the server.
  DbResult<Statement> prepare(std::string_view statement);
  // Takes a connection (connecting if none is idle) for a session.
  DbResult<Session> session();
  // Closes the idle connections; later operations open new ones.
  void close();

  std::size_t idleCount() const;
  // The largest packet the server takes (max_allowed_packet less one), as
  // the newest connection learned it; 0 before any has been opened. A
  // statement with parameters larger than it is refused before it is sent.
  std::size_t packetLimit() const;

  struct Impl;  // internal state, shared with the statements and rows handed out

 private:
  explicit Pool(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
  friend class Statement;
  friend class Rows;
  friend class Session;
};

// Once per process, before any thread uses the client library.
void initLibrary();
// Each thread that used the client library calls this before it ends.
void threadEnd();

}  // namespace sql
