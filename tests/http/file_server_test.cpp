/*
 * Drives the static file service over real connections and checks the exact status, headers and
 * bytes it answers with. A fixture builds a tree on disk for each test, with a secret file beside
 * the served root, and starts a server whose handler only passes requests on to the file service.
 * Tests send raw request text and parse what comes back, so paths arrive exactly as written. Some
 * modification times are pinned, because expected dates and conditions depend on them. The
 * permission test differs: a forked child answers its requests through an in-memory transport.
 */
#include "http/file_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

using namespace testing_support;

namespace {

// Each time constant and its date string below name the same second and must be changed together,
// since the strings are compared verbatim with Last-Modified. The dates one second earlier and
// later that are written out in the tests depend on them too.
constexpr std::time_t kFileTime = 1600000000;  // Sun, 13 Sep 2020 12:26:40 GMT
constexpr std::time_t kListTime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
const std::string kFileDate = "Sun, 13 Sep 2020 12:26:40 GMT";
const std::string kListDate = "Tue, 14 Nov 2023 22:13:20 GMT";
// The traversal test searches answers for the words "TOP SECRET"; without them in this text, that
// search could never find a leak.
const std::string kSecret = "TOP SECRET beside the root";

// The byte at offset i is the digit i % 10, so the expected body of a range can be read off its
// offsets: 42-42 is "2" and 95-99 is "56789".
std::string digits100() {
  std::string s;
  for (int i = 0; i < 10; ++i) {
    s += "0123456789";
  }
  return s;
}

// The length 16 is given because the literal contains NUL bytes; without it the string would stop
// after the first 8. The 40 filler bytes bring the file to 56.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(40, '\x01');

// Replaces whatever the file held and leaves it with the current modification time, so a test that
// relies on a date has to call setTime afterwards.
void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Whatever the umask, so that the unprivileged child can walk the tree.
void makeDirectory(const std::string& path, mode_t mode = 0755) {
  ::mkdir(path.c_str(), mode);
  // The result of mkdir is not looked at: chmod fails if the directory is not there, and sets the
  // exact mode if it already was. A failed ASSERT leaves only this helper, and the caller carries
  // on.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void setTime(const std::string& path, std::time_t t, long nsec = 0) {
  // utimensat takes the access time first and the modification time second; both are set alike.
  timespec times[2] = {{t, nsec}, {t, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A tree beside a secret file:
//   <tmp>/secret.txt             must never be served
//   <tmp>/root/                  the served root
//     digits.txt  100 bytes, mtime kFileTime + 0.5 s
//     site.css UPPER.CSS image.png page (HTML, no extension) note.qqq blob.qqq
//     song.mp3 (text inside: only the host's MIME database types it)
//     empty.txt  sub/index.html  sub/inner.txt  empty/  "odd dir:1"/
//     list/  the listing fixture, mtime kListTime
class FileServerTest : public ::testing::Test {
 protected:
  // Runs after the members are constructed, so files_ and server_ come into being before root_
  // exists on disk. The file service must therefore not need its directory until a request
  // arrives.
  void SetUp() override {
    makeDirectory(base_);
    writeFile(base_ + "/secret.txt", kSecret);
    makeDirectory(root_);
    writeFile(root_ + "/digits.txt", digits100());
    // The extra half second shows whether times are cut to whole seconds. If-Modified-Since with
    // kFileDate must give 304, but a comparison including the fraction would find the file newer
    // and give 200. It has to follow writeFile, which resets the time.
    setTime(root_ + "/digits.txt", kFileTime, 500000000);
    writeFile(root_ + "/site.css", "body { color: black }\n");
    writeFile(root_ + "/UPPER.CSS", "p {}\n");
    writeFile(root_ + "/image.png", kPng);
    writeFile(root_ + "/page", "<!DOCTYPE html><p>no extension</p>");
    writeFile(root_ + "/note.qqq", "plain words\n");
    // The explicit length keeps the leading NUL; from the bare literal the string, and so the
    // file, would be empty.
    writeFile(root_ + "/blob.qqq", std::string("\x00\x01\x02\x03\xff", 5));
    writeFile(root_ + "/song.mp3", "not really a song\n");
    writeFile(root_ + "/empty.txt", "");
    makeDirectory(root_ + "/sub");
    writeFile(root_ + "/sub/index.html", "<p>sub index</p>");
    writeFile(root_ + "/sub/inner.txt", "inner");
    makeDirectory(root_ + "/empty");
    makeDirectory(root_ + "/odd dir:1");

    const std::string list = root_ + "/list";
    makeDirectory(list);
    for (const char* name : {".dot", "100%.txt", "B.txt", "a b.txt", "a&b<c>.txt", "it's \"q\".txt",
                             "x:y.txt", "\xc3\xa9.txt"}) {
      writeFile(list + "/" + name, "x");
    }
    makeDirectory(list + "/dir");
    // Has to come last, because creating an entry in a directory updates the directory's own
    // modification time.
    setTime(list, kListTime);
  }

  // One request on its own connection; the answer parsed.
  Response fetch(const std::string& target, const std::string& headers = "",
                 const std::string& method = "GET") {
    // The headers text is pasted in as it stands, so every line in it must bring its own "\r\n".
    // Connection: close asks the server to end the connection after this one answer.
    return parseResponse(exchange(server_.port(), method + " " + target +
                                                      " HTTP/1.1\r\nHost: x\r\n" + headers +
                                                      "Connection: close\r\n\r\n"));
  }

  // The order of these members matters: each is initialised from the ones before it. Destruction
  // runs the other way, so server_, whose handler uses files_ through this, goes first and dir_
  // last.
  TempDir dir_;
  const std::string base_ = dir_.path();
  const std::string root_ = base_ + "/root";
  // The file service alone, mounted at "/" without a router, so that every
  // path reaches it exactly as sent.
  const http::FileServer files_{root_};
  TestServer server_{[this](http::Request& request, http::ResponseWriter& response) {
    files_.serve(request, response);
  }};
};

// The message is passed without the newline that ends the body; the comparison adds it.
void expectError(const Response& r, int status, const std::string& message) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options").value_or(""), "nosniff");
  EXPECT_EQ(r.body, message + "\n");
}

TEST_F(FileServerTest, ContentTypeFromExtensionThenSniffedFromTheContent) {
  struct Case {
    std::string target, type;
  };
  // note.qqq and blob.qqq share an extension, so only their bytes can account for their different
  // types. "/sub/" takes its type from the index.html served in its place.
  std::vector<Case> cases = {
      {"/site.css", "text/css; charset=utf-8"},
      {"/UPPER.CSS", "text/css; charset=utf-8"},
      {"/image.png", "image/png"},
      {"/page", "text/html; charset=utf-8"},
      {"/note.qqq", "text/plain; charset=utf-8"},
      {"/blob.qqq", "application/octet-stream"},
      {"/sub/", "text/html; charset=utf-8"},
  };
  // The row is added only where the host has this table. The file holds plain text, so an audio
  // type shows that the extension was consulted before the content.
  if (::access("/etc/mime.types", R_OK) == 0) {
    cases.push_back({"/song.mp3", "audio/mpeg"});
  }
  for (const Case& c : cases) {
    Response r = fetch(c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.header("Content-Type").value_or(""), c.type) << c.target;
    EXPECT_EQ(r.header("Accept-Ranges").value_or(""), "bytes") << c.target;
  }
}

TEST_F(FileServerTest, FileIsSentWholeWithLengthAndDateAndReadAtEveryRequest) {
  Response r = fetch("/digits.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, digits100());
  EXPECT_EQ(r.header("Content-Length").value_or(""), "100");
  EXPECT_EQ(r.header("Last-Modified").value_or(""), kFileDate);

  Response png = fetch("/image.png");
  EXPECT_EQ(png.body, kPng);

  // Larger than any buffer on the way, so it goes out by sendfile in parts.
  std::string big(3 << 20, '\0');
  // The pattern repeats only every 251 bytes, a length that divides no power of two. A part sent
  // twice or from a wrong offset of a usual buffer size therefore shifts the bytes and fails the
  // comparison.
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>(i * 7 % 251);
  }
  writeFile(root_ + "/big.bin", big);
  Response large = fetch("/big.bin");
  EXPECT_EQ(large.header("Content-Length").value_or(""), std::to_string(big.size()));
  // Compared inside EXPECT_TRUE so that a failure prints the size and not two strings of 3 MiB.
  EXPECT_TRUE(large.body == big) << "size " << large.body.size();

  Response empty = fetch("/empty.txt");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.header("Content-Length").value_or(""), "0");
  EXPECT_EQ(empty.body, "");

  // The file is changed while the server is already running, so contents remembered from its start
  // would show up here.
  writeFile(root_ + "/site.css", "edited\n");
  EXPECT_EQ(fetch("/site.css").body, "edited\n");
}

TEST_F(FileServerTest, EveryMethodGetsTheSameAnswerAndHeadOnlyTheHead) {
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "OPTIONS"}) {
    Response r = fetch("/image.png", "", method);
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, kPng) << method;
  }
  // On one connection: a HEAD answer must carry no body, or the GET after it
  // would be read from the wrong place.
  RawClient client(server_.port());
  ASSERT_TRUE(client.connected());
  // Both requests go out in one send, so the second can already be waiting while the first is
  // answered.
  client.send(
      "HEAD /digits.txt HTTP/1.1\r\nHost: x\r\n\r\nGET /site.css HTTP/1.1\r\nHost: x\r\n\r\n");
  Response head = parseResponse(client.readResponse(true));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length").value_or(""), "100");
  EXPECT_EQ(head.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(head.body, "");
  Response next = parseResponse(client.readResponse());
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "body { color: black }\n");
}

