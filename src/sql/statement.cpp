#include <cstring>
#include <utility>

#include "sql/pool_impl.h"

namespace sql {
namespace {

// Bytes of the length prefix the protocol puts before a string of size n.
std::size_t lengthPrefixSize(std::size_t n) {
  if (n < 251) {
    return 1;
  }
  if (n < (std::size_t{1} << 16)) {
    return 3;
  }
  if (n < (std::size_t{1} << 24)) {
    return 4;
  }
  return 9;
}

// Size of the COM_STMT_EXECUTE payload that carries these parameters as
// strings: command, statement id, flags, iteration count, then the null
// bitmap, the new-parameters flag, two type bytes per parameter and the values.
std::size_t executePayload(const std::vector<std::string_view>& params) {
  std::size_t size = 1 + 4 + 1 + 4;
  if (params.empty()) {
    return size;
  }
  size += (params.size() + 7) / 8 + 1 + 2 * params.size();
  for (std::string_view p : params) {
    size += lengthPrefixSize(p.size()) + p.size();
  }
  return size;
}

DbError statementError(Connection& connection, MYSQL_STMT* statement) {
  DbError error{mysql_stmt_errno(statement), mysql_stmt_error(statement), false};
  if (spoilsConnection(error.code)) {
    connection.markBroken();
  }
  return error;
}

// Reads and drops any rows the execution produced, so the connection is
// ready for the next command.
DbStatus discardResults(Connection& connection, MYSQL_STMT* statement) {
  for (;;) {
    if (mysql_stmt_field_count(statement) > 0) {
      if (client::stmtStoreResult(statement) != 0) {
        return statementError(connection, statement);
      }
      client::stmtFreeResult(statement);
    }
    if (!mysql_more_results(connection.handle())) {
      return {};
    }
    int next = client::stmtNextResult(statement);
    if (next < 0) {
      return {};
    }
    if (next > 0) {
      return statementError(connection, statement);
    }
  }
}

}  // namespace

DbResult<Executed> executeOn(Connection& connection, MYSQL_STMT* statement,
                             const std::vector<std::string_view>& params) {
  unsigned long expected = mysql_stmt_param_count(statement);
  if (params.size() != expected) {
    return DbError{0,
                   "the statement takes " + std::to_string(expected) + " parameters, " +
                       std::to_string(params.size()) + " were given",
                   false};
  }
  if (auto error = connection.checkPacket(executePayload(params), "a parameter set"); !error.ok()) {
    return error.error();
  }

  // An empty value still needs a buffer, or the library could take it for NULL.
  static char empty[1] = {0};
  std::vector<MYSQL_BIND> binds(params.size());
  std::vector<unsigned long> lengths(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    std::memset(&binds[i], 0, sizeof binds[i]);
    lengths[i] = static_cast<unsigned long>(params[i].size());
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].buffer = params[i].empty() ? empty : const_cast<char*>(params[i].data());
    binds[i].buffer_length = lengths[i];
    binds[i].length = &lengths[i];
  }
  if (!params.empty() && mysql_stmt_bind_param(statement, binds.data()) != 0) {
    return statementError(connection, statement);
  }
  if (client::stmtExecute(statement) != 0) {
    return statementError(connection, statement);
  }
  Executed executed{mysql_stmt_affected_rows(statement), mysql_stmt_insert_id(statement)};
  if (auto error = discardResults(connection, statement); !error.ok()) {
    return error.error();
  }
  return executed;
}

DbStatus prepareOn(Connection& connection, std::string_view text, StatementHandle& statement) {
  if (auto error = connection.checkPacket(text.size() + 1, "a statement"); !error.ok()) {
    return error;
  }
  StatementHandle handle(mysql_stmt_init(connection.handle()));
  if (!handle) {
    return connection.lastError();
  }
  if (client::stmtPrepare(handle.get(), text.data(), text.size()) != 0) {
    return statementError(connection, handle.get());
  }
  statement = std::move(handle);
  return {};
}

void Statement::Impl::release() {
  ensureThreadInit();
  statement.reset();
  if (connection) {
    pool->release(std::move(connection));
  }
}

Statement::Statement(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Statement::Statement(Statement&&) noexcept = default;
Statement& Statement::operator=(Statement&&) noexcept = default;
Statement::~Statement() = default;

DbResult<std::uint64_t> Statement::execute(const std::vector<std::string_view>& params) {
  if (!impl_) {
    return DbError{0, "the statement is closed", false};
  }
  ensureThreadInit();
  Impl& s = *impl_;
  DbError last;
  for (int tries = 1; tries <= Pool::kMaxAttempts; ++tries) {
    if (!s.statement) {
      // The connection it was prepared on is gone: prepare it again on
      // another one, a new one on the last try.
      DbResult<std::unique_ptr<Connection>> acquired = s.pool->acquire(tries == Pool::kMaxAttempts);
      if (!acquired.ok()) {
        return acquired.error();
      }
      s.connection = std::move(acquired.value());
      if (auto error = prepareOn(*s.connection, s.text, s.statement); !error.ok()) {
        s.release();
        if (!isConnectionLost(error.error().code)) {
          return error.error();
        }
        last = error.error();
        continue;
      }
    }
    DbResult<Executed> result = executeOn(*s.connection, s.statement.get(), params);
    if (result.ok()) {
      return result.value().affectedRows;
    }
    if (s.connection->broken()) {
      s.release();
    }
    // A connection lost after the statement was sent may have run it, and
    // running it again could store the same data twice.
    if (!isNothingSent(result.error().code)) {
      return result.error();
    }
    last = result.error();
  }
  return last;
}

void Statement::close() { impl_.reset(); }

}  // namespace sql
