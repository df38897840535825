/*
 * Drives the paramedic form handler over real HTTP connections and compares three outcomes of a
 * submission: the response, the rows left in the Alert table, and the lines written to standard
 * output. Tests built on the fixture post through postForm or send and read the table back with
 * sqlOut. Two tests start a second server over a pool that cannot connect, to see how a database
 * failure is told apart from a refused form. A stored alert answers with a 302 redirect, while a
 * refusal must give the page that expectNotStoredPage checks and leave no row. Several tests count
 * rows only once at the end, so an extra successful post in the middle changes the expected
 * totals.
 */
#include <atomic>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "alerts_fixture.h"
#include "http/path.h"

using testing_support::CaptureStdout;

namespace {

// Writes each byte outside letters, digits and - _ . ~ as a percent sign and two hex digits, so a
// space becomes %20 and the two bytes of é become %C3%A9. The loop variable must stay unsigned:
// with a signed char, bytes from 0x80 up would be negative, which is undefined for isalnum and
// would index before the start of hex.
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

// The order is part of the test: key i is posted with values[i] and compared with the i-th field
// that textFields returns. Moving an entry breaks that pairing even though the form itself does
// not depend on the order.
const char* const kKeys[] = {"medical-or-trauma",
                             "age",
                             "sex",
                             "nhs-number",
                             "heart-rate",
                             "respiratory-rate",
                             "oxygen-saturation",
                             "gcs",
                             "blood-pressure",
                             "eta",
                             "interventions",
                             "background"};

}  // namespace

TEST_F(AlertsTest, StoredRowEqualsThePostedValuesByteForByte) {
  // Makes 100 characters out of 150 bytes. A column limit counted in bytes would refuse or cut it,
  // one counted in characters takes it whole.
  const std::string hundredUtf8 = [] {
    std::string s;
    for (int i = 0; i < 50; ++i) s += "é";  // 50 two-byte characters
    for (int i = 0; i < 50; ++i) s += "x";
    return s;
  }();
  // Entry i belongs to kKeys[i], so there must be exactly twelve. The values hold what a careless
  // path would alter: outer spaces, markup, quotes, SQL text, a plus sign, line breaks, a
  // four-byte character and placeholder marks.
  const std::vector<std::string> values = {"  Trauma  ",
                                           "<b>42</b>",
                                           "F&M \"quoted\" 'single'",
                                           "'); DROP TABLE Alert; --",
                                           "1+1=2",
                                           "tab\there",
                                           "line\r\nbreak",
                                           "\xF0\x9F\x9A\x91 ambulance",
                                           "100%",
                                           "?, ?",
                                           hundredUtf8,
                                           "last"};
  std::string body;
  // Joins the pairs with & before each one but the first. Encoding the value keeps its own &, =
  // and + from being read as form syntax; the keys need no encoding.
  for (size_t i = 0; i < 12; ++i)
    body += std::string(i ? "&" : "") + kKeys[i] + "=" + urlEncode(values[i]);
  // Capturing starts before the post and is stopped before the checks, so lines holds just what
  // was printed during the submission. Storing an alert must print nothing.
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
  // Comparing the HEX forms makes the match exact to the byte, where a plain comparison follows
  // the column's collation and may treat 'LAST' and 'last' as equal. CHAR_LENGTH counts
  // characters, so the 150-byte value gives 100.
  EXPECT_EQ(
      sqlOut("SELECT HEX(BackgroundInfo) = HEX('last'), CHAR_LENGTH(Interventions) FROM Alert"),
      "1\t100\n");
}