TEST_F(FileServerTest, CanonicalRedirectsAreRelativeKeepTheQueryAndHaveNoBody) {
  struct Case {
    std::string target, location;
  };
  // Locations resolve against the request path. From "/sub/index.html", "./" leads to "/sub/";
  // from "/sub", "sub/" leads to "/sub/" as well; from "/site.css/", "../site.css" climbs out of
  // the supposed directory to "/site.css".
  const std::vector<Case> cases = {
      {"/index.html", "./"},
      {"/sub/index.html", "./"},
      {"/sub/index.html?a=1&b=2", "./?a=1&b=2"},
      {"/no/such/dir/index.html", "./"},  // before anything is opened
      {"/sub", "sub/"},
      {"/sub?q=x%20y", "sub/?q=x%20y"},
      {"/list/dir", "dir/"},
      {"/odd%20dir:1", "./odd%20dir:1/"},  // the colon must not read as a scheme
      {"/site.css/", "../site.css"},
      {"/sub/inner.txt/?v=2", "../inner.txt?v=2"},
  };
  for (const Case& c : cases) {
    Response r = fetch(c.target);
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.header("Location").value_or("(none)"), c.location) << c.target;
    EXPECT_EQ(r.body, "") << c.target;
    // Content-Length may be left out of a redirect, but if it is present it must be 0.
    EXPECT_EQ(r.header("Content-Length").value_or("0"), "0") << c.target;
  }
}

