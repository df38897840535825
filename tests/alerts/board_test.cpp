#include "alerts_fixture.h"

using testing_support::CaptureStdout;

namespace {

std::string boardBody(AlertsTest& t) {
  return t.send("GET /er HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").body;
}

}  // namespace

using BoardTest = AlertsTest;

TEST_F(BoardTest, EmptyTableSaysNoAlerts) {
  CaptureStdout out;
  auto r = send("GET /er HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string lines = out.stop();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type").value_or(""), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("No alerts have been received"), std::string::npos);
  EXPECT_EQ(lines, "");
}

TEST_F(BoardTest, NewestFirstAndAnyMethodAlike) {
  for (const char* eta : {"AAA", "BBB", "CCC"}) ASSERT_EQ(postForm(std::string("eta=") + eta).status, 302);
  auto r = send("DELETE /er HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  size_t a = r.body.find("AAA"), b = r.body.find("BBB"), c = r.body.find("CCC");
  ASSERT_NE(a, std::string::npos);
  EXPECT_LT(c, b);
  EXPECT_LT(b, a);
  EXPECT_EQ(r.body.find("No alerts have been received"), std::string::npos);

  alerts::AlertList list;
  alerts::readAlerts(*pool, list);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list.alert(0).Eta, "CCC");
  EXPECT_EQ(list.alert(2).Eta, "AAA");
  EXPECT_GT(list.alert(0).Id, list.alert(2).Id);
}

TEST_F(BoardTest, ValuesAreShownAsTextNeverAsMarkup) {
  std::string nul("a\0b", 3);
  sqlOut("INSERT INTO Alert (MedicalOrTrauma, Age, Sex, NhsNumber, HeartRate, RespiratoryRate, OxygenSaturation, "
         "Gcs, BloodPressure, Eta, Interventions, BackgroundInfo) VALUES ('<script>alert(1)</script>', "
         "'\"q\"', '1+1', 'A&B', 'it''s', '<img src=x onerror=alert(2)>', CONCAT('a', CHAR(0), 'b'), '>', "
         "'120/80', 'x', 'y', 'z')");
  std::string body = boardBody(*this);
  for (const char* shown : {"&lt;script&gt;alert(1)&lt;/script&gt;", "&#34;q&#34;", "1&#43;1", "A&amp;B", "it&#39;s",
                            "&lt;img src=x onerror=alert(2)&gt;", "a\xEF\xBF\xBD" "b", "&gt;"})
    EXPECT_NE(body.find(shown), std::string::npos) << shown;
  EXPECT_EQ(body.find("<script>alert"), std::string::npos);
  EXPECT_EQ(body.find("<img src=x"), std::string::npos);
  EXPECT_EQ(body.find(nul), std::string::npos);
}

TEST_F(BoardTest, UnreadableRowsPrintOneLineEachAndNeverShowANeighboursValues) {
  const std::string columns =
      "INSERT INTO Alert (Id, MedicalOrTrauma, Age, Sex, NhsNumber, HeartRate, RespiratoryRate, OxygenSaturation, "
      "Gcs, BloodPressure, Eta, Interventions, BackgroundInfo) VALUES ";
  sqlOut(columns + "(1, 'm', '11', 'PatientOneSex', 'n', 'h', 'r', 'o', 'g', 'b', 'eta-one', 'i', 'bg-one')");
  sqlOut(columns + "(2, 'm', '22', NULL, 'n', 'h', 'r', 'o', 'g', 'b', 'eta-two', 'i', 'bg-two')");
  sqlOut(columns + "(18446744073709551615, 'm', '33', 'ThreeSex', 'n', 'h', 'r', 'o', 'g', 'b', 'eta-three', 'i', "
                   "'bg-three')");
  CaptureStdout out;
  alerts::AlertList list;
  alerts::readAlerts(*pool, list);
  std::string lines = out.stop();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
  EXPECT_NE(lines.find("Sex"), std::string::npos) << lines;
  EXPECT_NE(lines.find("18446744073709551615"), std::string::npos) << lines;
  ASSERT_EQ(list.size(), 3u);
  // Newest first: the huge Id, then the NULL row, then the good one.
  EXPECT_EQ(list.alert(0).Id, 0);
  EXPECT_EQ(list.alert(0).Sex, "ThreeSex");
  EXPECT_EQ(list.alert(0).Eta, "eta-three");
  EXPECT_EQ(list.alert(1).Age, "22");
  EXPECT_EQ(list.alert(1).Sex, "");  // not the neighbour's "PatientOneSex"
  EXPECT_EQ(list.alert(1).BackgroundInfo, "bg-two");
  EXPECT_EQ(list.alert(2).Sex, "PatientOneSex");
}

TEST_F(BoardTest, AForeignTableIsReadByPosition) {
  sqlOut("DROP TABLE Alert");
  sqlOut("CREATE TABLE Alert (Id BIGINT PRIMARY KEY, A TEXT, B TEXT, C TEXT, D TEXT, E TEXT, F TEXT, G TEXT, "
         "H TEXT, I TEXT, J TEXT, K TEXT, L TEXT, Extra TEXT)");
  sqlOut("INSERT INTO Alert VALUES (7, 'a','b','c','d','e','f','g','h','i','j','k','l','extra')");
  alerts::AlertList list;
  alerts::readAlerts(*pool, list);
  ASSERT_EQ(list.size(), 1u);
  alerts::Alert a = list.alert(0);
  EXPECT_EQ(a.Id, 7);
  EXPECT_EQ(a.MedicalOrTrauma, "a");
  EXPECT_EQ(a.BackgroundInfo, "l");
}

TEST_F(BoardTest, QueryFailureGivesAnEmptyBoardAndOneLine) {
  sqlOut("DROP TABLE Alert");
  CaptureStdout out;
  std::string body = boardBody(*this);
  std::string lines = out.stop();
  EXPECT_NE(body.find("No alerts have been received"), std::string::npos);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  EXPECT_NE(lines.find("doesn't exist"), std::string::npos) << lines;
}

TEST_F(BoardTest, ExistingTableIsLeftUntouchedBySetup) {
  ASSERT_EQ(postForm("eta=kept").status, 302);
  CaptureStdout out;
  alerts::setupDatabaseTable(*pool);
  EXPECT_EQ(out.stop(), "");
  EXPECT_EQ(sqlOut("SELECT Eta FROM Alert"), "kept\n");
}
