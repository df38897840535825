/*
 * Seeds the Alert table through posted forms or plain SQL, fetches the board at /er over a real
 * socket, and checks the HTML together with what the service prints to stdout. Some tests skip the
 * page and read the table straight into an AlertList with readAlerts. Where the database has to be
 * unreachable or fail partway, a test opens its own pool and serves the board from it through
 * boardFrom; CuttingRelay stands between such a pool and the real server. Output is captured only
 * around the request or call under test, after the seeding, so that the count of printed lines
 * belongs to that step alone.
 */
#include <poll.h>

#include <atomic>
#include <regex>
#include <string>
#include <vector>

#include "alerts_fixture.h"
#include "sql/sql_fixture.h"

using testing_support::CaptureStdout;

namespace {

constexpr const char* kGetBoard = "GET /er HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

std::string boardBody(AlertsTest& t) { return t.send(kGetBoard).body; }

// The board served from a pool of the test's choosing.
testing_support::Response boardFrom(sql::Pool& pool) {
  // The handler holds the pool by reference, so the pool must outlive this call; the server itself
  // is gone once the answer has been parsed.
  testing_support::TestServer server(
      [&pool](http::Request& q, http::ResponseWriter& r) { alerts::getERView(pool, q, r); });
  return testing_support::parseResponse(testing_support::exchange(server.port(), kGetBoard, 10000));
}

std::size_t count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  // Each search restarts one character after the last hit, so overlapping matches count too: "aa"
  // is found twice in "aaa".
  for (std::size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1))
    ++n;
  return n;
}

// A loopback relay in front of the database that passes the first
// connection's first `budget` bytes from the server and then closes it, as
// a network failing in the middle of a result would. Later connections are
// carried whole.
class CuttingRelay {
 public:
  CuttingRelay(std::uint16_t upstream, std::size_t budget) : upstream_(upstream), budget_(budget) {
    listener_ = sqltest::listenOnLoopback(port_);
    // The thread starts last, when the listener is open and every member it reads has its value.
    thread_ = std::thread([this] { serve(); });
  }
  ~CuttingRelay() {
    // The serving thread polls for at most 20 ms at a time, so it soon sees the flag. The listener
    // is closed only after the join, because the thread polls and accepts on it until then.
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  bool cut() const { return cut_; }

 private:
  void serve() {
    bool first = true;
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(upstream_);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // The budget goes to the first accepted connection even if the connect upstream fails; later
      // ones get SIZE_MAX, which no count of bytes exceeds.
      if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        pump(client, server, first ? budget_ : SIZE_MAX);
      first = false;
      ::close(client);
      ::close(server);
    }
  }

  // One connection at a time is enough: the board holds one while it reads.
  void pump(int client, int server, std::size_t budget) {
    char buffer[16384];
    std::size_t passed = 0;
    while (!stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        // A hang-up or error is let through to recv as well, which then returns 0 or less and ends
        // the relay for both sides.
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        std::size_t length = static_cast<std::size_t>(n);
        // Index 1 is the database side, so only bytes from the server count; what the client sends
        // is never limited. With a budget of 65536, 60000 bytes passed and 16384 just read, the
        // client still gets 5536 and the rest is dropped. Reaching the budget exactly is not yet a
        // cut: the next byte makes it one.
        if (i == 1 && passed + length > budget) {
          ::send(client, buffer, budget - passed, MSG_NOSIGNAL);
          // Set only when bytes were really held back, so a connection that ended by itself
          // earlier leaves it false.
          cut_ = true;
          return;
        }
        if (i == 1) passed += length;
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
        // would end the whole test process.
        if (::send(p[1 - i].fd, buffer, length, MSG_NOSIGNAL) != n) return;
      }
    }
  }

  std::uint16_t upstream_;
  std::size_t budget_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  // Both flags are shared between the test's thread and the relay's, hence atomic.
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_{false};
  std::thread thread_;
};

}  // namespace

using BoardTest = AlertsTest;

