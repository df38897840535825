// Receipts: an alert sent with a delivery key is stored once however often
// it is sent, the receipt and the row are stored together or not at all,
// and a receipt whose alert is gone never answers for one.

#include <mysql.h>

#include <atomic>
#include <map>
#include <regex>
#include <thread>
#include <vector>

#include "alerts_fixture.h"

using testing_support::CaptureStdout;

namespace {

constexpr const char* kFormPage = "http://localhost:3333/paramedic";
const std::string kKey1 = "Key1-aaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kKey2 = "Key2-bbbbbbbbbbbbbbbbbbbbbbbbbbb";

using Fields = std::vector<std::pair<std::string, std::string>>;

std::string urlencoded(const Fields& fields) {
  std::string body;
  for (const auto& [key, value] : fields) {
    if (!body.empty()) body += '&';
    body += key + "=";
    for (unsigned char c : value) {
      if (std::isalnum(c) || c == '-') {
        body += static_cast<char>(c);
      } else {
        static const char* hex = "0123456789ABCDEF";
        body += '%';
        body += hex[c >> 4];
        body += hex[c & 15];
      }
    }
  }
  return body;
}

std::string multipart(const Fields& fields) {
  std::string body;
  for (const auto& [key, value] : fields)
    body +=
        "--QmB\r\nContent-Disposition: form-data; name=\"" + key + "\"\r\n\r\n" + value + "\r\n";
  return body + "--QmB--\r\n";
}

// An alert of two values, and the delivery fields given (empty: left out).
Fields alertFields(const std::string& age, const std::string& key, const std::string& queuedAt = "",
                   const std::string& replacesKey = "") {
  Fields fields = {{"medical-or-trauma", "Trauma"}, {"age", age}};
  if (!key.empty()) fields.emplace_back("delivery-key", key);
  if (!queuedAt.empty()) fields.emplace_back("queued-at", queuedAt);
  if (!replacesKey.empty()) fields.emplace_back("replaces-key", replacesKey);
  return fields;
}

class ReceiptTest : public AlertsTest {
 public:
  testing_support::Response post(const Fields& fields, bool asMultipart = false) {
    return asMultipart ? postForm(multipart(fields), "POST", "multipart/form-data; boundary=QmB")
                       : postForm(urlencoded(fields));
  }
  std::string rows() { return sqlOut("SELECT Id, Age FROM Alert ORDER BY Id"); }
  std::string receipts() {
    return sqlOut(
        "SELECT AlertId, IFNULL(DeliveryKey, '-'), IFNULL(QueuedAt, '-'), IFNULL(ReplacesKey, "
        "'-') FROM AlertReceipt ORDER BY AlertId");
  }
};

// The answer a case must get: a redirect to the form page, or a page that
// says NOT stored with this reason.
void expectAnswer(const testing_support::Response& r, int status, const std::string& reason,
                  const std::string& name) {
  EXPECT_EQ(r.status, status) << name << "\n" << r.body;
  if (status == 302) {
    EXPECT_EQ(r.header("Location").value_or(""), kFormPage) << name;
    return;
  }
  EXPECT_FALSE(r.header("Location")) << name;
  EXPECT_NE(r.body.find("NOT stored"), std::string::npos) << name;
  EXPECT_NE(r.body.find("<p id=\"reason\">" + reason + "</p>"), std::string::npos) << name << "\n"
                                                                                   << r.body;
}

}  // namespace

