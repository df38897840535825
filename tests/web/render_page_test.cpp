/*
 * Runs the page renderer behind a real server and checks what a client receives when the template
 * is missing, edited, malformed or fails part way. The handlers render from a path at each
 * request, so the tests steer them by rewriting the file between requests. Standard output is
 * captured around the failing requests, since each failure must print exactly one line.
 */
#include "web/render_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/test_support.h"

using namespace testing_support;

namespace {

// Truncates, so nothing of a longer earlier template remains. The stream closes on return, which
// flushes the text before the next request reads it.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace

TEST(RenderPage, ReadsTheTemplateAtEveryRequestAndReportsFailures) {
  TempDir dir;
  const std::string path = dir.path() + "/page.tmpl";
  std::string value = "<b>&'\"+";
  // The handler refers to path and value, so both are declared before the server and outlive it.
  TestServer server([&](http::Request&, http::ResponseWriter& response) {
    web::renderPage(response, path, {{"who", html::Value::text(value)}});
  });
  auto fetch = [&] {
    return parseResponse(
        exchange(server.port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  };

  {
    CaptureStdout out;
    Response missing = fetch();
    std::string t = out.stop();
    // The file does not exist yet. The client sees a 200 with an empty body, and the printed line,
    // which names the template, tells of the failure.
    EXPECT_EQ(missing.status, 200);
    EXPECT_EQ(missing.header("Content-Length").value_or(""), "0");
    EXPECT_FALSE(missing.header("Content-Type"));
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 1) << t;
    EXPECT_NE(t.find("page.tmpl"), std::string::npos) << t;
  }

  writeFile(path, "<!DOCTYPE html><p>{{ who }}</p>");
  Response page = fetch();
  EXPECT_EQ(page.header("Content-Type").value_or(""), "text/html; charset=utf-8");
  EXPECT_EQ(page.body, "<!DOCTYPE html><p>&lt;b&gt;&amp;&#39;&#34;&#43;</p>");

  writeFile(path, "plain {{ who }}");  // edited: the next request shows the edit
  Response plain = fetch();
  // The content type follows the output: a page that starts with a doctype was text/html, this one
  // is text/plain.
  EXPECT_EQ(plain.header("Content-Type").value_or(""), "text/plain; charset=utf-8");

  {
    // The if has no end, so not even the "<p>" before it may reach the client.
    writeFile(path, "<p>{% if who %}unclosed");
    CaptureStdout out;
    Response broken = fetch();
    std::string t = out.stop();
    EXPECT_EQ(broken.body, "");
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 1) << t;
  }
}

TEST(RenderPage, FailurePartWayKeepsWhatWasWrittenAndCutsTheResponseShort) {
  TempDir dir;
  const std::string path = dir.path() + "/page.tmpl";
  // One capture spans both rounds of the loop, which is why two lines are expected at the end.
  CaptureStdout out;
  TestServer server(
      [&](http::Request&, http::ResponseWriter& response) { web::renderPage(response, path, {}); });
  // Text before the failing action both longer than the response buffer (on
  // its way when execution stops) and shorter (still held then).
  for (std::size_t before : {std::size_t{5000}, std::size_t{100}}) {
    SCOPED_TRACE(before);
    const std::string sent = "<!DOCTYPE html>" + std::string(before, 'x');
    writeFile(path, sent + "{{ missing.Field }}after");
    RawClient client(server.port());
    client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string raw = client.readAll();
    // A chunked body whose last chunk never comes, and the connection closed
    // after it (the second request is not answered): a browser and the
    // board's script see a page cut short.
    ASSERT_NE(raw.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << raw;
    std::string body = raw.substr(raw.find("\r\n\r\n") + 4);
    std::string unchunked;
    for (std::size_t at = 0; at < body.size();) {
      std::size_t line = body.find("\r\n", at);
      ASSERT_NE(line, std::string::npos);
      // A chunk is a size line in hex, the data and a CRLF. A size line of 73 means 115 bytes and
      // moves at on by 2 + 2 + 115 + 2 = 121.
      std::size_t size = std::stoul(body.substr(at, line - at), nullptr, 16);
      ASSERT_NE(size, 0u) << "a last chunk was sent";
      unchunked += body.substr(line + 2, size);
      at = line + 2 + size + 2;
    }
    EXPECT_EQ(unchunked, sent);
    // The search starts at 1 to step over the first response's own status line at 0.
    EXPECT_EQ(raw.find("HTTP/1.1", 1), std::string::npos) << "the connection served on";
  }
  std::string t = out.stop();
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 2) << t;
}
