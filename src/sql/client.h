#pragma once

// Internal to the sql module: the Connector/C calls that talk to the server,
// each made through its non-blocking _start/_cont pair. Between the steps
// the caller waits for the connection's socket with fiber::wait, so a fiber
// suspends and its reactor runs on, while a plain thread blocks in poll(2).
// Each returns what its blocking namesake returns. The handle must have been
// given MYSQL_OPT_NONBLOCK before connecting.

#include <mysql.h>

namespace sql::client {

MYSQL* connect(MYSQL* mysql, const char* host, const char* user, const char* password,
               const char* database, unsigned port);
int query(MYSQL* mysql, const char* text, unsigned long length);
MYSQL_RES* storeResult(MYSQL* mysql);
MYSQL_ROW fetchRow(MYSQL_RES* result);
void freeResult(MYSQL_RES* result);
int nextResult(MYSQL* mysql);
int ping(MYSQL* mysql);
// Says goodbye to the server and frees the handle.
void close(MYSQL* mysql);

int stmtPrepare(MYSQL_STMT* statement, const char* text, unsigned long length);
int stmtExecute(MYSQL_STMT* statement);
int stmtStoreResult(MYSQL_STMT* statement);
my_bool stmtFreeResult(MYSQL_STMT* statement);
int stmtNextResult(MYSQL_STMT* statement);
my_bool stmtClose(MYSQL_STMT* statement);

}  // namespace sql::client