TEST_F(BoardTest, EmptyTableSaysNoAlerts) {
  CaptureStdout out;
  auto r = send("GET /er HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string lines = out.stop();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type").value_or(""), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("No alerts have been received"), std::string::npos);
  // An empty table is a normal state, so reading it must print nothing.
  EXPECT_EQ(lines, "");
}

TEST_F(BoardTest, NewestFirstAndAnyMethodAlike) {
  for (const char* eta : {"AAA", "BBB", "CCC"})
    ASSERT_EQ(postForm(std::string("eta=") + eta).status, 302);
  // DELETE stands for any other method: it gets the board like a GET and removes nothing, as the
  // three rows read below show.
  auto r = send("DELETE /er HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  size_t a = r.body.find("AAA"), b = r.body.find("BBB"), c = r.body.find("CCC");
  // Checking one position is enough. A text not found gives npos, the largest value, so c < b < a
  // with a found means that all three were found.
  ASSERT_NE(a, std::string::npos);
  EXPECT_LT(c, b);
  EXPECT_LT(b, a);
  EXPECT_EQ(r.body.find("No alerts have been received"), std::string::npos);

  alerts::AlertList list;
  alerts::readAlerts(*pool, list);
  ASSERT_EQ(list.size(), 3u);
  // The list itself is newest first, not just the page: index 0 holds the last alert posted and
  // the highest Id.
  EXPECT_EQ(list.alert(0).Eta, "CCC");
  EXPECT_EQ(list.alert(2).Eta, "AAA");
  EXPECT_GT(list.alert(0).Id, list.alert(2).Id);
}

TEST_F(BoardTest, ValuesAreShownAsTextNeverAsMarkup) {
  // The length is given because a constructor taking only the pointer would stop at the NUL and
  // leave "a".
  std::string nul("a\0b", 3);
  sqlOut(
      "INSERT INTO Alert (MedicalOrTrauma, Age, Sex, NhsNumber, HeartRate, RespiratoryRate, "
      "OxygenSaturation, "
      "Gcs, BloodPressure, Eta, Interventions, BackgroundInfo) VALUES "
      "('<script>alert(1)</script>', "
      "'\"q\"', '1+1', 'A&B', 'it''s', '<img src=x onerror=alert(2)>', CONCAT('a', CHAR(0), 'b'), "
      "'>', "
      "'120/80', 'x', 'y', 'z')");
  std::string body = boardBody(*this);
  // The NUL is expected as U+FFFD, the bytes EF BF BD. That literal is split before the b, which
  // would otherwise be read as one more hex digit of the escape.
  for (const char* shown : {"&lt;script&gt;alert(1)&lt;/script&gt;", "&#34;q&#34;", "1&#43;1",
                            "A&amp;B", "it&#39;s", "&lt;img src=x onerror=alert(2)&gt;",
                            "a\xEF\xBF\xBD"
                            "b",
                            "&gt;"})
    EXPECT_NE(body.find(shown), std::string::npos) << shown;
  // Finding the escaped form does not rule out a second, raw copy elsewhere on the page, so the
  // raw forms are searched for as well.
  EXPECT_EQ(body.find("<script>alert"), std::string::npos);
  EXPECT_EQ(body.find("<img src=x"), std::string::npos);
  EXPECT_EQ(body.find(nul), std::string::npos);
}

TEST_F(BoardTest, UnreadableRowsPrintOneLineEachAndNeverShowANeighboursValues) {
  // Ids are given by hand to fix the order and to place one that is out of range. Row 1 is good,
  // row 2 has a NULL Sex, and row 3 has an Id of 2^64 - 1, which a signed 64-bit Id cannot hold.
  const std::string columns =
      "INSERT INTO Alert (Id, MedicalOrTrauma, Age, Sex, NhsNumber, HeartRate, RespiratoryRate, "
      "OxygenSaturation, "
      "Gcs, BloodPressure, Eta, Interventions, BackgroundInfo) VALUES ";
  sqlOut(columns +
         "(1, 'm', '11', 'PatientOneSex', 'n', 'h', 'r', 'o', 'g', 'b', 'eta-one', 'i', 'bg-one')");
  sqlOut(columns + "(2, 'm', '22', NULL, 'n', 'h', 'r', 'o', 'g', 'b', 'eta-two', 'i', 'bg-two')");
  sqlOut(columns +
         "(18446744073709551615, 'm', '33', 'ThreeSex', 'n', 'h', 'r', 'o', 'g', 'b', 'eta-three', "
         "'i', "
         "'bg-three')");
  CaptureStdout out;
  alerts::AlertList list;
  alerts::readAlerts(*pool, list);
  std::string lines = out.stop();
  // Two faulty rows make two lines: one names the column that was NULL, the other the Id that did
  // not fit.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
  EXPECT_NE(lines.find("Sex"), std::string::npos) << lines;
  EXPECT_NE(lines.find("18446744073709551615"), std::string::npos) << lines;
  ASSERT_EQ(list.size(), 3u);
  // Newest first: the huge Id, then the NULL row, then the good one.
  EXPECT_EQ(list.alert(0).Id, 0);
  // An unreadable Id becomes 0 but costs the row nothing else.
  EXPECT_EQ(list.alert(0).Sex, "ThreeSex");
  EXPECT_EQ(list.alert(0).Eta, "eta-three");
  // The fields on both sides of the NULL keep their own values, so the gap neither shifts the row
  // nor drops it.
  EXPECT_EQ(list.alert(1).Age, "22");
  EXPECT_EQ(list.alert(1).Sex, "");  // not the neighbour's "PatientOneSex"
  EXPECT_EQ(list.alert(1).BackgroundInfo, "bg-two");
  EXPECT_EQ(list.alert(2).Sex, "PatientOneSex");
}

TEST_F(BoardTest, AForeignTableIsReadByPosition) {
  sqlOut("DROP TABLE Alert");
  // Twelve text columns follow the Id, under names the service does not know, and a thirteenth
  // comes after them.
  sqlOut(
      "CREATE TABLE Alert (Id BIGINT PRIMARY KEY, A TEXT, B TEXT, C TEXT, D TEXT, E TEXT, F TEXT, "
      "G TEXT, "
      "H TEXT, I TEXT, J TEXT, K TEXT, L TEXT, Extra TEXT)");
  sqlOut("INSERT INTO Alert VALUES (7, 'a','b','c','d','e','f','g','h','i','j','k','l','extra')");
  alerts::AlertList list;
  alerts::readAlerts(*pool, list);
  ASSERT_EQ(list.size(), 1u);
  alerts::Alert a = list.alert(0);
  EXPECT_EQ(a.Id, 7);
  // The first text column lands in the first field and the twelfth in the last; the extra one is
  // ignored and displaces nothing.
  EXPECT_EQ(a.MedicalOrTrauma, "a");
  EXPECT_EQ(a.BackgroundInfo, "l");
}

// A board that could not read the table must not look like one to which
// nothing was sent.
TEST_F(BoardTest, QueryFailureSaysTheAlertsCannotBeReadAndPrintsOneLine) {
  // The connection still works here; it is the query that the server refuses, unlike the next
  // test, where no connection can be made.
  sqlOut("DROP TABLE Alert");
  CaptureStdout out;
  std::string body = boardBody(*this);
  std::string lines = out.stop();
  EXPECT_NE(body.find("The alerts cannot be read at the moment."), std::string::npos) << body;
  EXPECT_NE(body.find("This board is NOT showing what has been sent"), std::string::npos);
  EXPECT_NE(body.find("data-board=\"unavailable\""), std::string::npos);
  EXPECT_EQ(body.find("No alerts have been received"), std::string::npos);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  EXPECT_NE(lines.find("doesn't exist"), std::string::npos) << lines;
}

TEST_F(BoardTest, DatabaseDownSaysTheAlertsCannotBeReadAndPrintsOneLine) {
  sql::Settings settings = testing_support::testDatabaseSettings(dbName);
  settings.port = sqltest::unusedPort();
  auto opened = sql::Pool::open(settings);
  // Opening the pool must succeed although nothing listens on the port: the failure shows only
  // when the board asks for its rows.
  ASSERT_TRUE(opened.ok());
  CaptureStdout out;
  testing_support::Response r = boardFrom(*opened.value());
  std::string lines = out.stop();
  // Even with the database down the answer is a 200; the page's own text and its data-board mark
  // carry the bad news.
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("The alerts cannot be read at the moment."), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("data-board=\"unavailable\""), std::string::npos);
  EXPECT_EQ(r.body.find("No alerts have been received"), std::string::npos);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  EXPECT_NE(lines.find("Can't connect"), std::string::npos) << lines;
}