TEST_F(FileServerTest, DirectoryServesItsIndexElseAnExactListing) {
  Response index = fetch("/sub/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<p>sub index</p>");

  Response list = fetch("/list/");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.header("Content-Type").value_or(""), "text/html; charset=utf-8");
  // The directory's own modification time dates the listing. In the body below, an href is
  // percent-encoded and then HTML-escaped, while the visible name is only escaped. So "%" becomes
  // "%25" in the href, "&" passes the first step and becomes "&amp;" in both places, and "x:y.txt"
  // gets "./" in front so that "x:" is not taken for a scheme.
  EXPECT_EQ(list.header("Last-Modified").value_or(""), kListDate);
  // Byte-wise order (upper case before lower, UTF-8 last), dotfiles listed,
  // directories not put first, hrefs percent-encoded, names escaped.
  EXPECT_EQ(list.body,
            "<pre>\n"
            "<a href=\".dot\">.dot</a>\n"
            "<a href=\"100%25.txt\">100%.txt</a>\n"
            "<a href=\"B.txt\">B.txt</a>\n"
            "<a href=\"a%20b.txt\">a b.txt</a>\n"
            "<a href=\"a&amp;b%3Cc%3E.txt\">a&amp;b&lt;c&gt;.txt</a>\n"
            "<a href=\"dir/\">dir/</a>\n"
            "<a href=\"it%27s%20%22q%22.txt\">it&#39;s &#34;q&#34;.txt</a>\n"
            "<a href=\"./x:y.txt\">x:y.txt</a>\n"
            "<a href=\"%C3%A9.txt\">\xc3\xa9.txt</a>\n"
            "</pre>\n");

  EXPECT_EQ(fetch("/empty/").body, "<pre>\n</pre>\n");
  Response head = fetch("/list/", "", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  // Every listed href leads to its entry.
  EXPECT_EQ(fetch("/list/100%25.txt").body, "x");
  // The target has a plain "&" because a browser undoes the HTML escaping of the href before it
  // sends the request.
  EXPECT_EQ(fetch("/list/a&b%3Cc%3E.txt").body, "x");
  EXPECT_EQ(fetch("/list/it%27s%20%22q%22.txt").body, "x");
  EXPECT_EQ(fetch("/list/%C3%A9.txt").body, "x");
  EXPECT_EQ(fetch("/list/.dot").body, "x");

  EXPECT_EQ(fetch("/list/", "If-Modified-Since: " + kListDate + "\r\n").status, 304);
  EXPECT_EQ(fetch("/list/", "If-Modified-Since: Tue, 14 Nov 2023 22:13:19 GMT\r\n").status, 200);
}

