#pragma once

// Internal to the sql module: the shared state behind Pool, Statement and
// Rows.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sql/connection.h"
#include "sql/pool.h"

namespace sql {

// Statements and rows keep this alive, so a connection they give back after
// the Pool itself is gone is simply closed.
struct Pool::Impl {
  explicit Impl(Settings s) : settings(std::move(s)) {}

  // The connection given back last, or a newly opened one when none is idle
  // or when fresh is asked for.
  DbResult<std::unique_ptr<Connection>> acquire(bool fresh);
  // Keeps a sound connection for reuse while fewer than kMaxIdle are idle;
  // closes it otherwise.
  void release(std::unique_ptr<Connection> connection);
  // Closes the idle connections; with retire, also every one given back later.
  void closeIdle(bool retire);

  const Settings settings;
  mutable std::mutex mutex;
  std::vector<std::unique_ptr<Connection>> idle;  // guarded by mutex; back is newest
  bool retired = false;                           // guarded by mutex
};

struct Statement::Impl {
  Impl(std::shared_ptr<Pool::Impl> p, std::string t) : pool(std::move(p)), text(std::move(t)) {}
  ~Impl() { release(); }
  // Closes the server-side statement, then gives the connection back.
  void release();

  std::shared_ptr<Pool::Impl> pool;
  std::string text;  // kept to prepare again after a lost connection
  std::unique_ptr<Connection> connection;
  StatementHandle statement;  // null until prepared on connection
};

struct Rows::Impl {
  explicit Impl(std::shared_ptr<Pool::Impl> p) : pool(std::move(p)) {}
  ~Impl() { finish(); }
  // Reads what is left of the results, frees them and gives the connection
  // back; a connection that cannot be drained is closed instead.
  void finish();

  std::shared_ptr<Pool::Impl> pool;
  std::unique_ptr<Connection> connection;
  ResultHandle result;
  MYSQL_ROW row = nullptr;
  unsigned long* lengths = nullptr;
  std::size_t columns = 0;
  DbStatus error;
};

struct Session::Impl {
  explicit Impl(std::shared_ptr<Pool::Impl> p) : pool(std::move(p)) {}
  ~Impl() { finish(); }
  // Rolls back an open transaction and gives the connection back.
  void finish();

  std::shared_ptr<Pool::Impl> pool;
  std::unique_ptr<Connection> connection;  // null once given back
  int attempts = 1;                        // connections tried for the first commands
  bool inTransaction = false;
  bool lost = false;
};

// Prepares text on the connection; marks the connection broken when the
// failure lost it.
DbStatus prepareOn(Connection& connection, std::string_view text, StatementHandle& statement);
// Executes a prepared statement once with string parameters and reads away
// any results; marks the connection broken when the failure spoiled it.
DbResult<Executed> executeOn(Connection& connection, MYSQL_STMT* statement,
                             const std::vector<std::string_view>& params);

}  // namespace sql