TEST_F(BoardTest, AWholeReadIsMarkedComplete) {
  ASSERT_EQ(postForm("eta=one").status, 302);
  std::string body = boardBody(*this);
  EXPECT_NE(body.find("data-board=\"complete\""), std::string::npos);
  EXPECT_EQ(body.find("INCOMPLETE"), std::string::npos);
  EXPECT_EQ(body.find("cannot be read"), std::string::npos);
}

// The connection breaks while the rows stream. The list is reversed, so what
// is lost is the newest alerts: the page must say so at the top and name the
// newest one it has.
TEST_F(BoardTest, AFetchFailurePartWayShowsTheRowsReadAndSaysTheBoardIsIncomplete) {
  // Each row holds 127 bytes of text, so 3000 rows come to about 381,000 bytes, well past the
  // relay's 65,536.
  constexpr int kRows = 3000;
  sqlOut(
      "INSERT INTO Alert (MedicalOrTrauma, Age, Sex, NhsNumber, HeartRate, RespiratoryRate, "
      "OxygenSaturation, Gcs, BloodPressure, Eta, Interventions, BackgroundInfo) "
      "SELECT 'Medical', '50', 'Female', '943 476 5919', '80', '16', '97', '15', '120/80', "
      "'10 min', REPEAT('i', 40), REPEAT('b', 40) FROM seq_1_to_" +
      std::to_string(kRows));
  ASSERT_EQ(sqlOut("SELECT COUNT(*) FROM Alert"), std::to_string(kRows) + "\n");
  // Far more than the greeting and the column definitions, far less than the rows.
  CuttingRelay relay(testing_support::testDatabaseSettings().port, 64 * 1024);
  // Only this pool goes through the relay. The seeding and the count above used sqlOut and so
  // spent none of the budget.
  sql::Settings settings = testing_support::testDatabaseSettings(dbName);
  settings.port = relay.port();
  auto opened = sql::Pool::open(settings);
  ASSERT_TRUE(opened.ok());

  CaptureStdout out;
  testing_support::Response r = boardFrom(*opened.value());
  std::string lines = out.stop();
  // Without a real cut the checks below could pass or fail for some other reason, so the test
  // stops here.
  ASSERT_TRUE(relay.cut());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  EXPECT_NE(lines.find("Lost connection"), std::string::npos) << lines;

  const std::string& body = r.body;
  // The needle leaves the class attribute open, so cards with further classes after "alert" are
  // counted too.
  std::size_t cards = count(body, "<article class=\"alert");
  EXPECT_GT(cards, 0u);
  EXPECT_LT(cards, static_cast<std::size_t>(kRows));
  EXPECT_NE(body.find("data-board=\"incomplete\""), std::string::npos);
  // The first card is the newest read; the notice names it and stands above every card.
  std::smatch first;
  ASSERT_TRUE(std::regex_search(body, first, std::regex("<article[^>]* data-id=\"([0-9]+)\"")));
  // Ids run from 1 in the order the rows arrive. If 400 rows got through, there are 400 cards and
  // the top one is alert 400; a lost or doubled row in between would break the equality.
  EXPECT_EQ(first[1], std::to_string(cards))
      << "rows arrive in insertion order, so 1 to N were read";
  std::size_t notice = body.find("This board is INCOMPLETE.");
  ASSERT_NE(notice, std::string::npos);
  EXPECT_LT(notice, body.find("<article"));
  EXPECT_NE(body.find("The newest alert it could read is alert " + std::string(first[1]) + "."),
            std::string::npos);
  // The oldest alert is still there, so the loss is at the newest end only.
  EXPECT_NE(body.find("data-id=\"1\""), std::string::npos);
}

