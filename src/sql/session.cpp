/*
 * Runs a series of statements on one pooled connection, keeping track of whether a transaction is
 * open and whether the connection went bad. The select, run and begin calls go through repeatable,
 * which may swap the connection for another, while execute and commit use the current one exactly
 * once. Ending the session moves the connection out, and that null pointer is what later calls
 * test before they answer with closedSession.
 */
#include <utility>

#include "sql/pool_impl.h"

namespace sql {
namespace {

constexpr std::string_view kBegin = "START TRANSACTION";
constexpr std::string_view kCommit = "COMMIT";
constexpr std::string_view kRollback = "ROLLBACK";

DbError closedSession() { return DbError{0, "the database session is closed", false}; }

// Reads every row of the result a query started, so that the connection is
// ready for the next command.
DbResult<Table> readAll(Connection& connection, ResultHandle result) {
  Table table;
  if (!result) {
    return table;
  }
  const unsigned columns = mysql_num_fields(result.get());
  while (MYSQL_ROW row = client::fetchRow(result.get())) {
    unsigned long* lengths = mysql_fetch_lengths(result.get());
    // The row starts as columns empty optionals, so a NULL field needs no work below.
    TableRow& out = table.emplace_back(columns);
    for (unsigned i = 0; i < columns; ++i) {
      if (row[i] != nullptr) {
        // Copied with its length, since a value may hold NUL bytes and the next fetch invalidates
        // the row.
        out[i].emplace(row[i], lengths[i]);
      }
    }
  }
  // A null row means either the end or a failure; only the error number tells them apart.
  if (mysql_errno(connection.handle()) != 0) {
    DbError error = connection.lastError();
    connection.markBroken();  // the rest of the result cannot be read
    return error;
  }
  // Freed first, because the library wants the current result released before the next one is
  // read.
  result.reset();
  if (auto error = connection.skipMoreResults(); !error.ok()) {
    connection.markBroken();
    return error.error();
  }
  return table;
}

}  // namespace

void Session::Impl::finish() {
  ensureThreadInit();
  if (connection && inTransaction && !connection->broken()) {
    // If the rollback fails, marking the connection broken makes release close it, so the next
    // user cannot inherit an open transaction.
    if (!connection->run(kRollback).ok()) {
      connection->markBroken();
    }
  }
  inTransaction = false;
  if (connection) {
    // The move leaves connection null, so the second finish, run by the destructor after an
    // explicit rollback, does nothing.
    pool->release(std::move(connection));
  }
}

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

DbResult<Session> Pool::session() {
  ensureThreadInit();
  DbResult<std::unique_ptr<Connection>> acquired = impl_->acquire(false);
  if (!acquired.ok()) {
    return acquired.error();
  }
  auto impl = std::make_unique<Session::Impl>(impl_);
  impl->connection = std::move(acquired.value());
  return Session(std::move(impl));
}

namespace {

// Runs a command that changes nothing outside a transaction; after a lost
// connection it is sent again on another, up to the pool's attempts for the
// session, the last on a new connection.
template <class T, class Command>
DbResult<T> repeatable(Session::Impl& s, Command&& command) {
  // The count lives in the session, so its commands share one allowance. With kMaxAttempts at 3, a
  // first loss raises attempts to 2 and may take an idle connection, a second raises it to 3 and
  // opens a new one, and a third is returned.
  for (;;) {
    DbResult<T> result = command(*s.connection);
    if (result.ok() || !s.connection->broken()) {
      return result;
    }
    s.lost = true;
    // Inside a transaction the earlier statements went with the connection, so repeating just this
    // one would run it without them.
    if (s.inTransaction || !isConnectionLost(result.error().code) ||
        s.attempts >= Pool::kMaxAttempts) {
      return result;
    }
    ++s.attempts;
    // Being broken, the connection is closed here. If acquire then fails, the session stays
    // without one and lost stays true.
    s.pool->release(std::move(s.connection));
    DbResult<std::unique_ptr<Connection>> acquired =
        s.pool->acquire(s.attempts == Pool::kMaxAttempts);
    if (!acquired.ok()) {
      return acquired.error();
    }
    s.connection = std::move(acquired.value());
    s.lost = false;
  }
}

}  // namespace

DbResult<Table> Session::select(std::string_view query) {
  if (!impl_ || !impl_->connection) {
    return closedSession();
  }
  ensureThreadInit();
  return repeatable<Table>(*impl_, [query](Connection& connection) -> DbResult<Table> {
    ResultHandle result;
    if (auto error = connection.startQuery(query, result); !error.ok()) {
      return error.error();
    }
    // Rows are read inside the command, so a loss halfway repeats the whole query into a new
    // table.
    return readAll(connection, std::move(result));
  });
}

DbStatus Session::run(std::string_view statement) {
  if (!impl_ || !impl_->connection) {
    return closedSession();
  }
  ensureThreadInit();
  DbResult<bool> ran =
      repeatable<bool>(*impl_, [statement](Connection& connection) -> DbResult<bool> {
        if (auto error = connection.run(statement); !error.ok()) {
          return error.error();
        }
        return true;
      });
  if (!ran.ok()) {
    return ran.error();
  }
  return {};
}

DbStatus Session::begin() {
  if (!impl_ || !impl_->connection) {
    return closedSession();
  }
  ensureThreadInit();
  DbResult<bool> begun = repeatable<bool>(*impl_, [](Connection& connection) -> DbResult<bool> {
    if (auto error = connection.run(kBegin); !error.ok()) {
      return error.error();
    }
    return true;
  });
  if (!begun.ok()) {
    return begun.error();
  }
  // Set only after success, since repeatable would not repeat the begin itself otherwise.
  impl_->inTransaction = true;
  return {};
}

DbResult<Executed> Session::execute(std::string_view statement,
                                    const std::vector<std::string_view>& params) {
  if (!impl_ || !impl_->connection) {
    return closedSession();
  }
  ensureThreadInit();
  Connection& connection = *impl_->connection;
  // Local, so the statement is closed on return while the session still holds its connection.
  StatementHandle handle;
  if (auto error = prepareOn(connection, statement, handle); !error.ok()) {
    impl_->lost = impl_->lost || connection.broken();
    return error.error();
  }
  DbResult<Executed> executed = executeOn(connection, handle.get(), params);
  impl_->lost = impl_->lost || connection.broken();
  return executed;
}

DbStatus Session::commit() {
  if (!impl_ || !impl_->connection) {
    return closedSession();
  }
  ensureThreadInit();
  // Sent once: on a replacement connection COMMIT would succeed with nothing to commit and hide
  // the loss.
  DbStatus committed = impl_->connection->run(kCommit);
  // A commit the server refused (a deadlock, a cluster's certification
  // conflict) has rolled the transaction back already; the rollback sent at
  // the end of the session for any other refusal changes nothing then.
  impl_->inTransaction = !committed.ok();
  impl_->lost = impl_->lost || impl_->connection->broken();
  return committed;
}

void Session::rollback() {
  if (impl_) {
    impl_->finish();
  }
}

bool Session::lost() const { return impl_ && impl_->lost; }

}  // namespace sql
