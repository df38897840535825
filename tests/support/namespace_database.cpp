/*
 * Runs a MariaDB server for a whole test program through the scripts/mariadb command. SetUp()
 * makes the scratch directory and password file, exports the QM_TEST_DB_* variables and then
 * starts the server; TearDown() stops it before deleting the directory. The script's path is
 * relative, so the program must run from the directory that holds scripts.
 */
#include "support/namespace_database.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <vector>

namespace testing_support {

void NamespaceDatabase::SetUp() {
  std::string name = "/tmp/" + prefix_ + ".XXXXXX";
  // mkdtemp() writes the final name over the X's, so it needs a writable, null-terminated copy.
  std::vector<char> path(name.begin(), name.end());
  path.push_back('\0');
  const char* made = ::mkdtemp(path.data());
  ASSERT_NE(made, nullptr) << "cannot make a scratch directory " << name;
  work_ = made;
  dbDir_ = work_ + "/db";
  passwordFile_ = work_ + "/db-password";
  {
    // The block closes the stream, so the password is written out before the script reads the
    // file.
    std::ofstream pw(passwordFile_);
    pw << password_ << "\n";
    ASSERT_TRUE(pw.good()) << "cannot write " << passwordFile_;
  }
  ::chmod(passwordFile_.c_str(), 0600);
  ::setenv("QM_TEST_DB_SOCKET", (dbDir_ + "/mysqld.sock").c_str(), 1);
  ::setenv("QM_TEST_DB_PORT", "3306", 1);
  ::setenv("QM_TEST_DB_PASSWORD_FILE", passwordFile_.c_str(), 1);
  start();
}

void NamespaceDatabase::TearDown() {
  // Empty when no directory was made, in which case no server was started either.
  if (work_.empty()) return;
  stop();
  (void)std::system(("rm -rf " + work_).c_str());
}

void NamespaceDatabase::start() {
  ASSERT_EQ(
      std::system(
          ("scripts/mariadb start " + dbDir_ + " 3306 " + passwordFile_ + " >/dev/null").c_str()),
      0);
}

void NamespaceDatabase::stop() { (void)std::system(("scripts/mariadb stop " + dbDir_).c_str()); }

NamespaceDatabase& addNamespaceDatabase(const std::string& prefix, const std::string& password) {
  auto* database = new NamespaceDatabase(prefix, password);
  ::testing::AddGlobalTestEnvironment(database);  // the framework owns it from here
  return *database;
}

}  // namespace testing_support