TEST_F(AlertsTest, FormRulesDecideWhatIsStored) {
  // An expected value of "" means that no row exists, whereas "|" means a row whose two columns
  // are both empty. "3|" is a row with Age 3 and no background.
  struct Case {
    const char* name;
    std::string method;
    std::string contentType;
    std::string body;
    std::string expectedAgeAndBackground;  // Age|BackgroundInfo as stored, "" for no row
    // Defaults to the redirect, so only the refused cases name a status.
    int status = 302;
  };
  // In the last case the background part has a filename, which makes it a file and not a text
  // field. The expected "9|" shows that its content does not end up in the background.
  const std::vector<Case> cases = {
      {"first of a repeated key wins", "POST", "application/x-www-form-urlencoded",
       "age=1&age=2&background=b", "1|b"},
      {"background under another key is ignored", "POST", "application/x-www-form-urlencoded",
       "age=3&background-info=x&backgroundInfo=y", "3|"},
      {"media type without regard to case", "POST",
       "Application/X-WWW-Form-URLEncoded; charset=utf-8", "age=4&background=c", "4|c"},
      {"PUT counts", "PUT", "application/x-www-form-urlencoded", "age=5", "5|"},
      {"lower-case post carries no form: refused", "post", "application/x-www-form-urlencoded",
       "age=6", "", 400},
      {"DELETE carries no form: refused", "DELETE", "application/x-www-form-urlencoded", "age=7",
       "", 400},
      {"a well-formed form without known keys stores the empty alert", "POST",
       "application/x-www-form-urlencoded", "other=1&more=2", "|"},
      {"an empty body without a media type", "POST", "", "", "|"},
      {"an empty body of another media type", "POST", "application/json", "", "|"},
      {"multipart counts for GET too", "GET", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; "
       "name=\"age\"\r\n\r\n9\r\n--XyZ\r\nContent-Disposition: form-data; "
       "name=\"background\"; filename=\"f.txt\"\r\n\r\nfile\r\n--XyZ--\r\n",
       "9|"},
  };
  for (const Case& c : cases) {
    // The SELECT below has no WHERE clause, so the table must hold this case's row alone.
    sqlOut("DELETE FROM Alert");
    // An empty contentType selects a request written by hand with no Content-Type header at all
    // and a zero length. That branch does not send c.body, so a case with a body needs a media
    // type too.
    auto r = c.contentType.empty() ? send(c.method +
                                          " /paramedicForm HTTP/1.1\r\nHost: localhost:3333\r\n"
                                          "Content-Length: 0\r\nConnection: close\r\n\r\n")
                                   : postForm(c.body, c.method, c.contentType);
    EXPECT_EQ(r.status, c.status) << c.name;
    // sqlOut ends each row with a newline and gives an empty string when there is no row, so the
    // newline is added only where a row is expected.
    EXPECT_EQ(sqlOut("SELECT CONCAT(Age, '|', BackgroundInfo) FROM Alert"),
              c.expectedAgeAndBackground.empty() ? "" : c.expectedAgeAndBackground + "\n")
        << c.name;
  }
}

namespace {

// Builds one age part holding 41 and parts - 1 empty parts named x, each with a single header.
// With 1001 parts there are also only 1001 headers, far below the limit of 10000, so it is the
// part count that gets the form refused. The boundary is fixed as B, which the Content-Type has to
// name for the form to be readable.
std::string multipartOfParts(int parts) {
  std::string body;
  body += "--B\r\nContent-Disposition: form-data; name=\"age\"\r\n\r\n41\r\n";
  for (int i = 1; i < parts; ++i)
    body += "--B\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n\r\n";
  return body + "--B--\r\n";
}

// A "NOT stored" page with the given reason, and nothing that would send
// the browser on as if the alert had gone.
void expectNotStoredPage(const testing_support::Response& r, int status, const std::string& reason,
                         const std::string& name) {
  EXPECT_EQ(r.status, status) << name;
  // A Location would let the browser move on and the crew would take the alert as delivered.
  EXPECT_FALSE(r.header("Location")) << name;
  EXPECT_EQ(r.header("Cache-Control").value_or(""), "no-store") << name;
  EXPECT_NE(r.body.find("<title>Alert NOT sent</title>"), std::string::npos) << name;
  EXPECT_NE(r.body.find("<strong>This alert was NOT stored."), std::string::npos) << name;
  // The reason is searched for in the raw HTML, so callers pass it already escaped, for example
  // &#34; in place of a double quote.
  EXPECT_NE(r.body.find("<p id=\"reason\">" + reason + "</p>"), std::string::npos)
      << name << r.body;
  // Looks for a second reason by searching again from one past the first. If there is none at all,
  // npos + 1 wraps to 0 and this check still passes; the one before it is what catches a missing
  // reason.
  EXPECT_EQ(r.body.find("id=\"reason\"", r.body.find("id=\"reason\"") + 1), std::string::npos)
      << name;
}

}  // namespace

