#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <initializer_list>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fiber/fiber.h"
#include "http/fd.h"
#include "support/test_support.h"

namespace {

using testing_support::CaptureStdout;
using testing_support::exchange;
using testing_support::RawClient;
using testing_support::TestServer;

using testing_support::normalized;

std::string readWholeBody(http::Request& request, bool& failed) {
  std::string body;
  char buf[1000];
  for (int i = 0; i < 100000; ++i) {
    Result<std::size_t> n = request.readBody(buf, sizeof buf);
    if (!n.ok()) {
      failed = true;
      break;
    }
    if (*n == 0) break;
    body.append(buf, *n);
  }
  return body;
}

// Answers "METHOD TARGET [BODY]" after reading the whole body.
void echo(http::Request& request, http::ResponseWriter& response) {
  bool failed = false;
  std::string body = readWholeBody(request, failed);
  response.setHeader("Content-Type", "text/plain");
  response.write(request.method + " " + request.target + " [" + body + (failed ? " !" : "") + "]");
}

std::string echoed(const std::string& text, bool close = false) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: *\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n" +
         text;
}

const std::string kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nDate: "
    "*\r\nContent-Length: 15\r\n"
    "Connection: close\r\n\r\n400 Bad Request";

// Whether the server closes the connection: the read meets its FIN (or a
// reset, when bytes it never read were left), not the end of the wait.
bool closedByServer(RawClient& client) {
  client.readAll(60000);
  return client.peerClosed();
}

