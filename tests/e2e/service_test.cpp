// Tests of the shipped binary on its fixed ports. The test binary runs in a
// private network namespace (tests/e2e/netns-run) with a MariaDB of its own
// on that namespace's 127.0.0.1:3306.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/namespace_database.h"
#include "support/service_process.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

// Starts the built service binary as a child process, speaks raw HTTP to it on port 3333, and
// checks the replies, the captured output and the rows left in MariaDB. A test builds a Service,
// waits in serving(), then sends requests through get(), post() or request(), while runSql
// prepares and reads the tables without going through the service. The tests share one database
// and one port, so a test that reads the whole Alert table empties it first, and one that stops
// the database starts it again before judging what it collected.
NamespaceDatabase& gDatabase = addNamespaceDatabase("qm-e2e", "e2e-secret-pw");
void startDatabase() { gDatabase.start(); }
void stopDatabase() { gDatabase.stop(); }

// The service binary as a child process with its standard output captured.
class Service : public ServiceProcess {
 public:
  // The default arguments are evaluated at each construction, so the password file is asked for
  // when a test runs. The working directory matters because templates are found relative to it:
  // the source tree by default, a private copy in the missing-template test.
  explicit Service(std::vector<std::string> env = {"QUILLMARSH_DB_PASSWORD_FILE=" +
                                                   gDatabase.passwordFile()},
                   std::string cwd = QM_SOURCE_DIR)
      : ServiceProcess(Options{QM_BINARY, std::move(env), std::move(cwd)}) {}
};