TEST_F(AlertsTest, ABodyThatCannotBeReadAsAFormStoresNothingAndSaysWhy) {
  struct Case {
    const char* name;
    std::string contentType;
    std::string body;
    int status;
    std::string reason;
  };
  // The first body is one byte too long: "age=1&x=" has 8 bytes, and 10485760 - 7 more make
  // 10485761. The multipart form of 1001 parts puts age first, so a readable value has already
  // gone by when the limit is hit, and it still must not be stored.
  const std::vector<Case> cases = {
      {"urlencoded one byte over 10 MiB", "application/x-www-form-urlencoded",
       "age=1&x=" + std::string((10u << 20) - 7, 'x'), 413,
       "The alert is larger than the 10 MiB limit."},
      {"multipart of 1,001 parts, age first", "multipart/form-data; boundary=B",
       multipartOfParts(1001), 413,
       "The form is over its limits of 1000 parts, 10000 part headers and 42 MiB of text."},
      {"multipart without its close delimiter", "multipart/form-data; boundary=B",
       "--B\r\nContent-Disposition: form-data; name=\"age\"\r\n\r\n41\r\n", 400,
       "The form could not be read."},
      {"multipart boundary over 70 characters",
       "multipart/form-data; boundary=" + std::string(71, 'b'),
       "--" + std::string(71, 'b') +
           "\r\nContent-Disposition: form-data; name=\"age\"\r\n\r\n41\r\n--" +
           std::string(71, 'b') + "--\r\n",
       400, "The form could not be read."},
      {"multipart boundary that does not match", "multipart/form-data; boundary=C",
       multipartOfParts(2), 400, "The form could not be read."},
      {"multipart without a boundary parameter", "multipart/form-data", multipartOfParts(2), 400,
       "The form could not be read."},
      {"application/json", "application/json", "{\"age\":\"41\"}", 415,
       "The alert was not sent as a form."},
      {"text/plain", "text/plain", "age=41", 415, "The alert was not sent as a form."},
  };
  // The table is not emptied between cases. None of them may store anything, so the single count
  // after the loop covers them together with the untyped request.
  for (const Case& c : cases) {
    CaptureStdout out;
    auto r = postForm(c.body, "POST", c.contentType);
    std::string lines = out.stop();
    expectNotStoredPage(r, c.status, c.reason, c.name);
    // Sending the same again would fail the same way: the page says what to correct instead.
    EXPECT_EQ(r.body.find("and send it again"), std::string::npos) << c.name;
    EXPECT_EQ(lines, "") << c.name;
  }
  // A body without any Content-Type is no form either.
  auto untyped = send(
      "POST /paramedicForm HTTP/1.1\r\nHost: localhost:3333\r\nContent-Length: 6\r\n"
      "Connection: close\r\n\r\nage=41");
  expectNotStoredPage(untyped, 415, "The alert was not sent as a form.", "no Content-Type");
  EXPECT_EQ(sqlOut("SELECT COUNT(*) FROM Alert"), "0\n");
  // At the limits, the forms are stored.
  EXPECT_EQ(postForm("age=1&x=" + std::string((10u << 20) - 8, 'x')).status, 302);
  // Exactly 1000 parts still pass, as does the urlencoded body before it, whose 8 + 10485760 - 8
  // bytes are exactly 10 MiB. Together with the refusals above, this pins both limits to the last
  // unit.
  EXPECT_EQ(postForm(multipartOfParts(1000), "POST", "multipart/form-data; boundary=B").status,
            302);
  // The 1 comes from the urlencoded form and the 41 from the age part of the multipart one.
  EXPECT_EQ(sqlOut("SELECT Age FROM Alert"), "1\n41\n");
}

