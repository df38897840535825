#include "sql/client.h"

#include "fiber/fiber.h"

namespace sql::client {
namespace {

// Waits for what the library asked for on its socket and says what is ready.
// The socket is read again each time: while connecting, each address tried
// is a new one. No time-outs are set, so MYSQL_WAIT_TIMEOUT alone is never
// asked for; it is answered at once if it is.
int awaitSocket(MYSQL* mysql, int status) {
  constexpr int kIo = MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT;
  int fd = mysql == nullptr ? -1 : static_cast<int>(mysql_get_socket(mysql));
  if ((status & kIo) == 0 || fd < 0) {
    return status;
  }
  // The library waits for one direction at a time; a read wait also ends on
  // an error or hang-up, which is what MYSQL_WAIT_EXCEPT is for.
  bool write = (status & MYSQL_WAIT_WRITE) != 0 && (status & MYSQL_WAIT_READ) == 0;
  if (fiber::wait(fd, write ? fiber::Direction::kWrite : fiber::Direction::kRead)) {
    // The socket is unusable; the library's next step finds out and fails.
    return status & kIo;
  }
  return write ? MYSQL_WAIT_WRITE : (status & (MYSQL_WAIT_READ | MYSQL_WAIT_EXCEPT));
}

template <class Start, class Cont>
void drive(MYSQL* mysql, Start start, Cont cont) {
  int status = start();
  while (status != 0) {
    status = cont(awaitSocket(mysql, status));
  }
}

// The calls whose only argument is the handle they act on.
template <class Ret, class Handle>
Ret call(MYSQL* mysql, Handle* handle, int (*start)(Ret*, Handle*),
         int (*cont)(Ret*, Handle*, int)) {
  Ret ret{};
  drive(
      mysql, [&] { return start(&ret, handle); },
      [&](int ready) { return cont(&ret, handle, ready); });
  return ret;
}

}  // namespace

MYSQL* connect(MYSQL* mysql, const char* host, const char* user, const char* password,
               const char* database, unsigned port) {
  MYSQL* ret = nullptr;
  drive(
      mysql,
      [&] {
        return mysql_real_connect_start(&ret, mysql, host, user, password, database, port, nullptr,
                                        0);
      },
      [&](int ready) { return mysql_real_connect_cont(&ret, mysql, ready); });
  return ret;
}

int query(MYSQL* mysql, const char* text, unsigned long length) {
  int ret = 0;
  drive(
      mysql, [&] { return mysql_real_query_start(&ret, mysql, text, length); },
      [&](int ready) { return mysql_real_query_cont(&ret, mysql, ready); });
  return ret;
}

MYSQL_RES* storeResult(MYSQL* mysql) {
  return call(mysql, mysql, &mysql_store_result_start, &mysql_store_result_cont);
}

MYSQL_ROW fetchRow(MYSQL_RES* result) {
  return call(result->handle, result, &mysql_fetch_row_start, &mysql_fetch_row_cont);
}

void freeResult(MYSQL_RES* result) {
  drive(
      result->handle, [&] { return mysql_free_result_start(result); },
      [&](int ready) { return mysql_free_result_cont(result, ready); });
}

int nextResult(MYSQL* mysql) {
  return call(mysql, mysql, &mysql_next_result_start, &mysql_next_result_cont);
}

int ping(MYSQL* mysql) { return call(mysql, mysql, &mysql_ping_start, &mysql_ping_cont); }

void close(MYSQL* mysql) {
  drive(
      mysql, [&] { return mysql_close_start(mysql); },
      [&](int ready) { return mysql_close_cont(mysql, ready); });
}

int stmtPrepare(MYSQL_STMT* statement, const char* text, unsigned long length) {
  int ret = 0;
  drive(
      statement->mysql, [&] { return mysql_stmt_prepare_start(&ret, statement, text, length); },
      [&](int ready) { return mysql_stmt_prepare_cont(&ret, statement, ready); });
  return ret;
}

int stmtExecute(MYSQL_STMT* statement) {
  return call(statement->mysql, statement, &mysql_stmt_execute_start, &mysql_stmt_execute_cont);
}

int stmtStoreResult(MYSQL_STMT* statement) {
  return call(statement->mysql, statement, &mysql_stmt_store_result_start,
              &mysql_stmt_store_result_cont);
}

my_bool stmtFreeResult(MYSQL_STMT* statement) {
  return call(statement->mysql, statement, &mysql_stmt_free_result_start,
              &mysql_stmt_free_result_cont);
}

int stmtNextResult(MYSQL_STMT* statement) {
  return call(statement->mysql, statement, &mysql_stmt_next_result_start,
              &mysql_stmt_next_result_cont);
}

my_bool stmtClose(MYSQL_STMT* statement) {
  // The call frees the statement, so its connection is read first.
  return call(statement->mysql, statement, &mysql_stmt_close_start, &mysql_stmt_close_cont);
}

}  // namespace sql::client