// "Serving" is printed just before the listener opens.
bool serving(Service& service) {
  // Without this line there is no point in probing the port, so a service that failed early is
  // reported at once.
  if (!service.waitForLine("Serving")) return false;
  // The line alone does not prove that connections are accepted, so the port is probed too. 250
  // rounds with 20 ms sleeps give the listener about five seconds.
  for (int i = 0; i < 250; ++i) {
    if (portOpen(3333)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Takes the request as raw text, so a test can send headers and methods that get() and post() do
// not offer.
std::string request(const std::string& raw) { return exchange(3333, raw, 5000); }

// The values exercise form decoding: "+42+" must become " 42 " with its spaces kept, "100%2F60"
// becomes "100/60", and "%26" becomes an ampersand that, left bare, would have split the field.
// The script element checks that markup is stored as typed and escaped only on the board.
std::string formBody() {
  return "medical-or-trauma=Trauma&age=+42+&sex=Female&nhs-number=943+476+5919&heart-rate=110"
         "&respiratory-rate=22&oxygen-saturation=94&gcs=14&blood-pressure=100%2F60&eta=12+min"
         "&interventions=%3Cscript%3Ealert(1)%3C%2Fscript%3E&background=fell+%26+hit+head";
}

// Content-Length is computed from the encoded body, so any body can be passed. "Connection: close"
// asks the server to end the connection after its single reply.
std::string post(const std::string& path, const std::string& body,
                 const std::string& host = "localhost:3333") {
  return request("POST " + path + " HTTP/1.1\r\nHost: " + host +
                 "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

// No body is ever sent, so passing "POST" as the method gives a POST without a form, which the
// route tests use.
std::string get(const std::string& path, const std::string& method = "GET") {
  return request(method + " " + path +
                 " HTTP/1.1\r\nHost: localhost:3333\r\nConnection: close\r\n\r\n");
}

}  // namespace

TEST(Startup, NormalStartPrintsExactlyTwoLinesAndCreatesTheTable) {
  // Both tables must be gone before the service starts, otherwise the column checks could pass on
  // tables left by an earlier run.
  runSql("quillmarsh", "DROP TABLE IF EXISTS Alert");
  runSql("quillmarsh", "DROP TABLE IF EXISTS AlertReceipt");
  Service service;
  ASSERT_TRUE(serving(service)) << service.output();
  // The whole output is compared, so one extra warning line fails the test.
  EXPECT_EQ(service.output(), "Connected to database\nServing\n");
  // The receipts' table of our own beside it, with no foreign key to Alert.
  EXPECT_EQ(runSql("quillmarsh",
                   "SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_KEY FROM "
                   "information_schema.COLUMNS WHERE TABLE_SCHEMA='quillmarsh' AND "
                   "TABLE_NAME='AlertReceipt' ORDER BY ORDINAL_POSITION"),
            "AlertId\tbigint(20) unsigned\tNO\tPRI\n"
            "DeliveryKey\tvarchar(64)\tYES\tUNI\n"
            "Digest\tchar(64)\tNO\t\n"
            "QueuedAt\tbigint(20)\tYES\t\n"
            "StoredAt\tdatetime(3)\tNO\t\n"
            "ReplacesKey\tvarchar(64)\tYES\t\n");
  EXPECT_EQ(runSql("quillmarsh",
                   "SELECT COUNT(*) FROM information_schema.REFERENTIAL_CONSTRAINTS WHERE "
                   "CONSTRAINT_SCHEMA='quillmarsh'"),
            "0\n");
  std::string columns =
      runSql("quillmarsh",
             "SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, EXTRA FROM information_schema.COLUMNS "
             "WHERE TABLE_SCHEMA='quillmarsh' AND TABLE_NAME='Alert' ORDER BY ORDINAL_POSITION");
  // runSql gives one line per row with tabs between columns. Only Id has an EXTRA value; the text
  // columns end in an empty one, as in "Age", "varchar(100)", "YES" and then a tab before the
  // newline.
  std::string expected = "Id\tbigint(20) unsigned\tNO\tauto_increment\n";
  // The order of these names counts, because the query sorts by ordinal position.
  for (const char* name :
       {"MedicalOrTrauma", "Age", "Sex", "NhsNumber", "HeartRate", "RespiratoryRate",
        "OxygenSaturation", "Gcs", "BloodPressure", "Eta", "Interventions", "BackgroundInfo"})
    expected += std::string(name) + "\tvarchar(100)\tYES\t\n";
  EXPECT_EQ(columns, expected);
}

TEST(Startup, DatabaseDownGivesOneLineNonZeroStatusAndNoListener) {
  stopDatabase();
  Service service;
  int status = service.waitExit();
  std::string out = service.output();
  // The database comes back before the first assertion: a failing ASSERT leaves the test at once
  // and would leave the later tests without a database.
  startDatabase();
  EXPECT_EQ(status, 1);
  // This must come before the line check. On empty output find gives npos and size() - 1 wraps
  // round to the same value, so the comparison below would hold.
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;  // exactly one line
  EXPECT_NE(out.find("127.0.0.1"), std::string::npos) << out;
  EXPECT_FALSE(portOpen(3333));
}

TEST(Startup, WrongPasswordGivesOneLineWithoutThePassword) {
  // The password is given directly in the environment here, which replaces the default list
  // holding the password file.
  Service service({"QUILLMARSH_DB_PASSWORD=not-the-password"});
  EXPECT_EQ(service.waitExit(), 1);
  std::string out = service.output();
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  // Besides naming the cause, this rules out empty output, which the comparison above cannot tell
  // from a single line.
  EXPECT_NE(out.find("Access denied"), std::string::npos) << out;
  EXPECT_EQ(out.find("not-the-password"), std::string::npos);
}

TEST(Startup, NoPasswordGivesAClearLineNamingBothVariables) {
  // The empty list has to be spelled out, since leaving the argument off would supply the default
  // password file.
  Service service(std::vector<std::string>{});
  EXPECT_EQ(service.waitExit(), 1);
  std::string out = service.output();
  EXPECT_NE(out.find("QUILLMARSH_DB_PASSWORD_FILE"), std::string::npos) << out;
  EXPECT_NE(out.find("QUILLMARSH_DB_PASSWORD"), std::string::npos) << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
}

TEST(Startup, PortTakenPrintsBothLinesAndExitsNonZero) {
  // The test itself holds the service's port, with an IPv6 socket that also takes IPv4 once
  // IPV6_V6ONLY is off, so a listener on either family meets a port in use.
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(3333);
  a.sin6_addr = in6addr_any;
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Binding alone is not enough: Linux lets two sockets with SO_REUSEADDR bind the same port as
  // long as neither is listening.
  ASSERT_EQ(::listen(fd, 8), 0);
  Service service;
  int status = service.waitExit();
  ::close(fd);
  EXPECT_EQ(status, 1);
  // The output is the same as that of a good start, so only the exit status tells the two apart.
  EXPECT_EQ(service.output(), "Connected to database\nServing\n");
}

// An account that may not create tables, in a database whose tables an
// operator made: each refused setup is one line, and start-up goes on to
// serve and store, where a failed ping would have ended it.
TEST(Startup, TableSetupRefusedIsOneLineEachAndTheServiceStillServesAndStores) {
  {
    // The inner scope ends this service before the second one is built, as both need the same
    // port.
    Service first;  // leaves both tables made
    ASSERT_TRUE(serving(first)) << first.output();
  }
  runSql("", "REVOKE CREATE ON *.* FROM 'root'@'127.0.0.1'");
  // A guard object restores the privilege even when an ASSERT returns early. It is declared before
  // the second service, so it is destroyed after it, and the account lacks CREATE for that
  // service's whole life.
  struct Regrant {
    ~Regrant() { runSql("", "GRANT CREATE ON *.* TO 'root'@'127.0.0.1'"); }
  } regrant;
  Service service;
  ASSERT_TRUE(serving(service)) << service.output();
  EXPECT_NE(get("/").find("200 OK"), std::string::npos);
  std::string stored = post("/paramedicForm", "age=5&background=stored+without+create");
  EXPECT_NE(stored.find("302 Found"), std::string::npos) << stored;
  // The text is unique to this test, so rows left by other tests do not disturb the count.
  EXPECT_EQ(runSql("quillmarsh",
                   "SELECT COUNT(*) FROM Alert WHERE BackgroundInfo = 'stored without create'"),
            "1\n");

  std::istringstream lines(service.output());
  std::vector<std::string> out;
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  // An ASSERT, because the checks below index out[0] to out[3].
  ASSERT_EQ(out.size(), 4u) << service.output();
  EXPECT_EQ(out[0], "Connected to database");
  for (int i : {1, 2}) EXPECT_NE(out[i].find("CREATE command denied"), std::string::npos) << out[i];
  EXPECT_NE(out[1].find("Alert"), std::string::npos) << out[1];
  EXPECT_NE(out[2].find("AlertReceipt"), std::string::npos) << out[2];
  EXPECT_EQ(out[3], "Serving");
}

TEST(Startup, TableAndRowsSurviveARestart) {
  {
    Service service;
    ASSERT_TRUE(serving(service));
    std::string r = post("/paramedicForm", "age=77&background=survives+restart");
    // The redirect confirms the row was stored before this service ends, so a missing row later
    // points at the restart.
    ASSERT_NE(r.find("302 Found"), std::string::npos) << r;
  }
  Service service;
  ASSERT_TRUE(serving(service));
  // Finding both tables already there must not add a line to the output.
  EXPECT_EQ(service.output(), "Connected to database\nServing\n");
  std::string board = get("/er");
  EXPECT_NE(board.find("survives restart"), std::string::npos);
}

TEST(Service, AlertTravelsFromTheFormToTheBoardNewestFirst) {
  runSql("quillmarsh", "DELETE FROM Alert");
  Service service;
  ASSERT_TRUE(serving(service));
  std::string form = get("/paramedic");
  EXPECT_NE(form.find("200 OK"), std::string::npos);
  EXPECT_NE(form.find("name=\"nhs-number\""), std::string::npos);

  std::string stored = post("/paramedicForm", formBody());
  EXPECT_NE(stored.find("HTTP/1.1 302 Found\r\n"), std::string::npos) << stored;
  EXPECT_NE(stored.find("\r\nLocation: http://localhost:3333/paramedic\r\n"), std::string::npos)
      << stored;
  // A form with a single field is accepted too, and gives the board a second, newer alert.
  ASSERT_TRUE(post("/paramedicForm", "eta=second").find("302") != std::string::npos);

  // The lowest Id is the first alert sent. Its row holds decoded but otherwise untouched text,
  // including the spaces round 42 and the raw script element.
  EXPECT_EQ(runSql("quillmarsh",
                   "SELECT Age, BloodPressure, Interventions, BackgroundInfo FROM Alert ORDER BY "
                   "Id LIMIT 1"),
            " 42 \t100/60\t<script>alert(1)</script>\tfell & hit head\n");

  std::string board = get("/er");
  EXPECT_NE(board.find("text/html; charset=utf-8"), std::string::npos);
  EXPECT_NE(board.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  // The escaped form being present does not exclude a raw copy elsewhere on the page, so that is
  // checked separately.
  EXPECT_EQ(board.find("<script>alert(1)"), std::string::npos);
  size_t second = board.find("second");
  size_t first = board.find("fell &amp; hit head");
  // Both positions must be real before they are compared: a missing first alert would be npos, and
  // any position is less than that.
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(first, std::string::npos);
  EXPECT_LT(second, first);
  EXPECT_EQ(service.output(), "Connected to database\nServing\n");
}

TEST(Service, RouteTableAsUsersMeetIt) {
  Service service;
  ASSERT_TRUE(serving(service));
  // An unknown path gets the landing page with status 200, not a 404.
  std::string landing = get("/nothing/here");
  EXPECT_NE(landing.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(landing.find("Send an alert"), std::string::npos);
  // Routes match exactly: a trailing slash or a capital letter misses the form page and falls to
  // the landing page.
  EXPECT_NE(get("/paramedic/").find("Send an alert"), std::string::npos);
  EXPECT_NE(get("/Paramedic").find("Send an alert"), std::string::npos);
  EXPECT_NE(get("/er", "POST").find("Pre-arrival alerts"), std::string::npos);
  // Unclean paths are redirected to their cleaned form; "/er/../er" steps back out of the first
  // "er" and ends as "/er".
  for (const char* path : {"//er", "/er/../er"}) {
    std::string r = get(path);
    EXPECT_NE(r.find("HTTP/1.1 301 Moved Permanently"), std::string::npos) << path;
    EXPECT_NE(r.find("\r\nLocation: /er\r\n"), std::string::npos) << r;
  }
  std::string styles = get("/styles");
  EXPECT_NE(styles.find("\r\nLocation: /styles/\r\n"), std::string::npos) << styles;
  std::string css = get("/styles/site.css");
  EXPECT_NE(css.find("Content-Type: text/css; charset=utf-8"), std::string::npos)
      << css.substr(0, 300);
  EXPECT_NE(get("/images/mark.svg", "POST").find("image/svg+xml"), std::string::npos);

  runSql("quillmarsh", "DELETE FROM Alert");
  std::string r = get("/paramedicForm?age=5");
  EXPECT_NE(r.find("302 Found"), std::string::npos);
  EXPECT_NE(r.find("<a href=\"http://localhost:3333/paramedic\">Found</a>.\n\n"), std::string::npos)
      << r;
  // The submission made one row, but age=5 from the query string was not stored. CONCAT gives NULL
  // if any part is NULL, so the answer 1 also shows that absent fields are kept as empty strings.
  EXPECT_EQ(runSql("quillmarsh", "SELECT CONCAT(Age, Sex, BackgroundInfo) = '' FROM Alert"), "1\n");
}

TEST(Service, RefusedSubmissionsNeverReachTheBoard) {
  runSql("quillmarsh", "DELETE FROM Alert");
  Service service;
  ASSERT_TRUE(serving(service));
  const std::string body = "nhs-number=111+222+3333&background=forged";
  // Content-Length follows the given headers directly, so each of them must end with its own CRLF.
  auto withHeaders = [&](const std::string& headers, const std::string& b) {
    return request("POST /paramedicForm HTTP/1.1\r\nHost: localhost:3333\r\n" + headers +
                   "Content-Length: " + std::to_string(b.size()) + "\r\nConnection: close\r\n\r\n" +
                   b);
  };
  const std::string urlencoded = "Content-Type: application/x-www-form-urlencoded\r\n";
  // A hidden form on another site, posted by the crew's browser.
  std::string forged = withHeaders(urlencoded + "Origin: http://evil.example\r\n", body);
  EXPECT_NE(forged.find("HTTP/1.1 403 Forbidden"), std::string::npos) << forged;
  EXPECT_NE(forged.find("<p id=\"reason\">The alert was sent from another web site.</p>"),
            std::string::npos);
  // An <img> on another site asking for the submission: no Origin, but the
  // browser says another site made it.
  std::string image = request(
      "GET /paramedicForm HTTP/1.1\r\nHost: localhost:3333\r\nSec-Fetch-Site: cross-site\r\n"
      "Sec-Fetch-Dest: image\r\nConnection: close\r\n\r\n");
  EXPECT_NE(image.find("HTTP/1.1 403 Forbidden"), std::string::npos) << image;
  // A form the crew's fields never reach: sent with a method that carries none.
  std::string deleted = request("DELETE /paramedicForm HTTP/1.1\r\nHost: localhost:3333\r\n" +
                                urlencoded + "Content-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_NE(deleted.find("HTTP/1.1 400"), std::string::npos) << deleted;
  EXPECT_NE(deleted.find("the method DELETE carries no form here"), std::string::npos);
  std::string json =
      withHeaders("Content-Type: application/json\r\n", "{\"background\":\"forged\"}");
  EXPECT_NE(json.find("HTTP/1.1 415"), std::string::npos) << json;
  // 10u << 20 is 10,485,760 bytes of filler; with the 41-byte form and "&x=" the body is
  // 10,485,804 bytes, just over 10 MiB.
  std::string tooLarge = withHeaders(urlencoded, body + "&x=" + std::string(10u << 20, 'x'));
  EXPECT_NE(tooLarge.find("HTTP/1.1 413"), std::string::npos) << tooLarge.substr(0, 300);
  // A redirect is how a stored alert is answered, so a refusal must carry no Location, and it must
  // not be cached either.
  for (const std::string* r : {&forged, &image, &deleted, &json, &tooLarge}) {
    EXPECT_NE(r->find("Cache-Control: no-store"), std::string::npos);
    EXPECT_EQ(r->find("Location:"), std::string::npos);
  }
  // The service's own form page, as a browser sends it, is stored.
  std::string own = withHeaders(urlencoded + "Origin: http://localhost:3333\r\n", "background=own");
  EXPECT_NE(own.find("302 Found"), std::string::npos) << own;
  // The table was emptied at the start, so this single row shows that none of the five refused
  // requests was stored.
  EXPECT_EQ(runSql("quillmarsh", "SELECT BackgroundInfo FROM Alert"), "own\n");
  EXPECT_EQ(get("/er").find("forged"), std::string::npos);
  EXPECT_EQ(service.output(), "Connected to database\nServing\n");
}

TEST(Service, AFormPostedToAnUncleanPathArrivesWholeWhereTheRedirectLeads) {
  runSql("quillmarsh", "DELETE FROM Alert");
  Service service;
  ASSERT_TRUE(serving(service));
  for (const char* path : {"//paramedicForm", "/./paramedicForm"}) {
    std::string moved = post(path, "age=67&background=unclean");
    // The method and body are to be sent again (308), not turned into an
    // empty GET; nothing was stored for the first request.
    EXPECT_NE(moved.find("HTTP/1.1 308 Permanent Redirect"), std::string::npos) << moved;
    EXPECT_NE(moved.find("\r\nLocation: /paramedicForm\r\n"), std::string::npos) << moved;
    // Checked inside the loop, so a row stored for either path is reported with that path.
    EXPECT_EQ(runSql("quillmarsh", "SELECT COUNT(*) FROM Alert"), "0\n") << path;
  }
  // A client that follows sends it there, and it is stored as typed.
  EXPECT_NE(post("/paramedicForm", "age=67&background=unclean").find("302 Found"),
            std::string::npos);
  EXPECT_EQ(runSql("quillmarsh", "SELECT CONCAT(Age, '|', BackgroundInfo) FROM Alert"),
            "67|unclean\n");
  EXPECT_EQ(service.output(), "Connected to database\nServing\n");
}

TEST(Service, DatabaseLostWhileServingIsReportedAndNotRedirected) {
  Service service;
  ASSERT_TRUE(serving(service));
  // Both requests are made while the database is down and only collected; it is started again
  // before they are judged.
  stopDatabase();
  std::string r = post("/paramedicForm", formBody());
  std::string board = get("/er");
  startDatabase();
  EXPECT_NE(r.find("HTTP/1.1 503"), std::string::npos) << r;
  EXPECT_NE(r.find("NOT stored"), std::string::npos);
  EXPECT_EQ(r.find("Location:"), std::string::npos);
  // The board still answers 200 without its database, unlike the submission, which must not look
  // stored.
  EXPECT_NE(board.find("200 OK"), std::string::npos);
  std::string out = service.output();
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(out.rfind("Connected to database\nServing\n", 0), 0u);
  // Two start-up lines plus one each for the failed post and the failed board make four; further
  // lines are allowed.
  EXPECT_GE(std::count(out.begin(), out.end(), '\n'), 4) << out;  // one line per failed request
  EXPECT_EQ(service.waitExit(200), -1);                           // still running
  // Back again once the database is.
  EXPECT_NE(post("/paramedicForm", "eta=after").find("302 Found"), std::string::npos);
}

TEST(Service, MissingTemplateGivesEmptyPageAndOneLineThenRecovers) {
  // The service runs from a copy of the templates, so renaming one does not touch the source tree.
  TempDir dir;
  ASSERT_EQ(
      std::system(("cp -r " + std::string(QM_SOURCE_DIR) + "/templates " + dir.path()).c_str()), 0);
  Service service({"QUILLMARSH_DB_PASSWORD_FILE=" + gDatabase.passwordFile()}, dir.path());
  ASSERT_TRUE(serving(service));
  std::string index = dir.path() + "/templates/index.tmpl";
  // The file is moved while the service runs, so the empty page and the later recovery show that
  // the template is looked up again after start-up.
  ASSERT_EQ(::rename(index.c_str(), (index + ".away").c_str()), 0);
  std::string empty = get("/");
  EXPECT_NE(empty.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(empty.find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_EQ(empty.find("Content-Type"), std::string::npos);
  ASSERT_EQ(::rename((index + ".away").c_str(), index.c_str()), 0);
  EXPECT_NE(get("/").find("Send an alert"), std::string::npos);
  std::string out = service.output();
  // Two start-up lines and one for the missing template; the successful request after it adds
  // none.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
  EXPECT_NE(out.find("index.tmpl"), std::string::npos) << out;
}

// `cmake --install` lays out the tree the systemd unit runs (the binary in
// the working directory beside templates/, styles/ and images/), and the
// service started from it, with nothing of the source tree, serves its pages.
TEST(Install, TheInstalledTreeServesTheLandingPageTheFormAndItsFiles) {
  TempDir prefix;
  // The install log goes to a separate directory, so the installed tree holds only what the
  // install put there.
  TempDir scratch;
  const std::string log = scratch.path() + "/install.log";
  const int installed = std::system(("cmake --install " + std::string(QM_BINARY_DIR) +
                                     " --prefix " + prefix.path() + " >" + log + " 2>&1")
                                        .c_str());
  std::ifstream logText(log);
  ASSERT_EQ(installed, 0) << logText.rdbuf();
  const std::string binary = prefix.path() + "/quillmarsh";
  ASSERT_EQ(::access(binary.c_str(), X_OK), 0) << binary;
  for (const char* file :
       {"templates/index.tmpl", "templates/paramedicForm.tmpl", "templates/er.tmpl",
        "styles/site.css", "styles/form.js", "images/mark.svg"}) {
    struct stat st {};
    EXPECT_EQ(::stat((prefix.path() + "/" + file).c_str(), &st), 0) << file;
    // The mask picks the read bits of owner, group and others: mode 0644 gives 0444 and passes,
    // while 0600 gives 0400 and fails. A missing file fails as well, because st starts zeroed.
    EXPECT_EQ(st.st_mode & 0444, 0444u) << file << " is not readable by every account";
  }

  // Built from ServiceProcess directly, because Service always runs QM_BINARY and this test needs
  // the installed binary, with the install prefix as its working directory.
  ServiceProcess service(ServiceProcess::Options{
      binary, {"QUILLMARSH_DB_PASSWORD_FILE=" + gDatabase.passwordFile()}, prefix.path()});
  ASSERT_TRUE(service.waitServing(3333)) << service.output();
  const Response landing = parseResponse(get("/"));
  EXPECT_EQ(landing.status, 200);
  EXPECT_NE(landing.body.find("Send an alert"), std::string::npos);
  const Response form = parseResponse(get("/paramedic"));
  EXPECT_EQ(form.status, 200);
  EXPECT_NE(form.body.find("name=\"nhs-number\""), std::string::npos);
  const Response style = parseResponse(get("/styles/site.css"));
  EXPECT_EQ(style.status, 200);
  EXPECT_EQ(style.header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(service.output(), "Connected to database\nServing\n");
}