TEST_F(FileServerTest, ConditionalRequestsFollowTheOrderOfEvaluation) {
  struct Case {
    std::string method, headers;
    int status;
  };
  const std::string earlier = "Sun, 13 Sep 2020 12:26:39 GMT";
  const std::string later = "Sun, 13 Sep 2020 12:26:41 GMT";
  // Several rows pair a header that decides with one that must then be ignored. With If-None-Match
  // "abc" and If-Modified-Since kFileDate, the date alone would give 304, but the tag condition is
  // present and holds, so the date is not asked and the answer is 200.
  const std::vector<Case> cases = {
      {"GET", "", 200},
      // If-Modified-Since, at second granularity (the file's time has 0.5 s).
      {"GET", "If-Modified-Since: " + kFileDate, 304},
      {"HEAD", "If-Modified-Since: " + kFileDate, 304},
      {"GET", "If-Modified-Since: " + later, 304},
      {"GET", "If-Modified-Since: " + earlier, 200},
      {"POST", "If-Modified-Since: " + kFileDate, 200},
      {"GET", "If-Modified-Since: Sunday, 13-Sep-20 12:26:40 GMT", 304},
      {"GET", "If-Modified-Since: Thu Oct  1 00:00:00 2020", 304},
      {"GET", "If-Modified-Since: yesterday", 200},
      {"GET", "If-Modified-Since: Sun, 13 Sep 2020 12:26:40 UTC", 200},
      // If-Unmodified-Since; 30 February is no date and is ignored.
      {"GET", "If-Unmodified-Since: " + kFileDate, 200},
      {"GET", "If-Unmodified-Since: " + earlier, 412},
      {"GET", "If-Unmodified-Since: Sun, 30 Feb 2020 00:00:00 GMT", 200},
      {"PUT", "If-Unmodified-Since: " + earlier, 412},
      // No tags are issued: "*" matches, any listed tag does not.
      {"GET", "If-Match: *", 200},
      {"GET", "If-Match: \"abc\"", 412},
      {"GET", "If-Match: W/\"abc\", \"def\"", 412},
      {"GET", "If-Match: *\r\nIf-Unmodified-Since: " + earlier, 200},
      {"GET", "If-None-Match: *", 304},
      {"HEAD", "If-None-Match: *", 304},
      {"POST", "If-None-Match: *", 412},
      {"GET", "If-None-Match: \"abc\"", 200},
      {"GET", "If-None-Match: \"abc\"\r\nIf-Modified-Since: " + kFileDate, 200},
      {"GET", "If-Match: \"abc\"\r\nIf-None-Match: *", 412},
      {"GET", "If-Unmodified-Since: " + later + "\r\nIf-None-Match: *", 304},
  };
  for (const Case& c : cases) {
    // Adds the line end that fetch() expects. An empty string must stay empty, since a lone "\r\n"
    // would end the request head before its Connection line.
    Response r = fetch("/digits.txt", c.headers.empty() ? "" : c.headers + "\r\n", c.method);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.headers;
    if (r.status == 304 || r.status == 412) {
      EXPECT_EQ(r.body, "") << c.headers;
    }
    if (r.status == 304) {
      EXPECT_EQ(r.header("Last-Modified").value_or(""), kFileDate);
      EXPECT_FALSE(r.header("Content-Type")) << c.headers;
    }
    if (r.status == 200 && c.method != "HEAD") {
      EXPECT_EQ(r.body, digits100()) << c.headers;
    }
  }
}