TEST_F(AlertsTest, WhatWasSentIsStoredWholeOrRefusedSayingWhatCouldNotBeRead) {
  // Each request alone on an empty table: its status, the words that say
  // why (for a refusal), and the rows it leaves.
  struct Case {
    const char* name;
    std::string request;
    int status;
    // Also selects the check: an empty reason compares the status alone, any other text requires
    // the full refusal page.
    std::string reason;  // "" for a stored alert
    int rows;
  };
  // Places headers directly before Content-Length, so whatever is passed must end each header with
  // CRLF. The length is taken from the body, which keeps a refusal from being caused by a wrong
  // count.
  auto withBody = [](const std::string& method, const std::string& headers,
                     const std::string& body) {
    return method + " /paramedicForm HTTP/1.1\r\nHost: localhost:3333\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
  };
  const std::string urlencoded = "Content-Type: application/x-www-form-urlencoded\r\n";
  const std::string form = "age=67&sex=F";
  // Values the database could never take in one packet, yet within the
  // multipart form's own limits.
  const std::size_t overPacket = pool->packetLimit() / 2 + 1;
  // Two values of limit / 2 + 1 bytes exceed the limit only together. With a limit of 16777216
  // each has 8388609 bytes and the pair 16777218. A limit of 0 would make each value one byte long
  // and the case would prove nothing.
  ASSERT_GT(pool->packetLimit(), 0u);
  // Keeps the two values under 32 MiB, below the 42 MiB of text a multipart form may hold, so the
  // refusal has to come from the packet limit and not from the form reader.
  ASSERT_LT(2 * overPacket, 32u << 20);
  const std::string bigMultipart =
      "--B\r\nContent-Disposition: form-data; name=\"age\"\r\n\r\n" + std::string(overPacket, '7') +
      "\r\n--B\r\nContent-Disposition: form-data; name=\"background\"\r\n\r\n" +
      std::string(overPacket, 'b') + "\r\n--B--\r\n";
  const std::string noForm = " carries no form here (a form is sent with POST).";
  // The method alone does not decide: DELETE and GET are refused when they bring a form body but
  // store an empty alert without one. Silently dropping the typed values would be worse than a
  // refusal. In the semicolon case the faulty field is the second one, so the message has to name
  // age and not sex.
  const std::vector<Case> cases = {
      {"a form posted", withBody("POST", urlencoded, form), 302, "", 1},
      {"DELETE with a form", withBody("DELETE", urlencoded, form), 400,
       "The form could not be read: the method DELETE" + noForm, 0},
      {"lower-case post with a form", withBody("post", urlencoded, form), 400,
       "The form could not be read: the method post" + noForm, 0},
      {"GET with a form", withBody("GET", urlencoded, form), 400,
       "The form could not be read: the method GET" + noForm, 0},
      {"an unknown method with a form", withBody("FOO", urlencoded, form), 400,
       "The form could not be read: the method FOO" + noForm, 0},
      {"DELETE without a body stores its empty alert",
       "DELETE /paramedicForm HTTP/1.1\r\nHost: localhost:3333\r\nConnection: close\r\n\r\n", 302,
       "", 1},
      {"GET without a body stores its empty alert",
       "GET /paramedicForm HTTP/1.1\r\nHost: localhost:3333\r\nConnection: close\r\n\r\n", 302, "",
       1},
      {"a malformed escape", withBody("POST", urlencoded, "age=%zz&sex=M"), 400,
       "The form could not be read: the field &#34;age&#34; holds a percent sign that is not "
       "followed by two hexadecimal digits.",
       0},
      {"a semicolon", withBody("POST", urlencoded, "sex=M&age=6;7"), 400,
       "The form could not be read: the field &#34;age&#34; holds a semicolon.", 0},
      {"markup in a faulty key is shown as text", withBody("POST", urlencoded, "<b>=%zz"), 400,
       "The form could not be read: the field &#34;&lt;b&gt;&#34; holds a percent sign that is "
       "not followed by two hexadecimal digits.",
       0},
      {"multipart values past the database's packet limit",
       withBody("POST", "Content-Type: multipart/form-data; boundary=B\r\n", bigMultipart), 413,
       "The alert is larger than the database takes in one piece.", 0},
      {"a fetch another site made, without Origin",
       "GET /paramedicForm HTTP/1.1\r\nHost: localhost:3333\r\nSec-Fetch-Site: cross-site\r\n"
       "Connection: close\r\n\r\n",
       403, "The alert was sent from another web site.", 0},
      {"a form another site posted, Sec-Fetch-Site alone",
       withBody("POST", urlencoded + "Sec-Fetch-Site: cross-site\r\n", form), 403,
       "The alert was sent from another web site.", 0},
      {"the service's own page",
       withBody("POST", urlencoded + "Sec-Fetch-Site: same-origin\r\n", form), 302, "", 1},
      {"typed into the address bar",
       "GET /paramedicForm HTTP/1.1\r\nHost: localhost:3333\r\nSec-Fetch-Site: none\r\n"
       "Connection: close\r\n\r\n",
       302, "", 1},
  };
  for (const Case& c : cases) {
    // Each case's row count is absolute, so rows from the case before must be gone.
    sqlOut("DELETE FROM Alert");
    CaptureStdout out;
    auto r = send(c.request);
    std::string lines = out.stop();
    if (c.reason.empty()) {
      EXPECT_EQ(r.status, c.status) << c.name;
    } else {
      expectNotStoredPage(r, c.status, c.reason, c.name);
    }
    // Checked for refusals as well, since a correct error page over a stored row would make the
    // crew send the alert twice.
    EXPECT_EQ(sqlOut("SELECT COUNT(*) FROM Alert"), std::to_string(c.rows) + "\n") << c.name;
    EXPECT_EQ(lines, "") << c.name;
  }
  // The stored form holds what was typed.
  sqlOut("DELETE FROM Alert");
  // The loop only counted rows; this repeats the plain post to look at the values themselves.
  EXPECT_EQ(send(withBody("POST", urlencoded, form)).status, 302);
  EXPECT_EQ(sqlOut("SELECT CONCAT(Age, '|', Sex) FROM Alert"), "67|F\n");
}

