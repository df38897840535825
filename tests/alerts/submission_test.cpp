#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "alerts_fixture.h"
#include "http/path.h"

using testing_support::CaptureStdout;

namespace {

std::string urlEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

const char* const kKeys[] = {"medical-or-trauma", "age", "sex", "nhs-number", "heart-rate", "respiratory-rate",
                             "oxygen-saturation", "gcs", "blood-pressure", "eta", "interventions", "background"};

}  // namespace

TEST_F(AlertsTest, StoredRowEqualsThePostedValuesByteForByte) {
  const std::string hundredUtf8 = [] {
    std::string s;
    for (int i = 0; i < 50; ++i) s += "é";  // 50 two-byte characters
    for (int i = 0; i < 50; ++i) s += "x";
    return s;
  }();
  const std::vector<std::string> values = {
      "  Trauma  ", "<b>42</b>", "F&M \"quoted\" 'single'", "'); DROP TABLE Alert; --", "1+1=2",
      "tab\there", "line\r\nbreak", "\xF0\x9F\x9A\x91 ambulance", "100%", "?, ?", hundredUtf8, "last"};
  std::string body;
  for (size_t i = 0; i < 12; ++i) body += std::string(i ? "&" : "") + kKeys[i] + "=" + urlEncode(values[i]);
  CaptureStdout out;
  auto r = postForm(body);
  std::string lines = out.stop();
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("Location").value_or(""), "http://localhost:3333/paramedic");
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.header("Content-Type").has_value());
  EXPECT_EQ(lines, "");

  alerts::AlertList list;
  alerts::readAlerts(*pool, list);
  ASSERT_EQ(list.size(), 1u);
  alerts::Alert a = list.alert(0);
  auto fields = alerts::textFields(a);
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(*fields[i], values[i]) << kKeys[i];
  EXPECT_EQ(sqlOut("SELECT HEX(BackgroundInfo) = HEX('last'), CHAR_LENGTH(Interventions) FROM Alert"), "1\t100\n");
}

TEST_F(AlertsTest, FormRulesDecideWhatIsStored) {
  struct Case {
    const char* name;
    std::string method;
    std::string contentType;
    std::string body;
    std::string expectedAgeAndBackground;  // Age|BackgroundInfo as stored
  };
  const std::vector<Case> cases = {
      {"first of a repeated key wins", "POST", "application/x-www-form-urlencoded", "age=1&age=2&background=b", "1|b"},
      {"background under another key is ignored", "POST", "application/x-www-form-urlencoded",
       "age=3&background-info=x&backgroundInfo=y", "3|"},
      {"media type without regard to case", "POST", "Application/X-WWW-Form-URLEncoded; charset=utf-8",
       "age=4&background=c", "4|c"},
      {"PUT counts", "PUT", "application/x-www-form-urlencoded", "age=5", "5|"},
      {"lower-case post does not", "post", "application/x-www-form-urlencoded", "age=6", "|"},
      {"DELETE does not", "DELETE", "application/x-www-form-urlencoded", "age=7", "|"},
      {"other media types yield nothing", "POST", "text/plain", "age=8", "|"},
      {"multipart counts for GET too", "GET", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"age\"\r\n\r\n9\r\n--XyZ\r\nContent-Disposition: form-data; "
       "name=\"background\"; filename=\"f.txt\"\r\n\r\nfile\r\n--XyZ--\r\n",
       "9|"},
  };
  for (const Case& c : cases) {
    sqlOut("DELETE FROM Alert");
    auto r = postForm(c.body, c.method, c.contentType);
    EXPECT_EQ(r.status, 302) << c.name;
    EXPECT_EQ(sqlOut("SELECT CONCAT(Age, '|', BackgroundInfo) FROM Alert"), c.expectedAgeAndBackground + "\n")
        << c.name;
  }
}

TEST_F(AlertsTest, OversizedUrlencodedBodyStoresAnEmptyRow) {
  std::string body = "age=1&background=" + std::string(10u << 20, 'x');
  auto r = postForm(body);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(sqlOut("SELECT COUNT(*), CONCAT(Age, BackgroundInfo) = '' FROM Alert"), "1\t1\n");
}