// A modification time of the epoch stands for "unknown": no Last-Modified,
// and dates in conditions are not compared with it. A time before the epoch
// is a time like any other.
TEST_F(FileServerTest, AFileDatedTheEpochHasNoLastModified) {
  struct Case {
    std::time_t mtime;
    std::optional<std::string> lastModified;
    int status;  // asked If-Modified-Since the fixture's date
  };
  // The date asked about is in 2020, later than all three times, so a file with a known time
  // answers 304. Only the time 0 gives 200, while one second to either side of it behaves
  // normally.
  const std::vector<Case> cases = {
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT", 304},
      {0, std::nullopt, 200},
      {1, "Thu, 01 Jan 1970 00:00:01 GMT", 304},
  };
  for (const Case& c : cases) {
    setTime(root_ + "/site.css", c.mtime);
    Response r = fetch("/site.css", "If-Modified-Since: " + kFileDate + "\r\n");
    EXPECT_EQ(r.header("Last-Modified"), c.lastModified) << c.mtime;
    EXPECT_EQ(r.status, c.status) << c.mtime;
  }
}

TEST_F(FileServerTest, SingleRangesAreAnsweredWithPartialContent) {
  struct Case {
    std::string range, contentRange, body;
  };
  const std::string d = digits100();
  // For a file of 100 bytes, "-5" starts at 100 - 5 = 95, and an end of 1000 is cut to the last
  // byte, 99. A suffix longer than the file covers all of it, yet is still answered with 206 and a
  // Content-Range.
  const std::vector<Case> cases = {
      {"bytes=0-9", "bytes 0-9/100", "0123456789"},
      {"bytes=-5", "bytes 95-99/100", "56789"},
      {"bytes=95-", "bytes 95-99/100", "56789"},
      {"bytes=90-1000", "bytes 90-99/100", d.substr(90)},
      {"bytes=-500", "bytes 0-99/100", d},
      {"bytes=42-42", "bytes 42-42/100", "2"},
      {"bytes= 3 - 4 ", "bytes 3-4/100", "34"},
      {"bytes=100-,0-1", "bytes 0-1/100", "01"},  // the unsatisfiable one is dropped
      {"bytes=99999999999999999999999-,5-6", "bytes 5-6/100", "56"},
  };
  for (const Case& c : cases) {
    Response r = fetch("/digits.txt", "Range: " + c.range + "\r\n");
    EXPECT_EQ(r.status, 206) << c.range;
    EXPECT_EQ(r.header("Content-Range").value_or(""), c.contentRange) << c.range;
    EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; charset=utf-8") << c.range;
    EXPECT_EQ(r.header("Content-Length").value_or(""), std::to_string(c.body.size())) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
  }
  Response head = fetch("/digits.txt", "Range: bytes=0-9\r\n", "HEAD");
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.header("Content-Length").value_or(""), "10");
  EXPECT_EQ(head.body, "");
  // Every method gets the same answer, ranges included.
  EXPECT_EQ(fetch("/digits.txt", "Range: bytes=0-1\r\n", "POST").status, 206);
}