TEST_F(BoardTest, ExistingTableIsLeftUntouchedBySetup) {
  ASSERT_EQ(postForm("eta=kept").status, 302);
  CaptureStdout out;
  // The table already exists, since the post above was stored in it. Running the setup again must
  // print nothing and keep the row.
  alerts::setupDatabaseTable(*pool);
  EXPECT_EQ(out.stop(), "");
  EXPECT_EQ(sqlOut("SELECT Eta FROM Alert"), "kept\n");
}

// Each value stands, escaped, as the whole text of its own element, under
// its label and in the card's order; a field not given says so instead.
TEST_F(BoardTest, EachValueIsTheEscapedTextOfItsOwnElementUnderItsLabel) {
  std::string values;
  // The loop starts at 1 because the INSERT gives no Id; from there the names must run in the
  // INSERT's column order. In SQL a doubled quote is one quote, so the Age column holds <Age>&"'
  // and each value names its own field.
  for (std::size_t i = 1; i < alerts::kFieldNames.size(); ++i)
    values += std::string(values.empty() ? "" : ", ") + "'<" + std::string(alerts::kFieldNames[i]) +
              ">&\"'''";
  sqlOut(
      "INSERT INTO Alert (MedicalOrTrauma, Age, Sex, NhsNumber, HeartRate, RespiratoryRate, "
      "OxygenSaturation, Gcs, BloodPressure, Eta, Interventions, BackgroundInfo) VALUES (" +
      values + "), ('', '', '', '', '', '', '', '', '', '', '', '')");
  const std::string body = boardBody(*this);
  // The inner search finds the first card and the outer one starts just past it. With no card at
  // all, npos + 1 wraps to 0 and the outer search finds nothing either, so the assert below covers
  // that case too.
  const std::size_t second = body.find("<article", body.find("<article") + 1);
  ASSERT_NE(second, std::string::npos) << body;
  // Newest first: the empty row, then the full one.
  const std::string empty = body.substr(body.find("<article"), second - body.find("<article"));
  const std::string full = body.substr(second, body.find("</article>", second) - second);

  auto shown = [](const char* field) {
    return "&lt;" + std::string(field) + "&gt;&amp;&#34;&#39;";
  };
  // Where each value stands, in the card's order.
  const std::vector<std::string> places = {
      "<span class=\"kind\">" + shown("MedicalOrTrauma") + "</span>",
      "<span class=\"eta\"><b>ETA</b> <bdi>" + shown("Eta") + "</bdi></span>",
      "<dt>Age<dd>" + shown("Age") + "</div>",
      "<dt>Sex<dd>" + shown("Sex") + "</div>",
      "<dt>NHS number<dd>" + shown("NhsNumber") + "</div>",
      "<dt>HR<dd>" + shown("HeartRate") + "</div>",
      "<dt>RR<dd>" + shown("RespiratoryRate") + "</div>",
      "<dt>SpO<sub>2</sub><dd>" + shown("OxygenSaturation") + "</div>",
      "<dt>GCS<dd>" + shown("Gcs") + "</div>",
      "<dt>BP<dd>" + shown("BloodPressure") + "</div>",
      "<dt>Interventions<dd>" + shown("Interventions") + "</div>",
      "<dt>Background<dd>" + shown("BackgroundInfo") + "</div>",
  };
  // Each search starts where the last match ended, so the loop proves the order of the places as
  // well as their presence.
  std::size_t at = 0;
  for (const std::string& place : places) {
    std::size_t found = full.find(place, at);
    ASSERT_NE(found, std::string::npos) << place << "\nafter " << at << " in " << full;
    at = found + place.size();
  }
  // Each value has exactly one "<", so twelve escaped ones mean that no value is shown a second
  // time anywhere in the card.
  EXPECT_EQ(count(full, "&lt;"), places.size()) << full;
  EXPECT_NE(full.find("<span class=\"alert-id\">Alert "), std::string::npos);
  EXPECT_EQ(full.find("<span class=\"empty\">"), std::string::npos) << full;

  EXPECT_NE(empty.find("<span class=\"kind\"><span class=\"empty\">Kind not given</span></span>"),
            std::string::npos)
      << empty;
  EXPECT_NE(
      empty.find("<span class=\"eta\"><b>ETA</b> <span class=\"empty\">not given</span></span>"),
      std::string::npos)
      << empty;
  // Of the twelve fields, kind and ETA have wordings of their own, and Interventions and
  // Background say "none given". That leaves eight with a dash: Age, Sex, NHS number, HR, RR,
  // SpO2, GCS and BP.
  EXPECT_EQ(count(empty, "<dd><span class=\"empty\">&mdash;</span></div>"), 8u) << empty;
  EXPECT_EQ(count(empty, "<dd><span class=\"empty\">none given</span></div>"), 2u) << empty;
  EXPECT_EQ(empty.find("<bdi>"), std::string::npos) << empty;
}

