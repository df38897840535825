#include "web/render_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/test_support.h"

using namespace testing_support;

namespace {

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace

TEST(RenderPage, ReadsTheTemplateAtEveryRequestAndReportsFailures) {
  TempDir dir;
  const std::string path = dir.path() + "/page.tmpl";
  std::string value = "<b>&'\"+";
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
  EXPECT_EQ(plain.header("Content-Type").value_or(""), "text/plain; charset=utf-8");

  {
    writeFile(path, "<p>{% if who %}unclosed");
    CaptureStdout out;
    Response broken = fetch();
    std::string t = out.stop();
    EXPECT_EQ(broken.body, "");
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 1) << t;
  }
}

TEST(RenderPage, FailurePartWayKeepsWhatWasWrittenAndEndsTheResponse) {
  TempDir dir;
  const std::string path = dir.path() + "/page.tmpl";
  // The text before the failing action is longer than the response buffer,
  // so it is already on its way when execution stops.
  writeFile(path, "<!DOCTYPE html>" + std::string(5000, 'x') + "{{ missing.Field }}after");
  TestServer server(
      [&](http::Request&, http::ResponseWriter& response) { web::renderPage(response, path, {}); });
  CaptureStdout out;
  RawClient client(server.port());
  client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  Response r = parseResponse(client.readResponse());
  std::string t = out.stop();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<!DOCTYPE html>" + std::string(5000, 'x'));
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 1) << t;
  // The connection still serves the next request.
  client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(parseResponse(client.readResponse()).status, 200);
}