TEST(Server, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
  TestServer server(echo);
  RawClient client(server.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("GET /one HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(normalized(client.readResponse()), echoed("GET /one []"));
  // Three requests in one packet, the last one closing.
  ASSERT_TRUE(
      client.send("POST /two HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz"
                  "PUT /three HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
                  "chunked\r\n\r\n2\r\nab\r\n1;ext=1\r\nc\r\n0\r\nX-Trailer: t\r\n\r\n"
                  "GET /four HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"
                  "GET /never HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::string expected =
      echoed("POST /two [xyz]") + echoed("PUT /three [abc]") + echoed("GET /four []", true);
  EXPECT_EQ(normalized(client.readAll(3000)), expected);
}

// An idle connection's first read is a small one: requests that end just
// before, at and after its end, or far beyond it, each arriving whole on a
// connection that waits for its next request.
TEST(Server, AnswersRequestsOfAnyLengthOnAnIdleConnection) {
  TestServer server(echo);
  RawClient client(server.port());
  ASSERT_TRUE(client.connected());
  for (std::size_t length : {std::size_t{60}, std::size_t{1023}, std::size_t{1024},
                             std::size_t{1025}, std::size_t{2048}, std::size_t{20000}}) {
    SCOPED_TRACE(length);
    const std::string start = "GET /p HTTP/1.1\r\nHost: h\r\nX-Pad: ";
    const std::string end = "\r\n\r\n";
    std::string request = start + std::string(length - start.size() - end.size(), 'x') + end;
    ASSERT_EQ(request.size(), length);
    ASSERT_TRUE(client.send(request));
    EXPECT_EQ(normalized(client.readResponse()), echoed("GET /p []"));
  }
  // A body that reaches past the first read.
  std::string body(1500, 'b');
  ASSERT_TRUE(client.send("POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 1500\r\n\r\n" + body));
  EXPECT_EQ(normalized(client.readResponse()), echoed("POST /b [" + body + "]"));
}

TEST(Server, SpeaksHttp10) {
  TestServer server(echo);
  // Without keep-alive the connection ends after one answer.
  RawClient plain(server.port());
  ASSERT_TRUE(plain.send("GET /old HTTP/1.0\r\n\r\nGET /again HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(normalized(plain.readAll(3000)), echoed("GET /old []", true));

  RawClient kept(server.port());
  ASSERT_TRUE(kept.send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  std::string keepAlive =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: *\r\nContent-Length: 9\r\n"
      "Connection: keep-alive\r\n\r\nGET /a []";
  EXPECT_EQ(normalized(kept.readResponse()), keepAlive);
  ASSERT_TRUE(kept.send("GET /b HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(normalized(kept.readAll(3000)), echoed("GET /b []", true));
}

std::string headOfSize(std::size_t size) {
  std::string prefix = "GET / HTTP/1.1\r\nHost: h\r\nX-Fill: ";
  std::string suffix = "\r\n\r\n";
  return prefix + std::string(size - prefix.size() - suffix.size(), 'f') + suffix;
}

TEST(Server, RefusesRequestHeadsOverTheLimit) {
  std::atomic<int> calls{0};
  TestServer server([&calls](http::Request& request, http::ResponseWriter& response) {
    ++calls;
    response.write(std::to_string(request.headers.at(1).value.size()));
  });
  std::string longest = headOfSize(http::kDefaultLimits.maxRequestHead);
  testing_support::Response ok = testing_support::parseResponse(exchange(server.port(), longest));
  EXPECT_EQ(ok.status, 200);
  // All but the 37 bytes of request line, Host field, field name and ends.
  EXPECT_EQ(ok.body, std::to_string(http::kDefaultLimits.maxRequestHead - 37));

  std::string tooLong = headOfSize(http::kDefaultLimits.maxRequestHead + 1);
  EXPECT_EQ(normalized(exchange(server.port(), tooLong)),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nDate: *\r\n"
            "Content-Length: 35\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
  // A head that never ends is cut off at the limit too.
  EXPECT_EQ(testing_support::parseResponse(
                exchange(server.port(), "GET / HTTP/1.1\r\nX: " + std::string(3u << 20, 'x')))
                .status,
            431);
  EXPECT_EQ(calls, 1);
}

TEST(Server, RefusesMalformedRequestsAndSmugglingShapes) {
  std::atomic<int> calls{0};
  TestServer server([&calls](http::Request& request, http::ResponseWriter& response) {
    ++calls;
    echo(request, response);
  });
  const char* head = "POST / HTTP/1.1\r\nHost: h\r\n";
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;
  };
  const Case cases[] = {
      {"no version", "GET /\r\n\r\n"},
      {"bad method", "G(T / HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"extra word", "GET / HTTP/1.1 x\r\nHost: h\r\n\r\n"},
      {"bare line feeds", "GET / HTTP/1.1\nHost: h\n\n"},
      // Not a request line of another version: its line ends are malformed.
      {"bare line feeds, then a CRLF", "GET / HTTP/1.1\nHost: x\n\n\r\n"},
      {"folded coding", std::string(head) + "Transfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n"},
      {"folded length", std::string(head) + "Content-Length:\r\n 3\r\n\r\nabc"},
      {"folded trailer field",
       std::string(head) + "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX: a\r\n b\r\n\r\n"},
      {"folded value of another field", "GET / HTTP/1.1\r\nHost: h\r\nX-A: one\r\n\ttwo\r\n\r\n"},
      {"folded host", "GET / HTTP/1.1\r\nHost:\r\n h\r\n\r\n"},
      {"host list", "GET / HTTP/1.1\r\nHost: a, b\r\n\r\n"},
      {"host list without space", "GET / HTTP/1.1\r\nHost: a,b\r\n\r\n"},
      {"host with userinfo", "GET / HTTP/1.1\r\nHost: u@a\r\n\r\n"},
      {"host with a path", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n"},
      {"absolute target with userinfo", "GET http://u@a/ HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"space in field name", "GET / HTTP/1.1\r\nHost: h\r\nBad Name: y\r\n\r\n"},
      {"space before colon", "GET / HTTP/1.1\r\nHost: h\r\nContent-Length : 3\r\n\r\nabc"},
      {"field without colon", "GET / HTTP/1.1\r\nHost: h\r\nNoColon\r\n\r\n"},
      {"control byte in value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\x01z\r\n\r\n"},
      {"no host", "GET / HTTP/1.1\r\n\r\n"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
      {"relative target", "GET er HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"star for GET", "GET * HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"broken escape", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"length and chunked",
       std::string(head) + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
           smuggled},
      {"chunked and length",
       std::string(head) + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" +
           smuggled},
      {"differing lengths",
       std::string(head) + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!"},
      {"differing length list", std::string(head) + "Content-Length: 5, 6\r\n\r\nhello!"},
      {"negative length", std::string(head) + "Content-Length: -1\r\n\r\n"},
      {"signed length", std::string(head) + "Content-Length: +5\r\n\r\nhello"},
      {"length with junk", std::string(head) + "Content-Length: 5x\r\n\r\nhello"},
      {"coding not chunked", std::string(head) + "Transfer-Encoding: gzip\r\n\r\n" + smuggled},
      {"chunked not last", std::string(head) + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n"},
      {"chunked then other field",
       std::string(head) +
           "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n0\r\n\r\n"},
      {"chunked twice", std::string(head) + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n"},
      {"empty coding", std::string(head) + "Transfer-Encoding: \r\n\r\n"},
      {"chunked in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"chunk size not hex",
       std::string(head) + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n"},
      {"chunk size 0x",
       std::string(head) + "Transfer-Encoding: chunked\r\n\r\n0x5\r\nhello\r\n0\r\n\r\n"},
      {"negative chunk size",
       std::string(head) + "Transfer-Encoding: chunked\r\n\r\n-1\r\nh\r\n0\r\n\r\n"},
      {"space before chunk size",
       std::string(head) + "Transfer-Encoding: chunked\r\n\r\n 5\r\nhello\r\n0\r\n\r\n"},
      {"chunk size overflow",
       std::string(head) +
           "Transfer-Encoding: chunked\r\n\r\n10000000000000005\r\nhello\r\n0\r\n\r\n"},
      {"chunk longer than its size",
       std::string(head) + "Transfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(normalized(exchange(server.port(), c.request)), kBadRequest) << c.name;
  // Only the bodies whose framing looked fine at first reached the handler.
  EXPECT_EQ(calls, 7);
}

TEST(Server, RefusesTransferCodingsItCannotDecodeAndOtherVersions) {
  TestServer server(echo);
  EXPECT_EQ(
      testing_support::parseResponse(exchange(server.port(),
                                              "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
                                              "gzip, chunked\r\n\r\n0\r\n\r\n"))
          .status,
      501);
  for (const char* version : {"HTTP/2.0", "HTTP/1.2", "HTTP/0.9"})
    EXPECT_EQ(normalized(
                  exchange(server.port(), std::string("GET / ") + version + "\r\nHost: h\r\n\r\n")),
              "HTTP/1.1 505 HTTP Version Not Supported\r\nContent-Type: text/plain; "
              "charset=utf-8\r\nDate: *\r\n"
              "Content-Length: 30\r\nConnection: close\r\n\r\n505 HTTP Version Not Supported");
  // Expect lines are read as one list, however they are split.
  for (const char* expect :
       {"Expect: 200-ok\r\n", "Expect: 100-continue, 200-ok\r\n",
        "Expect: 100-continue\r\nExpect: 200-ok\r\n", "Expect: 200-ok\r\nExpect: 100-continue\r\n"})
    EXPECT_EQ(testing_support::parseResponse(
                  exchange(server.port(), std::string("POST / HTTP/1.1\r\nHost: h\r\n") + expect +
                                              "Content-Length: 2\r\n\r\nab"))
                  .status,
              417)
        << expect;
}

TEST(Server, AcceptsHostsThatAreWellFormed) {
  TestServer server(echo);
  for (const char* host : {"localhost:3333", "LOCALHOST", "10.0.0.1:80", "[::1]:3333", "[::1]",
                           "a-b.example", "x%41y", "h:", ""})
    EXPECT_EQ(testing_support::parseResponse(
                  exchange(server.port(), std::string("GET / HTTP/1.1\r\nHost: ") + host +
                                              "\r\nConnection: close\r\n\r\n"))
                  .status,
              200)
        << host;
}

TEST(Server, AcceptsTheBodyShapesThatAreWellFormed) {
  TestServer server(echo);
  struct Case {
    std::string request;
    std::string text;
  };
  const Case cases[] = {
      {"POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
       "POST /a [abc]"},
      {"POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 3, 3\r\n\r\nabc", "POST /a [abc]"},
      {"POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
       "Chunked\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n",
       "POST /a [0123456789]"},
      {"POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", "POST /a []"},
      {"\r\n\r\nGET /after-blank-lines HTTP/1.1\r\nHost: h\r\n\r\n", "GET /after-blank-lines []"},
      {"GET http://example.org/x?y HTTP/1.1\r\nHost: example.org\r\n\r\n",
       "GET http://example.org/x?y []"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(normalized(exchange(server.port(), c.request)), echoed(c.text)) << c.request;
  EXPECT_EQ(normalized(exchange(server.port(), "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n")),
            "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\n\r\n");
}

TEST(Server, SendsContinueWhenTheHandlerFirstReadsTheBody) {
  TestServer server(echo);
  RawClient client(server.port());
  ASSERT_TRUE(client.send(
      "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(client.readResponse(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.send("hello"));
  EXPECT_EQ(normalized(client.readResponse()), echoed("POST /x [hello]"));
  // The connection goes on.
  ASSERT_TRUE(client.send("GET /y HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(normalized(client.readResponse()), echoed("GET /y []"));
}

void ignoreBody(http::Request& request, http::ResponseWriter& response) {
  response.setHeader("Content-Type", "text/plain");
  response.write("ignored " + request.target);
}

TEST(Server, AnswersWithoutContinueAndClosesWhenTheBodyIsNotRead) {
  TestServer server(ignoreBody);
  RawClient client(server.port());
  ASSERT_TRUE(client.send(
      "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(normalized(client.readAll(3000)),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: *\r\nContent-Length: 10\r\n"
            "Connection: close\r\n\r\nignored /x");
}

TEST(Server, DrainsAnUnreadBodyOrClosesWhenItIsLarge) {
  TestServer server(ignoreBody);
  std::string small = std::string(100000, 'b');
  std::string chunk = "186A0\r\n" + small + "\r\n";
  std::string raw = exchange(
      server.port(), "POST /1 HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n" + small +
                         "POST /2 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
                         chunk + chunk + "0\r\n\r\nGET /3 HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string expected;
  for (const char* target : {"/1", "/2", "/3"}) {
    std::string text = std::string("ignored ") + target;
    expected += "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: *\r\nContent-Length: " +
                std::to_string(text.size()) + "\r\n\r\n" + text;
  }
  EXPECT_EQ(normalized(raw), expected);

  RawClient client(server.port());
  ASSERT_TRUE(
      client.send("POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 300000\r\n\r\n" + small));
  EXPECT_EQ(normalized(client.readResponse()),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: *\r\nContent-Length: 12\r\n"
            "Connection: close\r\n\r\nignored /big");
  EXPECT_TRUE(closedByServer(client));

  // A chunked body longer than the drain limit closes the connection too.
  RawClient chunked(server.port());
  std::string request = "POST /chunks HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 3; ++i) request += chunk;
  ASSERT_TRUE(chunked.send(request));
  EXPECT_EQ(testing_support::parseResponse(chunked.readResponse()).header("Connection"), "close");
  EXPECT_TRUE(closedByServer(chunked));
}

TEST(Server, RefusesChunkFramingThatWouldBeHeldWithoutEnd) {
  TestServer server(echo);
  const std::string head = "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string endless(1u << 20, 'e');  // far past each limit, never a line end
  struct Case {
    const char* name;
    std::string body;
  };
  const Case refused[] = {
      {"chunk-size line whose extension never ends", "1;" + endless},
      {"chunk-size line after a chunk", "1\r\na\r\n1;" + endless},
      {"chunk-size line just over its limit",
       "1;" + std::string(http::kDefaultLimits.maxChunkSizeLine, 'e') + "\r\na\r\n0\r\n\r\n"},
      {"trailer section that never ends", "0\r\nX: " + endless},
      {"trailer section of many fields", "0\r\n" +
                                             [] {
                                               std::string t;
                                               while (t.size() <=
                                                      http::kDefaultLimits.maxTrailerSection)
                                                 t += "X-T: v\r\n";
                                               return t + "\r\n";
                                             }()},
  };
  for (const Case& c : refused) {
    testing_support::Response r =
        testing_support::parseResponse(exchange(server.port(), head + c.body));
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.header("Connection").value_or(""), "close") << c.name;
  }
  // Extensions and a trailer within the limits are read as before.
  std::string within = "5;name=" + std::string(http::kDefaultLimits.maxChunkSizeLine - 16, 'v') +
                       "\r\nhello\r\n0\r\nX-Trailer: " + std::string(1000, 't') + "\r\n\r\n";
  EXPECT_EQ(normalized(exchange(server.port(), head + within)), echoed("POST /c [hello]"));
}

TEST(Server, CountsWhatAHeadOfManyTinyFieldsCosts) {
  TestServer server([](http::Request& request, http::ResponseWriter& response) {
    response.write(std::to_string(request.headers.size()));
  });
  auto headOfFields = [](std::size_t fields) {
    std::string head = "GET / HTTP/1.1\r\nHost: h\r\n";
    for (std::size_t i = 0; i < fields; ++i) head += "a:\r\n";
    return head + "\r\n";
  };
  // Each stored field costs its record beside its bytes.
  const std::size_t perField = 1 + http::kHeaderFieldCost;
  const std::size_t fit = (http::kDefaultLimits.maxStoredHead - (4 + 1 + perField)) / perField;
  testing_support::Response ok =
      testing_support::parseResponse(exchange(server.port(), headOfFields(fit)));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, std::to_string(fit + 1));
  // Far below the byte limit, yet costly to hold: refused like a head over it.
  std::string tooMany = headOfFields(fit + 2);
  ASSERT_LT(tooMany.size(), http::kDefaultLimits.maxRequestHead / 4);
  EXPECT_EQ(testing_support::parseResponse(exchange(server.port(), tooMany)).status, 431);
}

TEST(Server, NeverSendsContinueOnceTheResponseHasBegun) {
  std::atomic<bool> readFailed{false};
  TestServer server([&](http::Request& request, http::ResponseWriter& response) {
    response.setHeader("Content-Type", "text/plain");
    response.write(std::string(http::ResponseWriter::kBufferSize + 1, 'r'));  // the head goes out
    char buf[16];
    readFailed = !request.readBody(buf, sizeof buf).ok();
  });
  RawClient client(server.port());
  ASSERT_TRUE(client.send(
      "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  std::string raw = client.readAll(3000);
  EXPECT_EQ(raw.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(raw.find("100 Continue"), std::string::npos);
  EXPECT_TRUE(readFailed);
}

TEST(Server, AcceptsNewConnectionsWhileOthersAreBusy) {
  // Busy handlers wait as the database client does: for a descriptor, which
  // suspends their fiber only. The pipe becomes readable on release.
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  http::Fd readEnd(pipeFds[0]);
  http::Fd writeEnd(pipeFds[1]);
  struct Release {
    http::Fd& end;
    void set_value() {
      if (end.valid()) static_cast<void>(::write(end.get(), "x", 1));
    }
    ~Release() { set_value(); }
  } release{writeEnd};
  std::atomic<int> busy{0};
  TestServer server([&](http::Request& request, http::ResponseWriter& response) {
    if (request.path == "/busy") {
      ++busy;
      // One waiter per descriptor: each handler waits on a copy of its own.
      http::Fd mine(::dup(readEnd.get()));
      EXPECT_FALSE(fiber::waitReadable(mine.get()));
    }
    response.write("done");
  });
  constexpr int kBusy = 200;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kBusy; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(clients.back()->send("GET /busy HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  for (int i = 0; i < 500 && busy < kBusy; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(busy, kBusy);
  // Answered while every busy handler is still waiting (they are released
  // only below), which a server they held up could not do.
  testing_support::Response quick = testing_support::parseResponse(
      exchange(server.port(), "GET /quick HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(quick.body, "done");
  release.set_value();
  for (auto& client : clients)
    EXPECT_EQ(testing_support::parseResponse(client->readResponse()).body, "done");
}

// A response whose send has to wait for a reader that does not read is
// sent as it was made, whatever other responses the same reactor builds
// meanwhile.
TEST(Server, AResponseWaitingForItsReaderKeepsItsBytesWhileOthersAreAnswered) {
  constexpr int kPipelined = 3000;
  http::Server server(
      [](http::Request& request, http::ResponseWriter& response) {
        // Mostly head: a wait in the middle of a send is then most likely
        // a wait in the middle of a head.
        const std::string who = request.path == "/b" ? "b" : "a";
        response.setHeader("X-Who", who);
        response.setHeader("X-Pad", std::string(1400, who[0]));
        response.write(who);
      },
      1);  // one reactor: both connections' fibers share its thread
  ASSERT_TRUE(server.listen(0).ok());
  std::thread serving([&server] { (void)server.serve(); });

  // A reader with a small receive buffer that asks for many answers and
  // reads none until later, so that the server's sends to it block.
  http::Fd slow(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int small = 4096;
  ::setsockopt(slow.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(slow.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string requests;
  for (int i = 0; i < kPipelined; ++i) requests += "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_EQ(::send(slow.get(), requests.data(), requests.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(requests.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // Other answers on the same thread while the slow reader's fiber waits.
  for (int i = 0; i < 20; ++i) {
    testing_support::Response other = testing_support::parseResponse(
        exchange(server.port(), "GET /b HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(other.header("X-Who").value_or(""), "b");
  }

  // Every answer to the slow reader is its own, byte for byte.
  const std::string expectedBody = "a";
  std::string received;
  char buf[65536];
  int answers = 0;
  while (answers < kPipelined) {
    ssize_t n = ::recv(slow.get(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "after " << answers << " answers";
    received.append(buf, static_cast<std::size_t>(n));
    for (std::size_t end; (end = received.find("\r\n\r\n")) != std::string::npos;) {
      const std::size_t total = end + 4 + expectedBody.size();
      if (received.size() < total) break;
      testing_support::Response r = testing_support::parseResponse(received.substr(0, total));
      ASSERT_EQ(r.header("X-Who").value_or(""), "a") << "answer " << answers << ": " << r.head;
      ASSERT_EQ(r.header("X-Pad").value_or(""), std::string(1400, 'a')) << "answer " << answers;
      ASSERT_EQ(r.body, expectedBody) << "answer " << answers;
      received.erase(0, total);
      ++answers;
    }
  }
  EXPECT_EQ(received, "");
  server.stop();
  serving.join();
}

TEST(Server, RunsTheThreadExitHookAtTheEndOfEachReactorThread) {
  constexpr std::size_t kReactors = 3;
  auto ended = std::make_shared<std::atomic<int>>(0);
  {
    http::Server server(echo, kReactors);
    server.setThreadExitHook([ended] { ++*ended; });
    ASSERT_TRUE(server.listen(0).ok());
    std::thread serving([&server] { (void)server.serve(); });
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(testing_support::parseResponse(
                    exchange(server.port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n"))
                    .status,
                200);
    // Connections ending leave the threads running.
    EXPECT_EQ(*ended, 0);
    server.stop();
    serving.join();
  }
  EXPECT_EQ(*ended, static_cast<int>(kReactors));
}

TEST(Server, SurvivesAHandlerThatThrows) {
  CaptureStdout output;
  TestServer server([](http::Request& request, http::ResponseWriter& response) {
    response.write("partial");
    if (request.target == "/throw") throw std::runtime_error("boom");
  });
  EXPECT_EQ(exchange(server.port(), "GET /throw HTTP/1.1\r\nHost: h\r\n\r\n"), "");
  EXPECT_EQ(
      testing_support::parseResponse(exchange(server.port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n"))
          .body,
      "partial");
  EXPECT_EQ(output.text(), "http: handler failed: boom\n");
}

TEST(Server, ListensOnIpv6AndIpv4) {
  TestServer server(echo);
  EXPECT_EQ(
      testing_support::parseResponse(exchange(server.port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n"))
          .status,
      200);
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(server.port());
  addr.sin6_addr = in6addr_loopback;
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback on this host";
  }
  std::string request = "GET /six HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string got;
  char buf[4096];
  for (int i = 0; i < 100; ++i) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(normalized(got), echoed("GET /six []", true));
}

namespace {

// The server's ends of the given clients' connections on port
// (/proc/self/net/tcp*; the table is the network namespace's, shared with
// every other test running at the time), and whether all it has been sent
// has been read: "sl local rem st tx:rx ...". The table is read in pieces
// while other sockets come and go, so a line may come twice: each client
// counts once.
struct ServerSockets {
  int count = 0;
  long unread = 0;
};
ServerSockets serverSockets(std::uint16_t port, const std::vector<std::uint16_t>& clients) {
  ServerSockets out;
  char localPort[8];
  std::snprintf(localPort, sizeof localPort, ":%04X", port);
  std::vector<std::string> clientPorts;
  for (std::uint16_t client : clients) {
    char text[8];
    std::snprintf(text, sizeof text, ":%04X", client);
    clientPorts.emplace_back(text);
  }
  std::set<std::string> seen;
  const auto fromAClient = [&](const std::string& remote) {
    for (const std::string& p : clientPorts) {
      if (remote.size() > 5 && remote.compare(remote.size() - 5, 5, p) == 0) return true;
    }
    return false;
  };
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      if (local.size() > 5 && local.compare(local.size() - 5, 5, localPort) == 0 && state == "01" &&
          fromAClient(remote) && seen.insert(remote).second) {
        ++out.count;
        out.unread += std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
      }
    }
  }
  return out;
}

std::uint16_t localPort(const RawClient& client) {
  sockaddr_in addr{};
  socklen_t size = sizeof addr;
  if (::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&addr), &size) != 0) return 0;
  return ntohs(addr.sin_port);
}

// The highest descriptor number open in this process: a limit above it
// leaves room only for the descriptors the test takes itself.
int highestOpenFd() {
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  return highest;
}

// Whether the server has closed the client's connection: the end of the
// stream waits in it (and no answer, since none was asked for).
bool closedByPeer(const RawClient& client, int timeoutMs) {
  pollfd p{client.fd(), POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) != 1) return false;
  char c;
  return ::recv(client.fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// With the table full but for one descriptor: accept(2) reserves its
// descriptor before it waits, so the first client to come (early, which
// takes the free one for its own socket) is accepted into the descriptor
// the waiting accept holds, and answered. One more descriptor is freed for
// the test's socket of the next client (late), which the server finds none
// for: it is the one shedding serves.
// Where the server's listener thread is. A blocked accept(2) holds a
// descriptor slot from before it waits, and the listener waits in poll(2)
// once accept(2) failed for want of one: which of the two it is in decides
// who gets a slot the test frees, the listener or the test's client. The
// threads' syscall files are opened before the descriptors run out, and
// read again from the start each time.
class ListenerWatch {
 public:
  ListenerWatch() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      int fd = ::open((task.path() / "syscall").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) fds_.push_back(fd);
    }
  }
  ~ListenerWatch() {
    for (int fd : fds_) ::close(fd);
  }
  ListenerWatch(const ListenerWatch&) = delete;
  ListenerWatch& operator=(const ListenerWatch&) = delete;

  // Waits until a thread sits in accept(2) (blocked, its slot held).
  bool inAccept() const { return waitFor({SYS_accept4, SYS_accept}); }
  // Waits until a thread sits in poll(2): the listener out of descriptors.
  bool parkedOutOfDescriptors() const { return waitFor({SYS_poll, SYS_ppoll}); }

 private:
  bool waitFor(std::initializer_list<long> calls) const {
    // A bound for a listener that never gets there, not a measure of time.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < giveUp) {
      for (int fd : fds_) {
        char text[32] = {};
        if (::pread(fd, text, sizeof text - 1, 0) <= 0) continue;
        const long call = std::strtol(text, nullptr, 10);
        for (long wanted : calls) {
          if (call == wanted) return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  std::vector<int> fds_;
};

std::string theClientAfterTheTableRanOut(std::uint16_t port, RawClient& early, RawClient& late,
                                         std::vector<int>& filler, const ListenerWatch& listener) {
  if (!early.connected() || !early.send("GET /early HTTP/1.1\r\nHost: h\r\n\r\n") ||
      early.readResponse().empty())
    return "the early client was not answered";
  // Freed while the listener is on its way back to accept(2), the slot
  // would be its, and the late client would find none.
  if (!listener.parkedOutOfDescriptors()) return "the listener never ran out of descriptors";
  ::close(filler.back());
  filler.pop_back();
  late.connect(port);
  if (!late.connected() || !late.send("GET /late HTTP/1.1\r\nHost: h\r\n\r\n"))
    return "the late client could not send";
  return late.readResponse();
}

bool openStill(const RawClient& client) {
  char c;
  return ::recv(client.fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

}  // namespace

TEST(Server, OutOfDescriptorsClosesIdleConnectionsThenTheLeastAdvancedHeadsAndServesTheNewOne) {
  CaptureStdout output;
  // One reactor, so that the order of becoming idle is the order of the
  // answers (see the test below).
  TestServer server(echo, 1);
  ListenerWatch listener;
  // Ten connections idle after an answer, oldest first; then twenty with
  // an incomplete request head, each a byte longer than the one before.
  constexpr int kIdle = 10;
  constexpr int kHeads = 20;
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(idle.back()->send("GET /first HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_FALSE(idle.back()->readResponse().empty());
  }
  // Sent longest first, so that the order of progress is not that of arrival.
  std::vector<std::unique_ptr<RawClient>> heads(kHeads);
  for (int i = kHeads - 1; i >= 0; --i) {
    heads[static_cast<std::size_t>(i)] = std::make_unique<RawClient>(server.port());
    ASSERT_TRUE(heads[static_cast<std::size_t>(i)]->send(
        "GET / HTTP/1.1\r\nHo" + std::string(static_cast<std::size_t>(i), 'o')));
  }
  std::vector<std::uint16_t> clients;
  for (const auto* group : {&idle, &heads}) {
    for (const auto& c : *group) clients.push_back(localPort(*c));
  }
  // Until the server holds all of them and has read every byte sent.
  for (int i = 0; i < 500; ++i) {
    ServerSockets now = serverSockets(server.port(), clients);
    if (now.count == kIdle + kHeads && now.unread == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ServerSockets settled = serverSockets(server.port(), clients);
  ASSERT_EQ(settled.count, kIdle + kHeads);
  ASSERT_EQ(settled.unread, 0);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The table filled but for one descriptor, the new client's socket, so
  // that accept(2) fails for it.
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(highestOpenFd()) + 1 + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> filler;
  // The listener holds its slot in accept(2) before the table fills, so the
  // early client below takes the one slot freed for it.
  ASSERT_TRUE(listener.inAccept());
  for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) filler.push_back(fd);
  ASSERT_GE(filler.size(), 2u);
  ::close(filler.back());
  filler.pop_back();
  RawClient early(server.port());
  RawClient late;
  std::string answer = theClientAfterTheTableRanOut(server.port(), early, late, filler, listener);
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(normalized(answer), echoed("GET /late []"));

  // One round closed sixteen: the ten idle ones, then early (idle since
  // its answer, the most recently), then the five heads that had the least
  // of their head in; the others were held on.
  for (const auto& c : idle) EXPECT_TRUE(closedByPeer(*c, 2000));
  EXPECT_TRUE(closedByPeer(early, 2000));
  for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(closedByPeer(*heads[i], 2000)) << "head " << i;
  for (std::size_t i = 5; i < heads.size(); ++i) EXPECT_TRUE(openStill(*heads[i])) << "head " << i;
  EXPECT_EQ(output.stop(),
            "http: accept: Too many open files; closed 11 idle connections (longest idle first) "
            "and 5 with an incomplete request head (least progress first) to serve new "
            "connections\n");
}

TEST(Server, OutOfDescriptorsShedsTheLongestIdleFirst) {
  CaptureStdout output;
  // One reactor: a connection becomes idle right after its answer is
  // written, before its fiber lets another run, so the order in which the
  // answers arrive is the order in which the connections became idle.
  TestServer server(echo, 1);
  ListenerWatch listener;
  constexpr int kIdle = 20;
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(idle.back()->send("GET /first HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_FALSE(idle.back()->readResponse().empty());
  }
  // The first five are used again last: they become the most recently idle.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(idle[static_cast<std::size_t>(i)]->send("GET /again HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_FALSE(idle[static_cast<std::size_t>(i)]->readResponse().empty());
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(highestOpenFd()) + 1 + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> filler;
  // The listener holds its slot in accept(2) before the table fills, so the
  // early client below takes the one slot freed for it.
  ASSERT_TRUE(listener.inAccept());
  for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) filler.push_back(fd);
  ASSERT_GE(filler.size(), 2u);
  ::close(filler.back());
  filler.pop_back();
  RawClient early(server.port());
  RawClient late;
  std::string answer = theClientAfterTheTableRanOut(server.port(), early, late, filler, listener);
  EXPECT_EQ(normalized(answer), echoed("GET /late []"));
  // Connections 5..19 were idle longest, then 0..4, then early; sixteen went.
  for (std::size_t i = 5; i < idle.size(); ++i)
    EXPECT_TRUE(closedByPeer(*idle[i], 2000)) << "idle " << i;
  EXPECT_TRUE(closedByPeer(*idle[0], 2000));
  for (std::size_t i = 1; i < 5; ++i) EXPECT_TRUE(openStill(*idle[i])) << "idle " << i;
  EXPECT_TRUE(openStill(early));

  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(output.stop(),
            "http: accept: Too many open files; closed 16 idle connections (longest idle first) "
            "to serve new connections\n");
}

TEST(Server, ReportsAPortThatIsTaken) {
  TestServer first(echo);
  http::Server second(echo);
  Status failed = second.listen(first.port());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text,
            "listen tcp :" + std::to_string(first.port()) + ": bind: Address already in use");
}

}  // namespace