TEST_F(AlertsTest, ResponseShapePerMethod) {
  auto get = send(
      "GET /paramedicForm?age=12 HTTP/1.1\r\nHost: localhost:3333\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(get.status, 302);
  EXPECT_EQ(get.header("Content-Type").value_or(""), "text/html; charset=utf-8");
  EXPECT_EQ(get.body, "<a href=\"http://localhost:3333/paramedic\">Found</a>.\n\n");
  // HEAD is handled like GET, including the stored row, and differs only in having no body.
  auto head =
      send("HEAD /paramedicForm HTTP/1.1\r\nHost: localhost:3333\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.status, 302);
  EXPECT_EQ(head.header("Content-Type").value_or(""), "text/html; charset=utf-8");
  EXPECT_EQ(head.body, "");
  // PATCH is read as a form, so its row has Age 1 and falls outside the count below. That leaves
  // the GET and HEAD rows, hence 2. CONCAT gives NULL if any column is NULL, so the count also
  // proves that the columns hold empty strings.
  auto patch = postForm("age=1", "PATCH");
  EXPECT_EQ(patch.status, 302);
  EXPECT_FALSE(patch.header("Content-Type"));
  // The query string is never read: the GET stored twelve empty strings.
  EXPECT_EQ(sqlOut("SELECT COUNT(*) FROM Alert WHERE CONCAT(MedicalOrTrauma, Age, Sex, NhsNumber, "
                   "HeartRate, "
                   "RespiratoryRate, OxygenSaturation, Gcs, BloodPressure, Eta, Interventions, "
                   "BackgroundInfo) = ''"),
            "2\n");
}

TEST_F(AlertsTest, LocationFollowsAWellFormedHostOnly) {
  // A usable host is repeated in the redirect with its port. Port 99999 is above 65535, so that
  // request, like the one with an empty host, is stored but redirected to the default
  // localhost:3333.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"localhost:3333", "http://localhost:3333/paramedic"},
      {"ed.example.nhs.uk", "http://ed.example.nhs.uk/paramedic"},
      {"10.1.2.3:3333", "http://10.1.2.3:3333/paramedic"},
      {"[fe80::1]:3333", "http://[fe80::1]:3333/paramedic"},
      {"host:99999", "http://localhost:3333/paramedic"},
      {"", "http://localhost:3333/paramedic"},
  };
  for (const auto& [host, location] : cases) {
    auto r = postForm("age=1", "POST", "application/x-www-form-urlencoded", host);
    EXPECT_EQ(r.header("Location").value_or("(none)"), location) << host;
  }
  // A Host that is no host and port is refused before any handler runs.
  for (const char* host : {"evil.com/phish", "a\"><script>", "user@host", "a, b"}) {
    auto r = postForm("age=1", "POST", "application/x-www-form-urlencoded", host);
    EXPECT_EQ(r.status, 400) << host;
    EXPECT_FALSE(r.header("Location")) << host;
  }
  // The six rows are the six cases of the first loop, two of them with the fallback address. The
  // four refused hosts add none.
  EXPECT_EQ(sqlOut("SELECT COUNT(*) FROM Alert WHERE Age = '1'"), "6\n");
}

TEST_F(AlertsTest, AValueTheDatabaseRefusesIsReportedWithWhatToCorrect) {
  // The first value is one character over the limit of 100. The second decodes to the bytes FF and
  // FE, which occur in no valid UTF-8 text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"age=" + std::string(101, '9'), "A field is longer than 100 characters."},
      {"age=%FF%FE", "A field holds characters that the database cannot store."},
  };
  for (const auto& [body, reason] : cases) {
    CaptureStdout out;
    auto r = postForm(body);
    std::string lines = out.stop();
    // The first 12 characters are enough to name the case without printing a hundred nines on
    // failure.
    expectNotStoredPage(r, 422, reason, body.substr(0, 12));
    // The same values would be refused again, so the page offers a link back to the form instead
    // of advising another try.
    EXPECT_EQ(r.body.find("and send it again"), std::string::npos);
    EXPECT_NE(r.body.find("href=\"/paramedic\""), std::string::npos);
    // A refusal by the database leaves exactly one line for the operator, and it must name the
    // column concerned.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    EXPECT_NE(lines.find("Age"), std::string::npos) << lines;
  }
  EXPECT_EQ(sqlOut("SELECT COUNT(*) FROM Alert"), "0\n");
}

