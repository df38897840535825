// How deep the service's request paths go on a fiber's stack: each path is
// run on a real server whose stacks are painted first, and the deepest byte
// touched is found when the stack is given back. The stack size in
// fiber/fiber.h is chosen from these figures with room to spare.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "alerts/board.h"
#include "alerts/receipt.h"
#include "alerts/submission.h"
#include "fiber/fiber.h"
#include "html/template.h"
#include "http/router.h"
#include "sql/pool.h"
#include "support/test_support.h"
#include "web/pages.h"
#include "web/render_page.h"
#include "web/static_tree.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// What the deepest path may use of the stack: half, so that a path some
// later change makes deeper still has as much again before the guard page.
constexpr std::size_t kMostUsable = fiber::kDefaultStackSize / 2;
// The rows are numbered 0 to 499, and the board's check below looks for row 499 by that number, so
// the two change together.
constexpr int kBoardRows = 500;

// Builds the whole request. The body is put together first because Content-Length is taken from
// its finished size. The marker goes into the background field, where the board's check later
// looks for it.
std::string multipartSubmission(const std::string& marker) {
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"medical-or-trauma", "Trauma"},
      {"age", "41"},
      {"sex", "Female"},
      {"nhs-number", "943 476 5919"},
      {"heart-rate", "110"},
      {"respiratory-rate", "22"},
      {"oxygen-saturation", "94"},
      {"gcs", "14"},
      {"blood-pressure", "100/60"},
      {"eta", "12"},
      {"interventions", "<b>splint</b> & \"fluids\""},
      {"background", marker}};
  std::string body;
  for (const auto& [name, value] : fields)
    body += "--B\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  // The dashes after the boundary mark the end of the form; a part's own delimiter has none after
  // it.
  body += "--B--\r\n";
  return "POST /paramedicForm HTTP/1.1\r\nHost: localhost:3333\r\nOrigin: http://localhost:3333\r\n"
         "Content-Type: multipart/form-data; boundary=B\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost:3333\r\nConnection: close\r\n\r\n";
}

// A template whose blocks are nested as deep as templates may be, each
// level with a loop and output that needs escaping.
std::string deepestTemplate() {
  std::string open, close;
  // Even levels open an if and odd levels a loop, sixteen of each. Between them the values land in
  // a quoted attribute, a script, a URL's query and plain text.
  for (std::size_t i = 0; i < 32; ++i) {
    if (i % 2 == 0) {
      open += "<div title=\"{{ text }}\">{% if text %}";
      // Closers are put in front, so the block opened last is closed first: after levels 0 and 1,
      // close holds the endfor, then the endif and the end of the div.
      close = "{% endif %}</div>" + close;
    } else {
      open += "<script>var v" + std::to_string(i) +
              " = {{ text }};</script>{% for x in items %}<a href=\"/?q={{ x }}\">{{ x }}</a>";
      close = "{% endfor %}" + close;
    }
  }
  return "<!DOCTYPE html><html><body>" + open + "<p>{{ text }}</p>" + close + "</body></html>";
}

struct Texts : html::List {
  explicit Texts(std::vector<std::string> t) : texts(std::move(t)) {}
  std::vector<std::string> texts;
  std::size_t size() const override { return texts.size(); }
  html::Value at(std::size_t index) const override { return html::Value::text(texts.at(index)); }
};

class StackDepth : public ::testing::Test {
 protected:
  // Skipping or a failed assertion ends SetUp early and the test body does not run, but TearDown
  // still does. It must therefore cope with a pool that was never opened and an empty database
  // name.
  void SetUp() override {
    if (kSanitized) GTEST_SKIP() << "instrumented frames are not the shipped ones";
    REQUIRE_TEST_DATABASE();
    sql::initLibrary();
    // The name is kept before the pool is opened, so that TearDown drops the database even when
    // opening fails.
    dbName_ = testing_support::freshDatabase("stack");
    auto opened = sql::Pool::open(testing_support::testDatabaseSettings(dbName_));
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    pool_ = std::move(opened.value());
    alerts::setupDatabaseTable(*pool_);
    alerts::setupReceiptTable(*pool_);
    {
      // The inner block destroys the stream, which flushes and closes the file before any request
      // can render it.
      std::ofstream out(dir_.path() + "/deep.tmpl");
      out << deepestTemplate();
    }
    router_.handle("/", web::getIndex);
    router_.handle("/paramedic", web::getParamedicView);
    // The handlers hold this and use the fixture's members, so no server may outlive the fixture;
    // depthOf keeps its server local.
    router_.handle("/paramedicForm", [this](http::Request& q, http::ResponseWriter& r) {
      alerts::postParamedicForm(*pool_, q, r);
    });
    router_.handle("/er", [this](http::Request& q, http::ResponseWriter& r) {
      alerts::getERView(*pool_, q, r);
    });
    router_.handle(styles_.prefix(), styles_.handler());
    router_.handle("/deep", [this](http::Request&, http::ResponseWriter& r) {
      web::renderPage(
          r, dir_.path() + "/deep.tmpl",
          {{"text", html::Value::text("</script>'\"<&>")}, {"items", html::Value::list(items_)}});
    });
    // Painting is switched on last, once nothing in SetUp can fail any more.
    fiber::StackPool::setPainting(true);
  }
  void TearDown() override {
    // The setting belongs to StackPool and not to this fixture, so it would otherwise stay on
    // after the test.
    fiber::StackPool::setPainting(false);
    // The pool goes before the database it was opened on is dropped.
    pool_.reset();
    if (!dbName_.empty()) testing_support::runSql("", "DROP DATABASE IF EXISTS `" + dbName_ + "`");
  }