TEST_F(FileServerTest, SeveralRangesMakeAMultipartBodyOfExactLength) {
  // The first header asks for two separate pieces. The second asks for 0-5 and 3-8, which overlap
  // but add up to 12 of 100 bytes, so both parts are sent as asked and not merged.
  for (const std::string& range : {std::string("bytes=0-2,-3"), std::string("bytes=0-5,3-8")}) {
    Response r = fetch("/digits.txt", "Range: " + range + "\r\n");
    ASSERT_EQ(r.status, 206) << range;
    std::string type = r.header("Content-Type").value_or("");
    const std::string prefix = "multipart/byteranges; boundary=";
    // Asserted and not merely expected, because the boundary is cut out from behind this prefix on
    // the next line.
    ASSERT_EQ(type.substr(0, prefix.size()), prefix) << type;
    std::string boundary = type.substr(prefix.size());
    EXPECT_EQ(boundary.size(), 60u);
    EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos) << boundary;
    // A part starts directly with its "--" line. The line break before a later boundary belongs to
    // that delimiter and not to the data, so it is added between the parts and before the closing
    // line. Content-Length has to count all of this as well as the file's bytes.
    auto part = [&](const std::string& contentRange, const std::string& data) {
      return "--" + boundary + "\r\nContent-Range: " + contentRange +
             "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + data;
    };
    std::string expected =
        range == "bytes=0-2,-3"
            ? part("bytes 0-2/100", "012") + "\r\n" + part("bytes 97-99/100", "789")
            : part("bytes 0-5/100", "012345") + "\r\n" + part("bytes 3-8/100", "345678");
    expected += "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(r.body, expected) << range;
    EXPECT_EQ(r.header("Content-Length").value_or(""), std::to_string(expected.size())) << range;
  }
  // A fresh boundary for each answer.
  EXPECT_NE(fetch("/digits.txt", "Range: bytes=0-1,5-6\r\n").header("Content-Type"),
            fetch("/digits.txt", "Range: bytes=0-1,5-6\r\n").header("Content-Type"));
}

TEST_F(FileServerTest, UnsatisfiableMalformedAndOversizedRanges) {
  // The last byte of the file is 99, so a range starting at 100 selects nothing, and "-0" asks for
  // the last zero bytes. The answer is 416 only when no range in the header is left, and it tells
  // the real size.
  for (const char* range : {"bytes=100-", "bytes=-0", "bytes=200-300,150-", "bytes=100-100"}) {
    Response r = fetch("/digits.txt", std::string("Range: ") + range + "\r\n");
    EXPECT_EQ(r.status, 416) << range;
    EXPECT_EQ(r.header("Content-Range").value_or(""), "bytes */100") << range;
    EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; charset=utf-8") << range;
  }
  // Ignored: malformed headers, ranges adding up to more than the file, a
  // range on an empty file, and more ranges than are honoured.
  for (const std::string& range :
       {std::string("bytes=5-1"), std::string("bytes=abc"), std::string("items=0-1"),
        std::string("bytes=1-2-3"), std::string("bytes="), std::string("bytes=--1"),
        std::string("bytes=+1-2"), std::string("bytes=0-60,40-99"), std::string("bytes=0-1,x")}) {
    // "0-60,40-99" is well formed but adds up to 61 + 60 = 121 bytes, more than the file's 100, so
    // the whole file is sent instead.
    Response r = fetch("/digits.txt", "Range: " + range + "\r\n");
    EXPECT_EQ(r.status, 200) << range;
    EXPECT_EQ(r.body, digits100()) << range;
    EXPECT_FALSE(r.header("Content-Range")) << range;
  }
  // 101 one-byte ranges of a 1000-byte file would fit, but are more parts
  // than are honoured; 100 are.
  writeFile(root_ + "/kilo.txt", std::string(1000, 'k'));
  std::string many = "bytes=0-0";
  // Adds 5-5, 10-10 and so on up to 495-495: 99 ranges which, with the 0-0 already there, make
  // exactly 100. The later request appends 999-999 as the 101st.
  for (int i = 1; i < 100; ++i) {
    many += "," + std::to_string(i * 5) + "-" + std::to_string(i * 5);
  }
  EXPECT_EQ(fetch("/kilo.txt", "Range: " + many + "\r\n").status, 206);
  Response tooMany = fetch("/kilo.txt", "Range: " + many + ",999-999\r\n");
  EXPECT_EQ(tooMany.status, 200);
  EXPECT_EQ(tooMany.body, std::string(1000, 'k'));

  Response empty = fetch("/empty.txt", "Range: bytes=0-\r\n");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
}