// A poll may ask for the page's first bytes alone. Only "bytes=0-N" on a GET
// is a part; everything else is answered with the whole page, as without a
// Range, and a page that ends within the part asked for is sent whole.
TEST_F(BoardTest, AFirstBytesRangeGetsExactlyThatPrefixAndEveryOtherRangeTheWholePage) {
  sqlOut(
      "INSERT INTO Alert (MedicalOrTrauma, Age, Sex, NhsNumber, HeartRate, RespiratoryRate, "
      "OxygenSaturation, Gcs, BloodPressure, Eta, Interventions, BackgroundInfo) "
      "SELECT 'Medical', '50', 'Female', '943 476 5919', '80', '16', '97', '15', '120/80', "
      "CONCAT(seq, ' min'), REPEAT('i', 40), REPEAT('b', 40) FROM seq_1_to_300");
  // Every later answer is compared with this page byte for byte, so the rows must not change
  // during the test and two readings of them must give identical pages.
  const std::string whole = boardBody(*this);
  ASSERT_GT(whole.size(), 100000u);
  ASSERT_NE(whole.find("</html>"), std::string::npos);
  const std::string size = std::to_string(whole.size());
  // The headers passed in must each bring their own line ending, as they are pasted in front of
  // the Connection line.
  auto get = [&](const std::string& method, const std::string& headers) {
    return send(method + " /er HTTP/1.1\r\nHost: x\r\n" + headers + "Connection: close\r\n\r\n");
  };
  struct Case {
    std::string headers;
    std::size_t prefix;  // bytes of a 206, or 0 for the whole page (200)
  };
  // The end of a range is inclusive: 0-999 is 1000 bytes, and size - 2 gives the longest possible
  // part, one byte short of the page. The unit is matched in any case. The 21-digit end is ten
  // times 2^64: a parser that let it wrap would read 0 and send a single byte instead of the page.
  const std::vector<Case> cases = {
      {"", 0},
      {"Range: bytes=0-999\r\n", 1000},
      {"Range: bytes=0-0\r\n", 1},
      {"Range: BYTES=0-99\r\n", 100},
      {"Range: bytes=0-" + std::to_string(whole.size() - 2) + "\r\n", whole.size() - 1},
      // The page ends within the part: the whole of it.
      {"Range: bytes=0-" + std::to_string(whole.size() - 1) + "\r\n", 0},
      {"Range: bytes=0-999999\r\n", 0},
      // More than is ever answered in part.
      {"Range: bytes=0-99999999999\r\n", 0},
      {"Range: bytes=0-184467440737095516160\r\n", 0},
      {"Range: bytes=-500\r\n", 0},
      {"Range: bytes=0-99,200-299\r\n", 0},
      {"Range: bytes=0-99, 0-199\r\n", 0},
      {"Range: bytes=10-99\r\n", 0},
      {"Range: bytes=0-\r\n", 0},
      {"Range: bytes=0-9x\r\n", 0},
      {"Range: bytes=0--9\r\n", 0},
      {"Range: bytes=0-+9\r\n", 0},
      {"Range: bytes 0-99\r\n", 0},
      {"Range: items=0-99\r\n", 0},
      {"Range: \r\n", 0},
      {"Range: bytes=0-99\r\nRange: bytes=0-99\r\n", 0},
      // Nothing of a page made afresh can match a validator.
      {"Range: bytes=0-99\r\nIf-Range: \"x\"\r\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    CaptureStdout out;
    testing_support::Response r = get("GET", c.headers);
    EXPECT_EQ(out.stop(), "") << "a part is no fault";
    EXPECT_EQ(r.header("Content-Type").value_or(""), "text/html; charset=utf-8");
    // Partial answers are never advertised, not even on a 206.
    EXPECT_EQ(r.header("Accept-Ranges"), std::nullopt);
    if (c.prefix == 0) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.header("Content-Range"), std::nullopt);
      EXPECT_EQ(r.body, whole);
    } else {
      EXPECT_EQ(r.status, 206);
      EXPECT_EQ(r.header("Content-Range").value_or(""),
                "bytes 0-" + std::to_string(c.prefix - 1) + "/*");
      EXPECT_EQ(r.header("Content-Length").value_or(""), std::to_string(c.prefix));
      EXPECT_EQ(r.body, whole.substr(0, c.prefix));
    }
  }
  // A range is for GET alone: HEAD and other methods get the whole page's head.
  for (const std::string method : {"HEAD", "DELETE"}) {
    SCOPED_TRACE(method);
    testing_support::Response plain = get(method, "");
    testing_support::Response ranged = get(method, "Range: bytes=0-99\r\n");
    EXPECT_EQ(ranged.status, 200);
    EXPECT_EQ(ranged.header("Content-Range"), std::nullopt);
    // The headers are compared as optionals, so one that the plain answer lacks must be missing
    // here too.
    for (const char* name : {"Content-Length", "Transfer-Encoding", "Content-Type"})
      EXPECT_EQ(ranged.header(name), plain.header(name)) << name;
    EXPECT_EQ(ranged.body, method == "HEAD" ? "" : whole);
  }
}