// One database through the whole table: each case leaves the rows (their
// Age, in Id order) and receipts (the Age of the row each names, its key,
// queued-at and replaces-key) listed. A send that stores nothing may still
// have used up an Id.
TEST_F(ReceiptTest, DeliveryCases) {
  const std::string malformedKey =
      "The delivery-key field is malformed: it must be 16 to 64 letters, digits or hyphens.";
  const std::string malformedReplaces =
      "The replaces-key field is malformed: it must be 16 to 64 letters, digits or hyphens.";
  const std::string malformedQueued =
      "The queued-at field is malformed: it must be a time in milliseconds since 1970, digits "
      "only.";
  struct Case {
    const char* name;
    Fields fields;
    bool asMultipart;
    int status;
    std::string reason;  // for a page that is not a redirect
    std::string rows;
    std::string receipts;
  };
  const std::string r1 = "1\t-\t-\t-\n";
  const std::string r2 = r1 + "2\t" + kKey1 + "\t1766361723456\t-\n";
  const std::string r3 = r2 + "3\t" + kKey2 + "\t-\t" + kKey1 + "\n";
  const std::vector<Case> cases = {
      {"no key", alertFields("1", ""), false, 302, "", "1\n", r1},
      {"a new key with queued-at, multipart", alertFields("2", kKey1, "1766361723456"), true, 302,
       "", "1\n2\n", r2},
      {"the same key and values again, urlencoded", alertFields("2", kKey1, "1766361723456"), false,
       302, "", "1\n2\n", r2},
      {"the same key and values, another queued-at", alertFields("2", kKey1, "5"), true, 302, "",
       "1\n2\n", r2},
      {"the same key with other values", alertFields("3", kKey1, "1766361723456"), false, 409,
       "An earlier version of this alert is already stored as alert 2. The changes were NOT "
       "stored.",
       "1\n2\n", r2},
      {"an update under a new key", alertFields("3", kKey2, "", kKey1), true, 302, "", "1\n2\n3\n",
       r3},
      {"a key of 15 characters", alertFields("4", std::string(15, 'k')), false, 400, malformedKey,
       "1\n2\n3\n", r3},
      {"a key of 65 characters", alertFields("4", std::string(65, 'k')), true, 400, malformedKey,
       "1\n2\n3\n", r3},
      {"a key with an underscore", alertFields("4", "abcdefgh_ijklmnop"), false, 400, malformedKey,
       "1\n2\n3\n", r3},
      {"queued-at with a letter", alertFields("4", "", "17663617234x6"), false, 400,
       malformedQueued, "1\n2\n3\n", r3},
      {"queued-at negative", alertFields("4", "", "-1"), true, 400, malformedQueued, "1\n2\n3\n",
       r3},
      {"queued-at past the year 9999", alertFields("4", "", "253402300800000"), false, 400,
       malformedQueued, "1\n2\n3\n", r3},
      {"replaces-key malformed", alertFields("4", "", "", "short"), false, 400, malformedReplaces,
       "1\n2\n3\n", r3},
      {"a key that differs only in case is another delivery",
       alertFields("2", "kEY1-AAAAAAAAAAAAAAAAAAAAAAAAAAA"), false, 302, "", "1\n2\n3\n2\n",
       r3 + "2\tkEY1-AAAAAAAAAAAAAAAAAAAAAAAAAAA\t-\t-\n"},
      {"empty delivery fields count as absent",
       {{"age", "5"}, {"delivery-key", ""}, {"queued-at", ""}, {"replaces-key", ""}},
       true,
       302,
       "",
       "1\n2\n3\n2\n5\n",
       r3 + "2\tkEY1-AAAAAAAAAAAAAAAAAAAAAAAAAAA\t-\t-\n5\t-\t-\t-\n"},
  };
  for (const Case& c : cases) {
    CaptureStdout out;
    auto r = post(c.fields, c.asMultipart);
    std::string lines = out.stop();
    expectAnswer(r, c.status, c.reason, c.name);
    EXPECT_EQ(lines, "") << c.name;
    EXPECT_EQ(sqlOut("SELECT Age FROM Alert ORDER BY Id"), c.rows) << c.name;
    EXPECT_EQ(sqlOut("SELECT IFNULL(a.Age, 'gone'), IFNULL(DeliveryKey, '-'), IFNULL(QueuedAt, "
                     "'-'), IFNULL(ReplacesKey, '-') FROM AlertReceipt r LEFT JOIN Alert a ON "
                     "a.Id = r.AlertId ORDER BY r.AlertId"),
              c.receipts)
        << c.name;
  }
  // None of the delivery fields reaches Alert's columns.
  EXPECT_EQ(sqlOut("SELECT COUNT(*) FROM Alert WHERE CONCAT_WS('', MedicalOrTrauma, Age, Sex, "
                   "NhsNumber, HeartRate, RespiratoryRate, OxygenSaturation, Gcs, BloodPressure, "
                   "Eta, Interventions, BackgroundInfo) LIKE '%Key%'"),
            "0\n");
  // The digest is of the twelve values as stored, each as its byte length, a
  // colon and its bytes; the stored time is the database's own.
  std::string columns;
  for (const alerts::AlertColumn& column : alerts::kAlertColumns)
    columns += std::string(columns.empty() ? "" : ", ") + "LENGTH(a." + std::string(column.column) +
               "), ':', a." + std::string(column.column);
  EXPECT_EQ(sqlOut("SELECT COUNT(*), SUM(CAST(r.Digest AS BINARY) = CAST(SHA2(CONCAT(" + columns +
                   "), 256) AS BINARY)), SUM(r.StoredAt <= UTC_TIMESTAMP(3) AND r.StoredAt > "
                   "UTC_TIMESTAMP(3) - INTERVAL 10 MINUTE) FROM AlertReceipt r JOIN Alert a ON "
                   "a.Id = r.AlertId"),
            "5\t5\t5\n");
}