TEST_F(AlertsTest, ResponseShapePerMethod) {
  auto get = send("GET /paramedicForm?age=12 HTTP/1.1\r\nHost: localhost:3333\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(get.status, 302);
  EXPECT_EQ(get.header("Content-Type").value_or(""), "text/html; charset=utf-8");
  EXPECT_EQ(get.body, "<a href=\"http://localhost:3333/paramedic\">Found</a>.\n\n");
  auto head = send("HEAD /paramedicForm HTTP/1.1\r\nHost: localhost:3333\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.status, 302);
  EXPECT_EQ(head.header("Content-Type").value_or(""), "text/html; charset=utf-8");
  EXPECT_EQ(head.body, "");
  auto patch = postForm("age=1", "PATCH");
  EXPECT_EQ(patch.status, 302);
  EXPECT_FALSE(patch.header("Content-Type"));
  // The query string is never read: the GET stored twelve empty strings.
  EXPECT_EQ(sqlOut("SELECT COUNT(*) FROM Alert WHERE CONCAT(MedicalOrTrauma, Age, Sex, NhsNumber, HeartRate, "
                   "RespiratoryRate, OxygenSaturation, Gcs, BloodPressure, Eta, Interventions, BackgroundInfo) = ''"),
            "2\n");
}

TEST_F(AlertsTest, LocationFollowsAWellFormedHostOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"localhost:3333", "http://localhost:3333/paramedic"},
      {"ed.example.nhs.uk", "http://ed.example.nhs.uk/paramedic"},
      {"10.1.2.3:3333", "http://10.1.2.3:3333/paramedic"},
      {"[fe80::1]:3333", "http://[fe80::1]:3333/paramedic"},
      {"evil.com/phish", "http://localhost:3333/paramedic"},
      {"a\"><script>", "http://localhost:3333/paramedic"},
      {"host:99999", "http://localhost:3333/paramedic"},
      {"user@host", "http://localhost:3333/paramedic"},
      {"", "http://localhost:3333/paramedic"},
  };
  for (const auto& [host, location] : cases) {
    auto r = postForm("age=1", "POST", "application/x-www-form-urlencoded", host);
    EXPECT_EQ(r.header("Location").value_or("(none)"), location) << host;
  }
}

TEST_F(AlertsTest, AValueTooLongForItsColumnIsReportedNotRedirected) {
  CaptureStdout out;
  auto r = postForm("age=" + std::string(101, '9'));
  std::string lines = out.stop();
  EXPECT_EQ(r.status, 500);
  EXPECT_FALSE(r.header("Location"));
  EXPECT_NE(r.body.find("NOT stored"), std::string::npos);
  EXPECT_NE(r.body.find("href=\"/paramedic\""), std::string::npos);
  EXPECT_EQ(sqlOut("SELECT COUNT(*) FROM Alert"), "0\n");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  EXPECT_NE(lines.find("Age"), std::string::npos) << lines;
}

TEST_F(AlertsTest, MissingTableIsReportedAsNotStored) {
  sqlOut("DROP TABLE Alert");
  CaptureStdout out;
  auto r = postForm("age=1");
  std::string lines = out.stop();
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("has NOT received"), std::string::npos);
  EXPECT_NE(lines.find("doesn't exist"), std::string::npos) << lines;
}

TEST_F(AlertsTest, UnreachableDatabaseGives503AndOneLine) {
  sql::Settings settings = testing_support::testDatabaseSettings(dbName);
  settings.port = 1;  // nothing listens there
  auto opened = sql::Pool::open(settings);
  ASSERT_TRUE(opened.ok());
  std::unique_ptr<sql::Pool> down = std::move(opened.value());
  http::Router r2;
  r2.handle("/paramedicForm",
            [&](http::Request& q, http::ResponseWriter& w) { alerts::postParamedicForm(*down, q, w); });
  testing_support::TestServer s2([&](http::Request& q, http::ResponseWriter& w) { r2.serve(q, w); });
  CaptureStdout out;
  auto r = testing_support::parseResponse(testing_support::exchange(
      s2.port(),
      "POST /paramedicForm HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 5\r\nConnection: close\r\n\r\nage=1"));
  std::string lines = out.stop();
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.body.find("NOT stored"), std::string::npos);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
}

TEST_F(AlertsTest, ConcurrentSubmissionsAreEachStoredExactlyOnce) {
  constexpr int kConnections = 50;
  constexpr int kPerConnection = 4;
  std::atomic<int> redirected{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kConnections; ++c) {
    threads.emplace_back([&, c] {
      testing_support::RawClient client(server->port());
      for (int i = 0; i < kPerConnection; ++i) {
        std::string body = "age=" + std::to_string(c) + "&background=" + std::to_string(c * 100 + i);
        client.send("POST /paramedicForm HTTP/1.1\r\nHost: localhost:3333\r\nContent-Type: "
                    "application/x-www-form-urlencoded\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
        auto r = testing_support::parseResponse(client.readResponse(false, 10000));
        if (r.status == 302) ++redirected;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(redirected.load(), kConnections * kPerConnection);
  EXPECT_EQ(sqlOut("SELECT COUNT(*), COUNT(DISTINCT Id), COUNT(DISTINCT BackgroundInfo), "
                   "SUM(BackgroundInfo DIV 100 = Age) FROM Alert"),
            "200\t200\t200\t200\n");
}

TEST_F(AlertsTest, ABodyThatBreaksOffStoresNothing) {
  {
    // The crew's connection drops after part of the body.
    testing_support::RawClient client(server->port());
    client.send("POST /paramedicForm HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                "Content-Length: 100\r\n\r\nage=4");
    client.shutdownWrite();
    client.readAll(5000);
  }
  auto malformed = send(
      "POST /paramedicForm HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Transfer-Encoding: chunked\r\n\r\n5\r\nage=4\r\nzz\r\n");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(malformed.header("Location"), std::nullopt);
  // A whole one is still stored.
  EXPECT_EQ(postForm("age=5").status, 302);
  EXPECT_EQ(sqlOut("SELECT Age FROM Alert"), "5\n");
}
