#include "sql/pool.h"

#include <arpa/inet.h>

#include <utility>

#include "sql/pool_impl.h"

namespace sql {
namespace {

struct Done {};

// The client library takes these as C strings, so an embedded NUL would
// silently cut them short.
DbStatus checkSetting(const std::string& value, const char* name, bool required) {
  if (required && value.empty()) {
    return DbError{0, std::string("database ") + name + " is empty", false};
  }
  if (value.find('\0') != std::string::npos) {
    return DbError{0, std::string("database ") + name + " contains a NUL byte", false};
  }
  return {};
}

bool isNumericAddress(const std::string& host) {
  unsigned char address[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), address) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// Runs attempt on pooled connections until it succeeds, fails for a reason
// other than a lost connection, or has been tried kMaxAttempts times, the
// last time on a new connection. attempt moves the connection out of its
// argument when it hands it on with its result.
template <class T, class Attempt>
DbResult<T> withRetry(Pool::Impl& pool, Attempt&& attempt) {
  DbError last;
  for (int tries = 1; tries <= Pool::kMaxAttempts; ++tries) {
    DbResult<std::unique_ptr<Connection>> acquired = pool.acquire(tries == Pool::kMaxAttempts);
    if (!acquired.ok()) {
      return acquired.error();
    }
    std::unique_ptr<Connection> connection = std::move(acquired.value());
    DbResult<T> result = attempt(connection);
    if (connection) {
      pool.release(std::move(connection));
    }
    if (result.ok() || !isConnectionLost(result.error().code)) {
      return result;
    }
    last = result.error();
  }
  return last;
}

DbStatus toStatus(const DbResult<Done>& result) {
  if (result.ok()) {
    return {};
  }
  return result.error();
}

}  // namespace

DbResult<std::unique_ptr<Connection>> Pool::Impl::acquire(bool fresh) {
  if (!fresh) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!idle.empty()) {
      std::unique_ptr<Connection> connection = std::move(idle.back());
      idle.pop_back();
      return connection;
    }
  }
  DbResult<std::unique_ptr<Connection>> opened = Connection::open(settings);
  if (opened.ok()) {
    packetLimit.store(opened.value()->packetLimit(), std::memory_order_relaxed);
  }
  return opened;
}

void Pool::Impl::release(std::unique_ptr<Connection> connection) {
  if (!connection || connection->broken()) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!retired && idle.size() < kMaxIdle) {
      idle.push_back(std::move(connection));
      return;
    }
  }
  // A surplus connection is closed here, after the lock is dropped, since
  // closing talks to the server.
}

void Pool::Impl::closeIdle(bool retire) {
  std::vector<std::unique_ptr<Connection>> closing;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (retire) {
      retired = true;
    }
    closing.swap(idle);
  }
}

Pool::Pool(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Pool::~Pool() {
  ensureThreadInit();
  impl_->closeIdle(true);
}

DbResult<std::unique_ptr<Pool>> Pool::open(Settings settings) {
  initLibrary();
  if (!libraryUsable()) {
    return DbError{0, "the MySQL client library could not be initialised", false};
  }
  // Connections are always opened over TCP; a setting naming another
  // transport would otherwise be ignored without a word.
  if (settings.network != "tcp") {
    return DbError{0, "database network is not tcp: " + settings.network, false};
  }
  if (auto error = checkSetting(settings.host, "host", true); !error.ok()) {
    return error.error();
  }
  // A host name would be resolved while connecting, a call that blocks
  // whichever thread or reactor makes it.
  if (!isNumericAddress(settings.host)) {
    return DbError{0, "database host is not a numeric address: " + settings.host, false};
  }
  if (auto error = checkSetting(settings.user, "user", true); !error.ok()) {
    return error.error();
  }
  if (auto error = checkSetting(settings.password, "password", false); !error.ok()) {
    return error.error();
  }
  if (auto error = checkSetting(settings.database, "name", false); !error.ok()) {
    return error.error();
  }
  if (settings.port == 0) {
    return DbError{0, "database port is 0", false};
  }
  return std::unique_ptr<Pool>(new Pool(std::make_shared<Impl>(std::move(settings))));
}

DbStatus Pool::ping() {
  ensureThreadInit();
  return toStatus(
      withRetry<Done>(*impl_, [](std::unique_ptr<Connection>& connection) -> DbResult<Done> {
        if (auto error = connection->ping(); !error.ok()) {
          return error.error();
        }
        return Done{};
      }));
}

DbStatus Pool::exec(std::string_view statement) {
  ensureThreadInit();
  return toStatus(withRetry<Done>(
      *impl_, [statement](std::unique_ptr<Connection>& connection) -> DbResult<Done> {
        if (auto error = connection->run(statement); !error.ok()) {
          return error.error();
        }
        return Done{};
      }));
}

DbResult<Rows> Pool::query(std::string_view statement) {
  ensureThreadInit();
  return withRetry<Rows>(
      *impl_, [this, statement](std::unique_ptr<Connection>& connection) -> DbResult<Rows> {
        ResultHandle result;
        if (auto error = connection->startQuery(statement, result); !error.ok()) {
          return error.error();
        }
        auto impl = std::make_unique<Rows::Impl>(impl_);
        impl->connection = std::move(connection);
        if (result) {
          impl->columns = mysql_num_fields(result.get());
          impl->result = std::move(result);
        } else {
          impl->finish();  // no rows at all; the connection goes straight back
        }
        return Rows(std::move(impl));
      });
}

DbResult<Statement> Pool::prepare(std::string_view statement) {
  ensureThreadInit();
  return withRetry<Statement>(
      *impl_, [this, statement](std::unique_ptr<Connection>& connection) -> DbResult<Statement> {
        StatementHandle handle;
        if (auto error = prepareOn(*connection, statement, handle); !error.ok()) {
          return error.error();
        }
        auto impl = std::make_unique<Statement::Impl>(impl_, std::string(statement));
        impl->connection = std::move(connection);
        impl->statement = std::move(handle);
        return Statement(std::move(impl));
      });
}

void Pool::close() {
  ensureThreadInit();
  impl_->closeIdle(false);
}

std::size_t Pool::packetLimit() const { return impl_->packetLimit.load(std::memory_order_relaxed); }

std::size_t Pool::idleCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->idle.size();
}

}  // namespace sql
