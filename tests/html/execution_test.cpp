// How templates run: field lookups, streaming into the sink, memory, files,
// and a benchmark of the board's shape.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>

#include "html_fixture.h"
#include "support/test_support.h"

using html::Value;
using html_test::MapRecord;
using html_test::render;
using html_test::renderOk;
using html_test::StringSink;
using html_test::VectorList;

// Counts heap allocations, so that a test can see that executing a template
// allocates the same, small amount whatever the number of records.
namespace {
std::atomic<long> allocations{0};
}  // namespace

// GCC pairs the replaced operators with their callers after inlining and
// takes the free() here for a mismatch with new; they are a matched set.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// A record laid out like an alert: an integer Id and twelve texts, read
// without allocating.
constexpr std::array<std::string_view, 13> kFields = {"Id",
                                                      "MedicalOrTrauma",
                                                      "Age",
                                                      "Sex",
                                                      "NhsNumber",
                                                      "HeartRate",
                                                      "RespiratoryRate",
                                                      "OxygenSaturation",
                                                      "Gcs",
                                                      "BloodPressure",
                                                      "Eta",
                                                      "Interventions",
                                                      "BackgroundInfo"};

class BoardRecord : public html::Record {
 public:
  int fieldIndex(std::string_view name) const override {
    ++lookups;
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (kFields[i] == name) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }
  Value field(int index) const override {
    return index == 0 ? Value::integer(id)
                      : Value::text(texts[static_cast<std::size_t>(index - 1)]);
  }

  std::int64_t id = 0;
  std::array<std::string_view, 12> texts{};
  static inline int lookups = 0;
};

class BoardList : public html::List {
 public:
  explicit BoardList(std::size_t n) : records_(n) {
    for (std::size_t i = 0; i < n; ++i) {
      records_[i].id = static_cast<std::int64_t>(n - i);
      records_[i].texts = {"Trauma",       "54",           "Male",
                           "943 476 5919", "112",          "22",
                           "94",           "14",           "<b>90/60</b>",
                           "10 min",       "Cannula & O2", "Fell from ladder; \"confused\""};
    }
  }
  std::size_t size() const override { return records_.size(); }
  Value at(std::size_t index) const override { return Value::record(records_[index]); }

 private:
  std::vector<BoardRecord> records_;
};

const char* const kBoard =
    "<!DOCTYPE html><main>\n"
    "{% for alert in alerts %}"
    "<article class=\"alert{% if loop.index == 1 %} newest{% endif %}\" data-id=\"{{ alert.Id }}\">"
    "<span>{% if alert.MedicalOrTrauma %}{{ alert.MedicalOrTrauma }}{% else %}-{% endif %}</span>"
    "<dd>{{ alert.Age }}</dd><dd>{{ alert.Sex }}</dd><dd>{{ alert.NhsNumber }}</dd>"
    "<dd>{{ alert.HeartRate }}</dd><dd>{{ alert.RespiratoryRate }}</dd><dd>{{ "
    "alert.OxygenSaturation }}</dd>"
    "<dd>{{ alert.Gcs }}</dd><dd>{{ alert.BloodPressure }}</dd><dd>{{ alert.Eta }}</dd>"
    "<dd>{{ alert.Interventions }}</dd><dd>{{ alert.BackgroundInfo }}</dd></article>\n"
    "{% else %}<p>No alerts.</p>{% endfor %}</main>";

// Counts what it is given without keeping it.
class CountingSink : public html::Sink {
 public:
  bool write(std::string_view data) override {
    ++writes;
    bytes += data.size();
    largest = std::max(largest, data.size());
    return true;
  }
  std::size_t writes = 0, bytes = 0, largest = 0;
};

TEST(FieldLookup, AskedOncePerPlaceNotPerRecord) {
  BoardList list(1000);
  Result<html::Template> t = html::Template::parse(kBoard, "board.tmpl");
  ASSERT_TRUE(t.ok()) << t.error().text;
  BoardRecord::lookups = 0;
  CountingSink sink;
  ASSERT_FALSE(t->execute({{"alerts", Value::list(list)}}, sink));
  EXPECT_EQ(BoardRecord::lookups, 14);  // thirteen fields, one of them in two places
}

TEST(FieldLookup, RecordsOfDifferentClassesInOneListGetTheirOwnFields) {
  MapRecord first{{"A", Value::text("a1")}, {"B", Value::text("b1")}};
  class Reversed : public html::Record {
   public:
    int fieldIndex(std::string_view name) const override {
      return name == "B" ? 0 : name == "A" ? 1 : -1;
    }
    Value field(int index) const override { return Value::text(index == 0 ? "b3" : "a3"); }
  } third;
  VectorList list{Value::record(first), Value::record(third)};
  EXPECT_EQ(
      renderOk("{% for r in rows %}{{ r.A }}{{ r.B }} {% endfor %}", {{"rows", Value::list(list)}}),
      "a1b1 a3b3 ");
}