  // The deepest use of a stack by one connection that sends request.
  std::size_t depthOf(const std::string& request,
                      const std::function<void(const testing_support::Response&)>& check) {
    // Forgets the figure of the path before, which would otherwise hide a shallower one. The reset
    // comes before the server starts and the reading after it is destroyed.
    fiber::StackPool::resetDeepestUse();
    {
      testing_support::TestServer server(
          [this](http::Request& q, http::ResponseWriter& r) { router_.serve(q, r); });
      // The checks passed in use EXPECT, so a wrong answer is reported and the depth is still
      // measured.
      check(
          testing_support::parseResponse(testing_support::exchange(server.port(), request, 10000)));
    }  // every fiber has ended and given its stack back
    return fiber::StackPool::deepestUse();
  }

  std::string dbName_;
  std::unique_ptr<sql::Pool> pool_;
  testing_support::TempDir dir_;
  http::Router router_;
  // The loops multiply: two items would run the innermost body 2^16 = 65536 times without nesting
  // any deeper.
  Texts items_{{"<1>"}};  // one item: sixteen nested loops
  const web::StaticTree styles_{"/styles/", "styles"};
};

TEST_F(StackDepth, TheDeepestRequestPathsUseAtMostHalfTheStack) {
  // All rows go into one INSERT, with a comma before each row but the first. The last two columns
  // hold quotes, an ampersand and tags, so that showing them takes the escaping path too.
  std::string rows =
      "INSERT INTO Alert (MedicalOrTrauma, Age, Sex, NhsNumber, HeartRate, RespiratoryRate, "
      "OxygenSaturation, Gcs, BloodPressure, Eta, Interventions, BackgroundInfo) VALUES ";
  for (int i = 0; i < kBoardRows; ++i)
    rows +=
        std::string(i ? "," : "") + "('Medical', '" + std::to_string(i) +
        "', 'Male', '943 476 5919', '80', '16', '97', '15', '120/80', '5', '\"&\"', '<i>row</i> " +
        std::to_string(i) + "')";
  testing_support::runSql(dbName_, rows);

  struct Path {
    const char* name;
    std::string request;
    std::function<void(const testing_support::Response&)> check;
  };
  // The order matters: each path gets a new server but the same database, and the board looks for
  // the marker that the multipart path has stored.
  const std::vector<Path> paths = {
      {"landing", get("/"), [](const auto& r) { EXPECT_EQ(r.status, 200); }},
      {"form", get("/paramedic"),
       [](const auto& r) { EXPECT_NE(r.body.find("name=\"nhs-number\""), std::string::npos); }},
      {"stylesheet", get("/styles/site.css"), [](const auto& r) { EXPECT_EQ(r.status, 200); }},
      {"multipart", multipartSubmission("stack-multipart"),
       [](const auto& r) { EXPECT_EQ(r.status, 302); }},
      {"board", get("/er"),
       [](const auto& r) {
         // Finding the row with its tags escaped shows that the stored rows were rendered, not
         // just an empty board.
         EXPECT_NE(r.body.find("&lt;i&gt;row&lt;/i&gt; 499"), std::string::npos);
         EXPECT_NE(r.body.find("stack-multipart"), std::string::npos);
       }},
      {"deepest template", get("/deep"),
       [](const auto& r) {
         EXPECT_EQ(r.status, 200);
         // This paragraph stands inside all 32 levels, so finding it proves that the innermost one
         // was reached. Its text is the value given to the template, with each quote, angle
         // bracket and ampersand escaped.
         EXPECT_NE(r.body.find("<p>&lt;/script&gt;&#39;&#34;&lt;&amp;&gt;</p>"), std::string::npos)
             << r.body.substr(0, 400);
       }},
  };
  std::size_t deepest = 0;
  for (const Path& path : paths) {
    const std::size_t used = depthOf(path.request, path.check);
    std::printf("[  FIGURE  ] stack_bytes_used %s: %zu of %zu\n", path.name, used,
                fiber::kDefaultStackSize);
    // A figure of zero would pass the limit below without having measured anything.
    EXPECT_GT(used, 0u) << path.name << ": the painted stack was not measured";
    // EXPECT lets the loop go on, so one path over the limit does not hide the figures of the
    // others.
    EXPECT_LE(used, kMostUsable) << path.name;
    deepest = std::max(deepest, used);
  }
  RecordProperty("stack_bytes_deepest", static_cast<int>(deepest));
}

}  // namespace