TEST_F(FileServerTest, IfRangeAllowsTheRangeOnlyForTheExactDate) {
  struct Case {
    std::string ifRange;
    int status;
  };
  // A later date fails here just as an earlier one does, unlike in If-Modified-Since. A failed
  // If-Range is no error: the Range header is ignored and the whole file is sent with 200.
  const std::vector<Case> cases = {
      {kFileDate, 206},
      {"Sun, 13 Sep 2020 12:26:41 GMT", 200},
      {"Sun, 13 Sep 2020 12:26:39 GMT", 200},
      {"\"some-tag\"", 200},
      {"not a date", 200},
  };
  for (const Case& c : cases) {
    Response r = fetch("/digits.txt", "Range: bytes=0-1\r\nIf-Range: " + c.ifRange + "\r\n");
    EXPECT_EQ(r.status, c.status) << c.ifRange;
    EXPECT_EQ(r.body, c.status == 206 ? "01" : digits100()) << c.ifRange;
  }
}

TEST_F(FileServerTest, NothingAboveTheRootCanBeNamed) {
  // The climbs come with plain and encoded dots, encoded slashes and backslashes, doubled slashes,
  // a detour through an existing directory and an absolute-form target, so that decoding and path
  // cleaning are tried in combination.
  const std::vector<std::string> attempts = {
      "/../secret.txt",
      "/../../../secret.txt",
      "/%2e%2e/secret.txt",
      "/%2E%2E/%2e%2e/secret.txt",
      "/..%2fsecret.txt",
      "/%2e%2e%2fsecret.txt",
      "/sub/..%2f..%2fsecret.txt",
      "/.%2e/secret.txt",
      "//../secret.txt",
      "/sub//..//..//secret.txt",
      "/sub/../../secret.txt",
      "/..%5csecret.txt",
      "/%2e%2e%2f%2e%2e%2froot%2f..%2fsecret.txt",
      "http://x/../secret.txt",
  };
  for (const std::string& target : attempts) {
    Response r = fetch(target);
    // The exact status is left open, as the spellings may fail in different ways. The body is
    // searched separately so that the secret is noticed under any status.
    EXPECT_EQ(r.body.find("TOP SECRET"), std::string::npos) << target;
    EXPECT_NE(r.status, 200) << target;
  }
  // The same cleaning lets a climb that stays inside reach its file.
  EXPECT_EQ(fetch("/sub/../site.css").body, "body { color: black }\n");
  // Percent escapes are decoded before the path is cleaned, so this equals the line above. In the
  // last check ".." at the top has nothing to remove and is dropped, which turns
  // "/../../digits.txt" into "/digits.txt".
  EXPECT_EQ(fetch("/sub/%2e%2e/site.css").body, "body { color: black }\n");
  EXPECT_EQ(fetch("//sub//inner.txt").body, "inner");
  EXPECT_EQ(fetch("/../../digits.txt").body, digits100());
}