TEST(Streaming, LargeOutputReachesTheSinkInBoundedPieces) {
  BoardList list(5000);
  Result<html::Template> t = html::Template::parse(kBoard, "board.tmpl");
  ASSERT_TRUE(t.ok());
  StringSink sink;
  ASSERT_FALSE(t->execute({{"alerts", Value::list(list)}}, sink));
  EXPECT_GT(sink.writes, 10);
  EXPECT_LE(sink.largestWrite, 64u * 1024u);
  EXPECT_EQ(sink.text.rfind("</main>"), sink.text.size() - 7);
  EXPECT_NE(sink.text.find(
                "<article class=\"alert newest\" data-id=\"5000\"><span>Trauma</span><dd>54</dd>"),
            std::string::npos);
  EXPECT_NE(sink.text.find(
                "<dd>&lt;b&gt;90/60&lt;/b&gt;</dd><dd>10 min</dd><dd>Cannula &amp; O2</dd>"
                "<dd>Fell from ladder; &#34;confused&#34;</dd></article>\n<article class=\"alert\" "
                "data-id=\"4999\">"),
            std::string::npos);
}

TEST(Streaming, OutputBeforeAFailureIsDeliveredWholeEvenWhenLarge) {
  std::string text(200000, 'x');
  html_test::Rendered r = render(text + "{{ missing }}tail");
  EXPECT_EQ(r.error, "t.tmpl:1: unknown name missing");
  EXPECT_EQ(r.output, text);
}

TEST(Streaming, ASinkThatRefusesStopsExecution) {
  BoardList list(5000);
  Result<html::Template> t = html::Template::parse(kBoard, "board.tmpl");
  ASSERT_TRUE(t.ok());
  StringSink sink;
  sink.refuseAfter(1);
  Status s = t->execute({{"alerts", Value::list(list)}}, sink);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, "board.tmpl: the output could not be delivered");
  EXPECT_EQ(sink.writes, 1);
}

TEST(Execution, ATemplateRunsAgainAndAfterAMove) {
  Result<html::Template> parsed = html::Template::parse("<p>{{ v }}</p>", "t.tmpl");
  ASSERT_TRUE(parsed.ok());
  html::Template t = std::move(parsed.value());
  for (const char* v : {"a<", "b&"}) {
    StringSink sink;
    ASSERT_FALSE(t.execute({{"v", Value::text(v)}}, sink));
    EXPECT_EQ(sink.text, std::string("<p>") + (v[0] == 'a' ? "a&lt;" : "b&amp;") + "</p>");
  }
  html::Template moved = std::move(t);
  StringSink sink;
  EXPECT_FALSE(moved.execute({{"v", Value::integer(5)}}, sink));
  EXPECT_EQ(sink.text, "<p>5</p>");
}

long allocationsFor(std::size_t records) {
  BoardList list(records);
  Result<html::Template> t = html::Template::parse(kBoard, "board.tmpl");
  EXPECT_TRUE(t.ok());
  CountingSink sink;
  const html::Bindings bindings = {{"alerts", Value::list(list)}};
  long before = allocations.load();
  EXPECT_FALSE(t->execute(bindings, sink));
  return allocations.load() - before;
}

TEST(Execution, AllocationsDoNotGrowWithTheNumberOfRecords) {
  long few = allocationsFor(3);
  long many = allocationsFor(20000);
  EXPECT_EQ(few, many);
  EXPECT_LE(many, 4);  // the output buffer and the table of bound names
}

TEST(ParseFile, ReadsTheFileAndNamesItInErrors) {
  testing_support::TempDir dir;
  const std::string path = dir.path() + "/page.tmpl";
  Result<html::Template> missing = html::Template::parseFile(path);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, path + ": cannot read: No such file or directory");

  std::ofstream(path) << "<p>\n{{ v }}\n{% endif %}";
  Result<html::Template> broken = html::Template::parseFile(path);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().text, path + ":3: {% endif %} without {% if %}");

  std::ofstream(path, std::ios::trunc) << "<p>{{ v }}</p>";
  Result<html::Template> good = html::Template::parseFile(path);
  ASSERT_TRUE(good.ok()) << good.error().text;
  StringSink sink;
  EXPECT_FALSE(good->execute({{"v", Value::text("'")}}, sink));
  EXPECT_EQ(sink.text, "<p>&#39;</p>");

  Result<html::Template> directory = html::Template::parseFile(dir.path());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().text, dir.path() + ": cannot read: Is a directory");

  std::ofstream(path, std::ios::trunc) << std::string((4u << 20) + 1, 'x');
  Result<html::Template> large = html::Template::parseFile(path);
  ASSERT_FALSE(large.ok());
  EXPECT_EQ(large.error().text, path + ": larger than the 4194304-byte limit for a template");
}

TEST(Benchmark, BoardOfOneHundredThousandRecords) {
  BoardList list(100000);
  auto start = std::chrono::steady_clock::now();
  Result<html::Template> t = html::Template::parse(kBoard, "board.tmpl");
  ASSERT_TRUE(t.ok());
  CountingSink sink;
  ASSERT_FALSE(t->execute({{"alerts", Value::list(list)}}, sink));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LE(sink.largest, 64u * 1024u);
  std::printf("[ bench    ] 100000 records: %zu bytes in %zu writes, %.1f ms, %.0f MB/s\n",
              sink.bytes, sink.writes, seconds * 1e3,
              static_cast<double>(sink.bytes) / seconds / 1e6);
}

}  // namespace
