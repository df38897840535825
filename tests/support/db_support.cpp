/*
 * Gives tests access to the database server and to scratch directories. The server is described by
 * QM_TEST_DB_* environment variables, read anew on each call: testDatabaseSettings() turns them
 * into settings for a network connection, while runSql() goes through the mariadb command line
 * client and its socket. freshDatabase() builds on runSql().
 */
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#include "support/test_support.h"

namespace testing_support {

bool haveTestDatabase() { return std::getenv("QM_TEST_DB_PORT") != nullptr; }

namespace {
// Within single quotes the shell treats only the quote itself specially, so each one closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string readPassword() {
  const char* file = std::getenv("QM_TEST_DB_PASSWORD_FILE");
  if (!file) return {};
  std::ifstream in(file);
  std::string pw;
  std::getline(in, pw);
  return pw;
}

}  // namespace

sql::Settings testDatabaseSettings(const std::string& database) {
  sql::Settings s;
  s.user = "root";
  s.password = readPassword();
  s.host = std::getenv("QM_TEST_DB_HOST") ? std::getenv("QM_TEST_DB_HOST") : "127.0.0.1";
  s.port = static_cast<std::uint16_t>(
      std::atoi(std::getenv("QM_TEST_DB_PORT") ? std::getenv("QM_TEST_DB_PORT") : "3306"));
  s.database = database;
  return s;
}

std::string freshDatabase(const std::string& prefix) {
  static std::atomic<int> counter{0};
  std::random_device rd;
  // The process id keeps concurrent test programs apart, the counter separates calls within one,
  // and the random number helps when a process id comes round again.
  std::string name = prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) +
                     "_" + std::to_string(rd() % 100000);
  runSql("", "CREATE DATABASE `" + name + "`");
  return name;
}

std::string runSql(const std::string& database, const std::string& sql) {
  const char* sock = std::getenv("QM_TEST_DB_SOCKET");
  // The client's error text is merged into the returned output, so a failed statement shows up in
  // the string a test compares.
  std::string cmd = "mariadb --no-defaults --batch --skip-column-names -uroot --socket=" +
                    shellQuote(sock ? sock : "") +
                    (database.empty() ? "" : " " + shellQuote(database)) + " -e " +
                    shellQuote(sql) + " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/qmtest.XXXXXX";
  char* d = ::mkdtemp(tmpl);
  if (!d) throw std::runtime_error("mkdtemp failed");
  path_ = d;
}

TempDir::~TempDir() {
  std::string cmd = "rm -rf " + shellQuote(path_);
  (void)std::system(cmd.c_str());
}

}  // namespace testing_support