TEST_F(FileServerTest, ErrorAnswersByCause) {
  expectError(fetch("/missing.txt"), 404, "404 page not found");
  expectError(fetch("/no/such/dir/"), 404, "404 page not found");
  expectError(fetch("/site.css/x"), 404, "404 page not found");  // runs through a plain file
  // The escape decodes to a NUL byte, which cannot be part of a file name handed to the system.
  // The answer is 500, not the 404 of a missing file.
  expectError(fetch("/a%00b.txt"), 500, "500 Internal Server Error");
  // The link points to itself, so resolving it never reaches a file and the system gives up with
  // an error other than "not found".
  ASSERT_EQ(::symlink("loop", (root_ + "/loop").c_str()), 0);
  expectError(fetch("/loop"), 500, "500 Internal Server Error");
  // A FIFO has no length: refused at once rather than waited on.
  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0644), 0);
  expectError(fetch("/fifo"), 500, "500 Internal Server Error");
}

using testing_support::StringTransport;

TEST_F(FileServerTest, UnreadableFileIsForbidden) {
  writeFile(root_ + "/locked.txt", "locked");
  ::chmod((root_ + "/locked.txt").c_str(), 0);
  // The file inside keeps its ordinary mode; it is the directory without search permission that
  // makes it unreachable. This refusal must end in 403 too, and not in 404.
  makeDirectory(root_ + "/closed");
  writeFile(root_ + "/closed/inside.txt", "inside");
  ::chmod((root_ + "/closed").c_str(), 0);
  // Some accounts other than root can read past file modes as well. The test would prove nothing
  // there, so it is skipped.
  if (::geteuid() != 0 && ::access((root_ + "/locked.txt").c_str(), R_OK) == 0) {
    GTEST_SKIP() << "this account can read a file of mode 000";
  }

  // Root reads everything, so the requests are served by a child that has
  // given up root for nobody; it writes the answers to a pipe.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // Only the forking thread lives on in the child, so the child does not rely on server_ but calls
  // a FileServer of its own directly. It leaves through _exit, which keeps the test framework and
  // the fixture's destructors from running a second time.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    // The group is changed first, because once the user is no longer root the process may not
    // change its group any more. Exit status 3 tells the parent to skip the test rather than fail
    // it.
    if (::geteuid() == 0 &&
        (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
      ::_exit(3);
    }
    std::string all;
    for (const char* target : {"/locked.txt", "/closed/inside.txt", "/site.css"}) {
      StringTransport transport;
      http::Request request = http::Request::make("GET", target);
      {
        // The inner block destroys the writer before transport.out is read, so nothing it might
        // still hold is missed.
        http::ResponseWriter response(transport, request, false);
        http::FileServer(root_).serve(request, response);
        response.finish();
      }
      all += transport.out + "\n=====\n";
    }
    // The result can be ignored here: if the write fell short, the last separator would be lost
    // and the parent's check for three answers would fail.
    ssize_t ignored = ::write(pipeFds[1], all.data(), all.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string all;
  char buf[4096];
  // Reading ends when the last write end of the pipe is closed, which is why the parent has closed
  // its own copy first. It comes before waitpid because a child blocked on a full pipe would never
  // exit.
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) {
    all.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod((root_ + "/closed").c_str(), 0755);  // so that the temporary tree can be removed
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
    GTEST_SKIP() << "cannot drop to uid 65534";
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::vector<Response> answers;
  // The separator is 7 bytes long, five "=" between two newlines, so end + 7 is where the next
  // answer begins.
  for (std::size_t pos = 0, end; (end = all.find("\n=====\n", pos)) != std::string::npos;
       pos = end + 7) {
    answers.push_back(parseResponse(all.substr(pos, end - pos)));
  }
  ASSERT_EQ(answers.size(), 3u) << all;
  expectError(answers[0], 403, "403 Forbidden");
  expectError(answers[1], 403, "403 Forbidden");
  // This also serves as the control: it shows that the unprivileged child could reach the root at
  // all, so the two refusals come from the modes set above.
  EXPECT_EQ(answers[2].status, 200);  // the rest of the tree still serves
}

}  // namespace
