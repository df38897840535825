#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "sql/pool.h"
#include "sql/sql_fixture.h"

namespace sqltest {

// A MariaDB server of this test's own, so that stopping it disturbs no
// other test running at the same time.
class PrivateServer {
 public:
  PrivateServer() {
    port_ = sqltest::unusedPort();
    passwordFile_ = dir_.path() + "/password";
    std::ofstream(passwordFile_) << password() << "\n";
    ::chmod(passwordFile_.c_str(), 0600);
  }
  ~PrivateServer() { stop(); }

  bool start() {
    return script("start " + dir_.path() + "/db " + std::to_string(port_) + " " + passwordFile_);
  }
  bool stop() { return script("stop " + dir_.path() + "/db"); }
  sql::Settings settings() const {
    return sql::Settings{"root", password(), "127.0.0.1", port_, "quillmarsh"};
  }

 private:
  static std::string password() { return "restart-pw"; }
  static bool script(const std::string& args) {
    std::string command =
        std::string(QM_SOURCE_DIR) + "/scripts/mariadb " + args + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }

  testing_support::TempDir dir_;
  std::uint16_t port_ = 0;
  std::string passwordFile_;
};

}  // namespace sqltest
