#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace testing_support {

// The MariaDB of a test program that runs inside a private network
// namespace (tests/e2e/netns-run): on that namespace's 127.0.0.1:3306, with
// its data and password file in a scratch directory of the run. Set up, it
// points the QM_TEST_DB_* variables at itself, so runSql and the database
// helpers reach it.
class NamespaceDatabase : public ::testing::Environment {
 public:
  // prefix names the scratch directory (/tmp/<prefix>.XXXXXX).
  NamespaceDatabase(std::string prefix, std::string password)
      : prefix_(std::move(prefix)), password_(std::move(password)) {}
  void SetUp() override;
  void TearDown() override;

  // Stop and start the server again, as a restart of the database would.
  void start();
  void stop();
  const std::string& passwordFile() const { return passwordFile_; }

 private:
  std::string prefix_;
  std::string password_;
  std::string work_;
  std::string dbDir_;
  std::string passwordFile_;
};

// Registers the test program's namespace database with the test framework,
// which sets it up before the first test and tears it down after the last.
NamespaceDatabase& addNamespaceDatabase(const std::string& prefix, const std::string& password);

}  // namespace testing_support
