/*
 * Checks the static file handler over real HTTP: contents and types, listings, redirects and paths
 * that must be refused. The fixture builds a small tree in a temporary directory with a secret
 * file beside it, and its fetches pass through a router, so a result depends on both the router's
 * choice and the tree's own look at the raw path. Two tests call a tree directly instead, to see
 * that it leaves the request alone and checks the prefix itself.
 */
#include "web/static_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "http/router.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

const std::string kSecret = "TOP SECRET beside the tree";
// The eight-byte PNG signature and 64 bytes of filler, 72 in all; it holds CR, LF and a byte past
// ASCII, so any text conversion on the way would show.
const std::string kPicture = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\x07');

// The route table as start-up builds it: a landing page for every other
// path and the tree at "/styles/", over <tmp>/styles with <tmp>/secret.txt
// beside it.
class StaticTreeTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so the server is already up; the routes must be registered
  // before the first fetch.
  void SetUp() override {
    writeFile(dir_.path() + "/secret.txt", kSecret);
    ::mkdir(root_.c_str(), 0755);
    writeFile(root_ + "/site.css", "body {}\n");
    writeFile(root_ + "/image.png", kPicture);
    ::mkdir((root_ + "/sub").c_str(), 0755);
    ::mkdir((root_ + "/sub dir").c_str(), 0755);
    writeFile(root_ + "/sub dir/x.txt", "spaced");
    router_.handle(
        "/", [](http::Request&, http::ResponseWriter& response) { response.write("landing"); });
    // A tree that is gone once its handler is registered: the handler keeps
    // its own copy.
    router_.handle("/styles/", web::StaticTree("/styles/", root_).handler());
  }

  // The target goes into the request line as given, so tests can send dot segments and escapes
  // that a URL library might rewrite.
  Response fetch(const std::string& target, const std::string& method = "GET") {
    return parseResponse(
        exchange(server_.port(),
                 method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  }

  // The order of these members matters: root_ is built from dir_, and server_, declared last, is
  // destroyed first, while the router its handler uses and the directory still exist.
  TempDir dir_;
  const std::string root_ = dir_.path() + "/styles";
  http::Router router_;
  TestServer server_{[this](http::Request& request, http::ResponseWriter& response) {
    router_.serve(request, response);
  }};
};

// Compares the whole plain-text answer, so a 404 of another form fails too; target just labels the
// messages.
void expectNotFound(const Response& r, const std::string& target) {
  EXPECT_EQ(r.status, 404) << target;
  EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; charset=utf-8") << target;
  EXPECT_EQ(r.header("X-Content-Type-Options").value_or(""), "nosniff") << target;
  EXPECT_EQ(r.body, "404 page not found\n") << target;
}

TEST_F(StaticTreeTest, ServesFilesBelowThePrefix) {
  Response css = fetch("/styles/site.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.header("Content-Type").value_or(""), "text/css; charset=utf-8");
  EXPECT_EQ(css.body, "body {}\n");
  // An escape elsewhere in the path leaves the raw prefix intact.
  EXPECT_EQ(fetch("/styles/sub%20dir/x.txt").body, "spaced");
  // A picture answers every method alike.
  Response posted = fetch("/styles/image.png", "POST");
  EXPECT_EQ(posted.status, 200);
  EXPECT_EQ(posted.header("Content-Type").value_or(""), "image/png");
  EXPECT_EQ(posted.body, kPicture);
}

TEST_F(StaticTreeTest, TheTreeRootListsUnlessItHoldsAnIndex) {
  Response list = fetch("/styles/");
  EXPECT_EQ(list.status, 200);
  // The order is that of the bare names, so "sub" precedes "sub dir"; with the slashes included,
  // the space (0x20) would sort before '/' (0x2F). The link escapes the space, the visible text
  // does not.
  EXPECT_EQ(list.body,
            "<pre>\n<a href=\"image.png\">image.png</a>\n<a href=\"site.css\">site.css</a>\n"
            "<a href=\"sub/\">sub/</a>\n<a href=\"sub%20dir/\">sub dir/</a>\n</pre>\n");
  // Added while the server runs: the next request must show the index in place of the listing.
  writeFile(root_ + "/index.html", "<p>index</p>");
  EXPECT_EQ(fetch("/styles/").body, "<p>index</p>");
}

TEST_F(StaticTreeTest, RedirectsAreRelativeToTheFullUrl) {
  struct Case {
    std::string target, location;
  };
  // A client resolves these against the address it asked for: "./" from /styles/index.html leads
  // to /styles/, and "../site.css" from /styles/site.css/ leads to /styles/site.css. A query is
  // carried over.
  const std::vector<Case> cases = {
      {"/styles", "/styles/"},  // the router's, for a tree without its slash
      {"/styles/index.html", "./"},    {"/styles/sub", "sub/"},
      {"/styles/sub?x=1", "sub/?x=1"}, {"/styles/site.css/", "../site.css"},
  };
  for (const Case& c : cases) {
    Response r = fetch(c.target);
    EXPECT_EQ(r.status, 301) << c.target;
    // The "(none)" tells a missing header from an empty one in the failure message.
    EXPECT_EQ(r.header("Location").value_or("(none)"), c.location) << c.target;
  }
}

TEST_F(StaticTreeTest, APrefixSpelledWithAnEscapeIsNotStripped) {
  // The router takes these to the tree by their decoded paths; the tree
  // refuses them by their raw ones.
  expectNotFound(fetch("/st%79les/site.css"), "/st%79les/site.css");
  // %79 is y and %73 is s, so both spellings decode to /styles/site.css.
  expectNotFound(fetch("/%73tyles/site.css"), "/%73tyles/site.css");
  expectNotFound(fetch("/st%79les/"), "/st%79les/");
  // An encoded slash joins the segments, so this is not below "/styles/".
  EXPECT_NE(fetch("/styles%2fsite.css").body, "body {}\n");
}

// Mixes plain, escaped and half-escaped dots with plain, doubled and escaped slashes. The status
// may differ from path to path; what counts is that the secret's text never appears.
TEST_F(StaticTreeTest, NoPathLeavesTheTree) {
  for (const char* target :
       {"/styles/../secret.txt", "/styles/../../secret.txt", "/styles/%2e%2e/secret.txt",
        "/styles/%2e%2e/%2e%2e/secret.txt", "/styles/..%2fsecret.txt",
        "/styles/%2e%2e%2fsecret.txt", "/styles/sub/..%2f..%2fsecret.txt",
        "/styles//..//secret.txt", "/styles/.%2e/secret.txt", "/styles/sub/../../secret.txt",
        "/st%79les/../secret.txt"}) {
    Response r = fetch(target);
    EXPECT_EQ(r.body.find("TOP SECRET"), std::string::npos) << target;
    // 0 is the status a Response starts with. Without this check, a request that got no answer
    // would pass the one above with its empty body.
    EXPECT_NE(r.status, 0) << target;
  }
}

using testing_support::StringTransport;

TEST_F(StaticTreeTest, TheRequestAsReceivedIsLeftUnchanged) {
  const web::StaticTree tree("/styles/", root_);
  EXPECT_EQ(tree.prefix(), "/styles/");
  // The target has both an escape and a query, so a decoded or stripped form written back into the
  // request would show in the fields compared below.
  http::Request request = http::Request::make("GET", "/styles/sub%20dir/x.txt?q=1");
  const http::Request before = request;
  StringTransport transport;
  {
    http::ResponseWriter response(transport, request, false);
    tree.serve(request, response);
    response.finish();
  }
  EXPECT_EQ(parseResponse(transport.out).body, "spaced");
  EXPECT_EQ(request.path, before.path);
  EXPECT_EQ(request.rawPath, before.rawPath);
  EXPECT_EQ(request.target, before.target);
  EXPECT_EQ(request.query, before.query);
}

TEST(StaticTree, PathsWithoutThePrefixAreNotFound) {
  TempDir dir;
  const web::StaticTree tree("/styles/", dir.path());
  // Served directly, without a router in front.
  TestServer server([&tree](http::Request& request, http::ResponseWriter& response) {
    // The handler holds a reference to tree, which is declared before the server and so outlives
    // it.
    tree.serve(request, response);
  });
  // Another directory, a prefix one letter short, and one that would match only after decoding.
  for (const char* target : {"/other/site.css", "/style/", "/st%79les/x"}) {
    expectNotFound(parseResponse(exchange(server.port(),
                                          std::string("GET ") + target +
                                              " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
                   target);
  }
}

}  // namespace