// The handler asks the Origin check (tests/http/fetch_site_test.cpp holds
// its cases) before anything is read or stored.
TEST_F(AlertsTest, AFormPostedFromAnotherSiteIsRefused) {
  struct Case {
    std::string origin;  // empty: no Origin header
    std::string host;
    bool stored;
  };
  // The accepted cases show what the comparison ignores: letter case, the scheme, and port 80 when
  // written out for http. A missing Origin passes, but the literal word null counts as a foreign
  // site.
  const std::vector<Case> cases = {
      {"", "localhost:3333", true},
      {"http://localhost:3333", "localhost:3333", true},
      {"HTTP://LocalHost:3333", "localhost:3333", true},
      {"https://ed.example.nhs.uk", "ed.example.nhs.uk", true},  // behind a TLS front end
      {"http://ed.example.nhs.uk:80", "ed.example.nhs.uk", true},
      {"http://evil.example", "localhost:3333", false},
      {"null", "localhost:3333", false},  // sandboxed frames and data: pages
  };
  // Counted along with the cases, so adding one to the table needs no change to the final total.
  int expected = 0;
  for (const Case& c : cases) {
    std::string head = "POST /paramedicForm HTTP/1.1\r\nHost: " + c.host + "\r\n";
    if (!c.origin.empty()) head += "Origin: " + c.origin + "\r\n";
    auto r = send(head +
                  "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 5\r\n"
                  "Connection: close\r\n\r\nage=7");
    if (c.stored) {
      ++expected;
      EXPECT_EQ(r.status, 302) << c.origin;
    } else {
      expectNotStoredPage(r, 403, "The alert was sent from another web site.", c.origin);
    }
  }
  EXPECT_EQ(sqlOut("SELECT COUNT(*) FROM Alert"), std::to_string(expected) + "\n");
}

// When the request line carries a full URL, its host replaces the Host header, both for the
// redirect and for the Origin check. The second request proves the latter: its Origin equals the
// Host header b.example but not the target a.example, and it is refused.
TEST_F(AlertsTest, AnAbsoluteFormTargetNamesTheHost) {
  auto r = send(
      "POST http://a.example/paramedicForm HTTP/1.1\r\nHost: b.example\r\nOrigin: "
      "http://a.example\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 5\r\nConnection: "
      "close\r\n\r\n"
      "age=8");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("Location").value_or(""), "http://a.example/paramedic");
  auto foreign = send(
      "POST http://a.example/paramedicForm HTTP/1.1\r\nHost: b.example\r\n"
      "Origin: http://b.example\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(sqlOut("SELECT Age FROM Alert"), "8\n");
}

