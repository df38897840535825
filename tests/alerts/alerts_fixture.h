/*
 * Lets a test send raw HTTP to a running server and check the stored rows with SQL. SetUp builds
 * in order of need: database, pool, tables, routes, then the server. Tests go in through send or
 * postForm, while sqlOut queries the same database without using the pool. The handlers capture
 * the fixture and use its pool and router, so TearDown destroys the server before the database is
 * dropped.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "alerts/alert.h"
#include "alerts/board.h"
#include "alerts/receipt.h"
#include "alerts/submission.h"
#include "http/router.h"
#include "support/test_support.h"

// A fresh database with the Alert table, a pool on it, and a real server
// with the submission and board routes.
class AlertsTest : public ::testing::Test {
 public:
  void SetUp() override {
    REQUIRE_TEST_DATABASE();
    sql::initLibrary();
    dbName = testing_support::freshDatabase("alerts");
    auto opened = sql::Pool::open(testing_support::testDatabaseSettings(dbName));
    // A failed assertion returns from SetUp here, leaving pool and server null.
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    pool = std::move(opened.value());
    alerts::setupDatabaseTable(*pool);
    alerts::setupReceiptTable(*pool);
    router.handle("/paramedicForm", [this](http::Request& q, http::ResponseWriter& r) {
      alerts::postParamedicForm(*pool, q, r);
    });
    router.handle("/er", [this](http::Request& q, http::ResponseWriter& r) {
      alerts::getERView(*pool, q, r);
    });
    server = std::make_unique<testing_support::TestServer>(
        [this](http::Request& q, http::ResponseWriter& r) { router.serve(q, r); });
  }
  void TearDown() override {
    server.reset();
    // GoogleTest runs TearDown even after SetUp fails, so the name may still be empty.
    if (!dbName.empty()) testing_support::runSql("", "DROP DATABASE IF EXISTS `" + dbName + "`");
  }

  std::string sqlOut(const std::string& statement) {
    return testing_support::runSql(dbName, statement);
  }

  testing_support::Response send(const std::string& raw) {
    return testing_support::parseResponse(testing_support::exchange(server->port(), raw, 10000));
  }
  testing_support::Response postForm(
      const std::string& body, const std::string& method = "POST",
      const std::string& contentType = "application/x-www-form-urlencoded",
      const std::string& host = "localhost:3333") {
    // Content-Length is counted from the body, so a test can pass one of any size.
    return send(method + " /paramedicForm HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: " +
                contentType + "\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n" + body);
  }

  std::string dbName;
  std::unique_ptr<sql::Pool> pool;
  http::Router router;
  std::unique_ptr<testing_support::TestServer> server;
};