// A board's first part and its whole page on one connection, one after the
// other: the part is framed by its length, so the next answer is read whole.
TEST_F(BoardTest, APartAndThenTheWholePageOnOneConnection) {
  for (int i = 0; i < 5; ++i) ASSERT_EQ(postForm("eta=" + std::to_string(i)).status, 302);
  const std::string whole = boardBody(*this);
  // The first request does not ask for a close, so the connection stays open for the second, which
  // does. Both are sent in one string, so the second may arrive before the first is answered.
  const std::string raw =
      testing_support::exchange(server->port(),
                                "GET /er HTTP/1.1\r\nHost: x\r\nRange: bytes=0-2999\r\n\r\n"
                                "GET /er HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                10000);
  ASSERT_GT(whole.size(), 3000u);
  // The second answer starts right after the part's 3,000 bytes.
  const std::size_t body = raw.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  // The first blank line ends the part's head; 4 bytes for it and 3000 of body lead to the second
  // status line. A part one byte too long or too short would leave the second answer starting in
  // the wrong place, and the checks below would fail.
  const std::size_t next = body + 4 + 3000;
  ASSERT_LT(next, raw.size());
  testing_support::Response part = testing_support::parseResponse(raw.substr(0, next));
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, whole.substr(0, 3000));
  testing_support::Response rest = testing_support::parseResponse(raw.substr(next));
  EXPECT_EQ(rest.status, 200);
  EXPECT_EQ(rest.body, whole);
}