TEST_F(AlertsTest, MissingTableIsReportedAsNotStored) {
  // The database stays reachable and only the insert fails, which must give 500 and not the 503 of
  // a lost connection.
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
  // Opening the pool succeeds although nothing listens on the port, so the failure shows up only
  // when a request needs a connection. The assertion must come before value() is used.
  ASSERT_TRUE(opened.ok());
  std::unique_ptr<sql::Pool> down = std::move(opened.value());
  http::Router r2;
  r2.handle("/paramedicForm", [&](http::Request& q, http::ResponseWriter& w) {
    alerts::postParamedicForm(*down, q, w);
  });
  // Declared after down and r2 so that it is destroyed first: its handler refers to both and must
  // not outlive them.
  testing_support::TestServer s2(
      [&](http::Request& q, http::ResponseWriter& w) { r2.serve(q, w); });
  CaptureStdout out;
  auto r = testing_support::parseResponse(
      testing_support::exchange(s2.port(),
                                "POST /paramedicForm HTTP/1.1\r\nHost: x\r\nContent-Type: "
                                "application/x-www-form-urlencoded\r\n"
                                "Content-Length: 5\r\nConnection: close\r\n\r\nage=1"));
  std::string lines = out.stop();
  expectNotStoredPage(r, 503, "The database could not be reached.", "database down");
  // Here the form was fine and a later try can succeed, so this page does advise sending it again,
  // unlike the pages for faulty input.
  EXPECT_NE(r.body.find("and send it again"), std::string::npos);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
}

// The page states the limits of the server that read the form, not figures
// of its own: a server given smaller ones says those.
TEST_F(AlertsTest, TheNotStoredPageStatesTheServersOwnLimits) {
  sql::Settings settings = testing_support::testDatabaseSettings(dbName);
  settings.port = 1;  // never reached: the form is refused first
  auto opened = sql::Pool::open(settings);
  ASSERT_TRUE(opened.ok());
  std::unique_ptr<sql::Pool> down = std::move(opened.value());
  // Chosen small and unlike the defaults, so a page with fixed figures in its text would fail.
  http::Limits limits;
  limits.maxUrlencodedBody = 64u << 10;
  limits.maxMultipartParts = 3;
  limits.maxMultipartHeaders = 9;
  limits.maxMultipartTextBytes = 1u << 20;
  testing_support::TestServer limited(
      [&](http::Request& q, http::ResponseWriter& w) { alerts::postParamedicForm(*down, q, w); }, 0,
      limits);
  struct Case {
    std::string contentType;
    std::string body;
    std::string reason;
  };
  // The urlencoded body is 4 + 65536 bytes, 4 over its limit. The multipart form has 4 parts
  // against 3 allowed, while its 4 headers stay under 9.
  const Case cases[] = {
      {"application/x-www-form-urlencoded", "age=" + std::string(64u << 10, '1'),
       "The alert is larger than the 64 KiB limit."},
      {"multipart/form-data; boundary=B", multipartOfParts(4),
       "The form is over its limits of 3 parts, 9 part headers and 1 MiB of text."},
  };
  for (const Case& c : cases) {
    auto r = testing_support::parseResponse(testing_support::exchange(
        limited.port(), "POST /paramedicForm HTTP/1.1\r\nHost: x\r\nContent-Type: " +
                            c.contentType + "\r\nContent-Length: " + std::to_string(c.body.size()) +
                            "\r\nConnection: close\r\n\r\n" + c.body));
    // The pool behind this server cannot connect, so a 413 instead of a 503 shows that the limits
    // apply before the database is tried.
    expectNotStoredPage(r, 413, c.reason, c.contentType);
  }
  // Within them, the same server reads the form (and then finds no database).
  CaptureStdout out;
  auto within = testing_support::parseResponse(testing_support::exchange(
      limited.port(),
      "POST /paramedicForm HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
      "boundary=B\r\nContent-Length: " +
          std::to_string(multipartOfParts(3).size()) + "\r\nConnection: close\r\n\r\n" +
          multipartOfParts(3)));
  // Stops the capture and drops the text; only the response matters here.
  out.stop();
  expectNotStoredPage(within, 503, "The database could not be reached.", "within the limits");
}