// Twenty requests with one key at once, half of them with other values:
// one row, and every answer true to it.
TEST_F(ReceiptTest, ConcurrentSendsOfOneKeyLeaveOneRowAndTrueAnswers) {
  constexpr int kSenders = 20;
  std::vector<int> status(kSenders);
  std::vector<std::string> age(kSenders);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kSenders; ++i) {
    age[i] = i % 2 == 0 ? "40" : "41";
    threads.emplace_back([&, i] {
      std::string body = urlencoded(alertFields(age[i], kKey1));
      testing_support::RawClient client(server->port());
      ++ready;
      while (ready < kSenders) std::this_thread::yield();
      client.send(
          "POST /paramedicForm HTTP/1.1\r\nHost: localhost:3333\r\nContent-Type: "
          "application/x-www-form-urlencoded\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
      status[i] = testing_support::parseResponse(client.readResponse(false, 30000)).status;
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(sqlOut("SELECT COUNT(*) FROM Alert"), "1\n");
  ASSERT_EQ(sqlOut("SELECT COUNT(*) FROM AlertReceipt"), "1\n");
  const std::string stored = sqlOut("SELECT Age FROM Alert");
  for (int i = 0; i < kSenders; ++i) {
    // A send whose values are stored is told so; the other values are told
    // they were not. A certification or deadlock refusal may say NOT stored
    // for either, and is true too: its own values are not stored.
    if (age[i] + "\n" == stored)
      EXPECT_TRUE(status[i] == 302 || status[i] == 500) << i << ": " << status[i];
    else
      EXPECT_TRUE(status[i] == 409 || status[i] == 500) << i << ": " << status[i];
  }
  EXPECT_EQ(sqlOut("SELECT COUNT(*) FROM AlertReceipt r JOIN Alert a ON a.Id = r.AlertId WHERE "
                   "r.DeliveryKey = '" +
                   kKey1 + "'"),
            "1\n");
}

// The receipt is written in the alert's transaction: a receipt the database
// refuses leaves no alert row either.
TEST_F(ReceiptTest, AReceiptThatCannotBeStoredLeavesNoAlertRow) {
  sqlOut(
      "CREATE TRIGGER refuse_receipt BEFORE INSERT ON AlertReceipt FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'receipt refused by test trigger'");
  for (const std::string& key : {std::string(), kKey1}) {
    CaptureStdout out;
    auto r = post(alertFields("7", key));
    std::string lines = out.stop();
    expectAnswer(r, 500, "The database reported an error.", key.empty() ? "no key" : "key");
    EXPECT_EQ(lines, "receipt refused by test trigger\n");
  }
  EXPECT_EQ(sqlOut("SELECT COUNT(*) FROM Alert"), "0\n");
  sqlOut("DROP TRIGGER refuse_receipt");
  EXPECT_EQ(post(alertFields("7", kKey1)).status, 302);
  EXPECT_EQ(sqlOut("SELECT COUNT(*), Age FROM Alert"), "1\t7\n");
}

namespace {

// A connection of the test's own, outside the service's pool, that can hold
// a lock while the service waits for it.
class Locker {
 public:
  explicit Locker(const sql::Settings& s) : mysql_(mysql_init(nullptr)) {
    ok_ = mysql_real_connect(mysql_, s.host.c_str(), s.user.c_str(), s.password.c_str(),
                             s.database.c_str(), s.port, nullptr, 0) != nullptr;
  }
  ~Locker() { mysql_close(mysql_); }
  // Runs a statement and reads away any rows it gives.
  bool run(const std::string& statement) {
    if (!ok_ || mysql_real_query(mysql_, statement.data(), statement.size()) != 0) return false;
    mysql_free_result(mysql_store_result(mysql_));
    return mysql_errno(mysql_) == 0;
  }

 private:
  MYSQL* mysql_;
  bool ok_ = false;
};

}  // namespace

// The service's connection is killed while its insert waits for a lock
// (another transaction's lock on the end of the empty table, which a read
// passes). With a key the outcome is looked up on a new connection and the
// alert stored once; without one it is answered NOT stored and nothing is.
TEST_F(ReceiptTest, AConnectionKilledDuringTheInsertEndsWithOneRowAndATrueAnswer) {
  struct Case {
    std::string key;
    int status;
    std::string rows;
  };
  const std::vector<Case> cases = {{kKey1, 302, "1\n"}, {"", 500, "0\n"}};
  for (const Case& c : cases) {
    sqlOut("DELETE FROM Alert");
    sqlOut("DELETE FROM AlertReceipt");
    Locker locker(testing_support::testDatabaseSettings(dbName));
    ASSERT_TRUE(locker.run("START TRANSACTION"));
    ASSERT_TRUE(locker.run("SELECT * FROM Alert FOR UPDATE"));
    testing_support::Response answer;
    CaptureStdout out;
    std::thread sender([&] { answer = post(alertFields("8", c.key)); });
    // The service's insert, waiting for the lock.
    std::string id;
    for (int i = 0; i < 2000 && id.empty(); ++i) {
      id = sqlOut("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" + dbName +
                  "' AND INFO LIKE 'INSERT INTO Alert%'");
      if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!id.empty()) sqlOut("KILL CONNECTION " + id);
    // The resend with a key waits for the lock again, and goes on once it
    // is released.
    EXPECT_TRUE(locker.run("ROLLBACK"));
    sender.join();
    std::string lines = out.stop();
    ASSERT_FALSE(id.empty()) << "the insert was never seen waiting";
    EXPECT_EQ(answer.status, c.status) << c.key << "\n" << lines;
    EXPECT_EQ(sqlOut("SELECT COUNT(*) FROM Alert"), c.rows) << c.key;
    EXPECT_EQ(sqlOut("SELECT COUNT(*) FROM AlertReceipt"), c.rows) << c.key;
  }
}
// The Alert table emptied by an operator, Ids given again, one row put back
// by hand: stale receipts neither block a new alert nor answer for one.
TEST_F(ReceiptTest, StaleReceiptsNeverBlockOrAnswerForAnAlert) {
  ASSERT_EQ(post(alertFields("1", kKey1)).status, 302);
  ASSERT_EQ(post(alertFields("2", kKey2)).status, 302);
  sqlOut("TRUNCATE Alert");
  struct Case {
    const char* name;
    Fields fields;
    std::string rows;
    std::string receipts;
  };
  const std::vector<Case> cases = {
      // Id 1 again: the receipt left on it (key 1) is replaced by this one's.
      {"a new alert takes an Id a stale receipt holds", alertFields("2", ""), "1\t2\n",
       "1\t-\t-\t-\n2\t" + kKey2 + "\t-\t-\n"},
      // Key 1's receipt is gone with it, so key 1 is stored again (Id 2,
      // whose stale receipt of key 2 goes).
      {"a key whose alert was emptied is stored again", alertFields("1", kKey1), "1\t2\n2\t1\n",
       "1\t-\t-\t-\n2\t" + kKey1 + "\t-\t-\n"},
  };
  for (const Case& c : cases) {
    auto r = post(c.fields);
    expectAnswer(r, 302, "", c.name);
    EXPECT_EQ(rows(), c.rows) << c.name;
    EXPECT_EQ(receipts(), c.receipts) << c.name;
  }
  // A row restored by hand under Id 2 with other values: key 1's receipt
  // names Id 2 but no longer answers for it, so key 1 is stored anew.
  sqlOut("DELETE FROM Alert WHERE Id = 2");
  sqlOut(
      "INSERT INTO Alert (Id, MedicalOrTrauma, Age, Sex, NhsNumber, HeartRate, "
      "RespiratoryRate, OxygenSaturation, Gcs, BloodPressure, Eta, Interventions, "
      "BackgroundInfo) VALUES (2, 'Trauma', '99', '', '', '', '', '', '', '', '', '', '')");
  expectAnswer(post(alertFields("1", kKey1)), 302, "", "restored row");
  EXPECT_EQ(rows(), "1\t2\n2\t99\n3\t1\n");
  EXPECT_EQ(receipts(), "1\t-\t-\t-\n3\t" + kKey1 + "\t-\t-\n");
  // Other values under key 1 now meet its live receipt.
  expectAnswer(post(alertFields("5", kKey1)), 409,
               "An earlier version of this alert is already stored as alert 3. The changes were "
               "NOT stored.",
               "other values after the restore");
}

namespace {

// The card of one alert on the board, or "" when it is not there.
std::string card(const std::string& page, int id) {
  const std::string start = "<article class=\"alert";
  for (std::size_t at = page.find(start); at != std::string::npos; at = page.find(start, at + 1)) {
    std::size_t end = page.find("</article>", at);
    std::string one = page.substr(at, end - at);
    if (one.find("data-id=\"" + std::to_string(id) + "\"") != std::string::npos) return one;
  }
  return "";
}

}  // namespace

// Each card carries what its live receipt tells: the times, and which alert
// it updates or is updated by. A stale receipt and an alert without one
// show no times.
TEST_F(ReceiptTest, TheBoardShowsWhatLiveReceiptsTell) {
  ASSERT_EQ(post(alertFields("1", kKey1, "1766361723456")).status, 302);
  ASSERT_EQ(post(alertFields("2", kKey2, "", kKey1)).status, 302);
  ASSERT_EQ(post(alertFields("3", "")).status, 302);
  sqlOut(
      "INSERT INTO Alert (MedicalOrTrauma, Age, Sex, NhsNumber, HeartRate, RespiratoryRate, "
      "OxygenSaturation, Gcs, BloodPressure, Eta, Interventions, BackgroundInfo) VALUES "
      "('', 'by hand', '', '', '', '', '', '', '', '', '', '')");
  // A receipt made for other values than row 4 holds, as after a restore.
  sqlOut(
      "INSERT INTO AlertReceipt VALUES (4, NULL, REPEAT('0', 64), 1766361723456, "
      "UTC_TIMESTAMP(3), '" +
      kKey2 + "')");
  auto storedIso = [&](int id) {
    std::string iso = sqlOut(
        "SELECT CONCAT(DATE_FORMAT(StoredAt, '%Y-%m-%dT%H:%i:%s.'), LPAD(FLOOR(MICROSECOND("
        "StoredAt) / 1000), 3, '0'), 'Z') FROM AlertReceipt WHERE AlertId = " +
        std::to_string(id));
    return iso.substr(0, iso.size() - 1);
  };
  auto stored = [&](int id) {
    std::string iso = storedIso(id);
    return "<time class=\"stored\" datetime=\"" + iso + "\">stored " + iso.substr(11, 5) +
           " UTC</time>";
  };
  CaptureStdout out;
  auto r = send("GET /er HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string lines = out.stop();
  EXPECT_EQ(lines, "");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("data-receipts=\"read\""), std::string::npos);
  EXPECT_EQ(r.body.find("Times are missing"), std::string::npos);
  const std::string one = card(r.body, 1);
  EXPECT_NE(one.find("<p class=\"times\"><time class=\"queued\" "
                     "datetime=\"2025-12-22T00:02:03.456Z\">sent 00:02 UTC</time> " +
                     stored(1) + "</p>"),
            std::string::npos)
      << one;
  EXPECT_NE(one.find("<span class=\"updated-by\" data-alert=\"2\">updated by alert 2</span>"),
            std::string::npos)
      << one;
  EXPECT_EQ(one.find("update of"), std::string::npos) << one;
  const std::string two = card(r.body, 2);
  EXPECT_NE(two.find("<p class=\"times\">" + stored(2) + "</p>"), std::string::npos) << two;
  EXPECT_NE(two.find("<span class=\"update-of\" data-alert=\"1\">update of alert 1</span>"),
            std::string::npos)
      << two;
  EXPECT_EQ(two.find("updated by"), std::string::npos) << two;
  const std::string three = card(r.body, 3);
  EXPECT_NE(three.find("<p class=\"times\">" + stored(3) + "</p>"), std::string::npos) << three;
  EXPECT_EQ(three.find("update"), std::string::npos) << three;
  const std::string four = card(r.body, 4);
  ASSERT_NE(four, "");
  EXPECT_EQ(four.find("<time"), std::string::npos) << four;
  EXPECT_EQ(four.find("update"), std::string::npos) << four;
}

// Receipts that cannot be read take nothing from the board but the times,
// and it says so.
TEST_F(ReceiptTest, TheBoardWithoutReceiptsShowsEveryAlertAndSaysTimesAreMissing) {
  for (const std::string& loss : {std::string("RENAME TABLE AlertReceipt TO AlertReceiptAway"),
                                  std::string("DROP TABLE AlertReceipt")}) {
    sqlOut("DELETE FROM Alert");
    ASSERT_EQ(post(alertFields("1", kKey1)).status, 302);
    ASSERT_EQ(post(alertFields("2", "")).status, 302);
    const std::string ids = sqlOut("SELECT GROUP_CONCAT(Id ORDER BY Id DESC) FROM Alert");
    sqlOut(loss);
    CaptureStdout out;
    auto r = send("GET /er HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string lines = out.stop();
    EXPECT_EQ(r.status, 200) << loss;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    EXPECT_NE(lines.find("AlertReceipt"), std::string::npos) << lines;
    EXPECT_NE(r.body.find("<strong>Times are missing.</strong>"), std::string::npos) << loss;
    EXPECT_NE(r.body.find("data-board=\"complete\" data-receipts=\"unavailable\""),
              std::string::npos);
    EXPECT_EQ(r.body.find("<time"), std::string::npos) << loss;
    std::string shown;
    std::regex article("<article class=\"alert[^\"]*\" data-id=\"(\\d+)\"");
    for (std::sregex_iterator it(r.body.begin(), r.body.end(), article), end; it != end; ++it)
      shown += (shown.empty() ? "" : ",") + (*it)[1].str();
    EXPECT_EQ(shown + "\n", ids) << loss;
    // The next start-up creates the table again.
    alerts::setupReceiptTable(*pool);
  }
}

// An account that may not create tables: the receipts' table is not made,
// one line says why, and alerts are then refused whole rather than stored
// without their receipt.
TEST_F(ReceiptTest, WithoutTheReceiptTableAlertsAreRefusedWhole) {
  sqlOut("DROP TABLE AlertReceipt");
  const std::string user = "u" + dbName.substr(dbName.size() > 24 ? dbName.size() - 24 : 0);
  testing_support::runSql("", "CREATE USER '" + user + "'@'%' IDENTIFIED BY 'pw-" + user +
                                  "'; GRANT SELECT, INSERT, DELETE ON `" + dbName + "`.* TO '" +
                                  user + "'@'%'");
  sql::Settings settings = testing_support::testDatabaseSettings(dbName);
  settings.user = user;
  settings.password = "pw-" + user;
  auto opened = sql::Pool::open(settings);
  ASSERT_TRUE(opened.ok());
  CaptureStdout out;
  alerts::setupReceiptTable(*opened.value());
  std::string lines = out.stop();
  testing_support::runSql("", "DROP USER '" + user + "'@'%'");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  EXPECT_NE(lines.find("CREATE command denied"), std::string::npos) << lines;

  for (const std::string& key : {std::string(), kKey1}) {
    CaptureStdout posting;
    auto r = post(alertFields("9", key));
    std::string printed = posting.stop();
    expectAnswer(r, 500, "The database reported an error.", key);
    EXPECT_NE(printed.find("AlertReceipt"), std::string::npos) << printed;
  }
  EXPECT_EQ(sqlOut("SELECT COUNT(*) FROM Alert"), "0\n");
}

// Receipts find their alerts by Id whatever order the rows came in, and a
// row whose values are not the receipt's gets none of its marks.
TEST(AlertListReceipts, AttachByIdInAnyOrderAndOnlyToTheirValues) {
  for (const std::vector<std::int64_t>& order :
       {std::vector<std::int64_t>{1, 2, 3}, std::vector<std::int64_t>{3, 1, 2}}) {
    alerts::AlertList list;
    std::array<std::string_view, alerts::kTextFieldCount> texts{};
    std::vector<std::string> ages;
    for (std::int64_t id : order) ages.push_back("age " + std::to_string(id));
    for (std::size_t i = 0; i < order.size(); ++i) {
      texts[1] = ages[i];
      list.append(order[i], texts);
    }
    list.reverse();
    auto digestOf = [&](const std::string& age) {
      std::array<std::string_view, alerts::kTextFieldCount> values{};
      values[1] = age;
      return std::string(alerts::digestText(alerts::valuesDigest(values)).substr(0, 16));
    };
    const std::string d1 = digestOf("age 1"), d2 = digestOf("age 2"), other = digestOf("age 9");
    list.attachReceipt({"2", d2, "1766361723456", "2025-12-22 00:09:00.001", "1"});
    list.attachReceipt({"1", d1, std::nullopt, "2025-12-22 00:08:00.000", std::nullopt});
    list.attachReceipt({"3", other, "1766361723456", "2025-12-22 00:10:00.000", "2"});
    list.markUpdates();
    std::map<std::int64_t, const alerts::AlertList::Marks*> marks;
    for (std::size_t i = 0; i < list.size(); ++i) marks[list.alert(i).Id] = list.marks(i);
    ASSERT_NE(marks[1], nullptr);
    ASSERT_NE(marks[2], nullptr);
    EXPECT_EQ(marks[3], nullptr) << "a receipt made for other values";
    EXPECT_EQ(std::string(marks[2]->queued, alerts::kIsoTimeLength), "2025-12-22T00:02:03.456Z");
    EXPECT_EQ(std::string(marks[2]->stored, alerts::kIsoTimeLength), "2025-12-22T00:09:00.001Z");
    EXPECT_EQ(marks[1]->queued, nullptr);
    EXPECT_EQ(marks[2]->updateOf, 1);
    EXPECT_EQ(marks[1]->updatedBy, 2);
    EXPECT_EQ(marks[1]->updateOf, alerts::AlertList::kNoAlert);
    EXPECT_EQ(marks[2]->updatedBy, alerts::AlertList::kNoAlert);
  }
}