TEST_F(AlertsTest, ConcurrentSubmissionsAreEachStoredExactlyOnce) {
  constexpr int kConnections = 50;
  constexpr int kPerConnection = 4;
  std::atomic<int> redirected{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kConnections; ++c) {
    // c is captured by value because the loop goes on changing it while the thread runs. The rest
    // is shared by reference, which is sound because the threads are joined before those variables
    // go away.
    threads.emplace_back([&, c] {
      testing_support::RawClient client(server->port());
      for (int i = 0; i < kPerConnection; ++i) {
        // Gives each request its own background from which its age can be worked out: connection
        // 7, request 3 sends age 7 and background 703, and 703 DIV 100 is 7. This holds only while
        // kPerConnection is at most 100.
        std::string body =
            "age=" + std::to_string(c) + "&background=" + std::to_string(c * 100 + i);
        // Without a Connection: close header, the connection stays open and carries all four
        // requests, so reuse is tested along with concurrency.
        client.send(
            "POST /paramedicForm HTTP/1.1\r\nHost: localhost:3333\r\nContent-Type: "
            "application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
        auto r = testing_support::parseResponse(client.readResponse(false, 10000));
        if (r.status == 302) ++redirected;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(redirected.load(), kConnections * kPerConnection);
  // A lost alert lowers the first number and a doubled one raises it or lowers the distinct
  // backgrounds. The sum counts rows whose age and background belong together, so values mixed
  // between two requests would bring it below 200.
  EXPECT_EQ(sqlOut("SELECT COUNT(*), COUNT(DISTINCT Id), COUNT(DISTINCT BackgroundInfo), "
                   "SUM(BackgroundInfo DIV 100 = Age) FROM Alert"),
            "200\t200\t200\t200\n");
}

TEST_F(AlertsTest, ABodyThatBreaksOffStoresNothing) {
  {
    // The crew's connection drops after part of the body.
    testing_support::RawClient client(server->port());
    client.send(
        "POST /paramedicForm HTTP/1.1\r\nHost: x\r\nContent-Type: "
        "application/x-www-form-urlencoded\r\n"
        "Content-Length: 100\r\n\r\nage=4");
    // Closes only the sending side, after 5 of the 100 announced bytes. The server sees the body
    // end early while the client can still read an answer.
    client.shutdownWrite();
    client.readAll(5000);
  }
  // The first chunk is complete and already holds a readable age=4; the fault is the next size
  // line, since zz is not hexadecimal.
  auto malformed = send(
      "POST /paramedicForm HTTP/1.1\r\nHost: x\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\n"
      "Transfer-Encoding: chunked\r\n\r\n5\r\nage=4\r\nzz\r\n");
  expectNotStoredPage(malformed, 400, "The alert did not arrive whole.", "malformed chunk");
  // The close delimiter arrives in a good chunk, the next chunk line is
  // malformed: the body is read to its end before anything is stored.
  const std::string multipart =
      "--B\r\nContent-Disposition: form-data; name=\"age\"\r\n\r\n6\r\n--B--\r\n";
  // Chunk sizes are written in hexadecimal: the 61 bytes of this form are announced as 3d.
  std::ostringstream chunk;
  chunk << std::hex << multipart.size();
  // The first tail breaks the next chunk size. The second ends the chunks properly with 0 but then
  // has a trailer line without a colon, so the fault lies in the very last part of the message.
  for (const std::string& tail :
       {std::string("zz\r\n"), std::string("0\r\nX: y\r\nbroken\r\n\r\n")}) {
    auto late = send(
        "POST /paramedicForm HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
        "boundary=B\r\n"
        "Transfer-Encoding: chunked\r\n\r\n" +
        chunk.str() + "\r\n" + multipart + "\r\n" + tail);
    expectNotStoredPage(late, 400, "The alert did not arrive whole.", tail);
  }
  // A whole one is still stored.
  EXPECT_EQ(postForm("age=5").status, 302);
  // Only the whole form is there; a 4 or a 6 would mean that a broken request had been stored.
  EXPECT_EQ(sqlOut("SELECT Age FROM Alert"), "5\n");
}
