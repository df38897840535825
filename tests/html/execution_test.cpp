// How templates run: field lookups, streaming into the sink, memory, files,
// and the board's shape (bench/template times it).

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>

#include "board_records.h"
#include "html_fixture.h"
#include "support/test_support.h"

using html::Value;
using html_test::BoardList;
using html_test::BoardRecord;
using html_test::CountingSink;
using html_test::kBoard;
using html_test::MapRecord;
using html_test::render;
using html_test::renderOk;
using html_test::StringSink;
using html_test::VectorList;

// Counts heap allocations, so that a test can see that executing a template
// allocates the same, small amount whatever the number of records.
namespace {
// The count goes up and is not lowered by a delete, so a caller reads it before and after the code
// it measures and takes the difference. The replaced operator serves the whole test program, which
// makes a single reading meaningless.
std::atomic<long> allocations{0};
}  // namespace

// GCC pairs the replaced operators with their callers after inlining and
// takes the free() here for a mismatch with new; they are a matched set.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  // Relaxed order is enough: the number is a plain tally, and no other data is published through
  // it.
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which the code below would take for lack of memory. Asking for one
  // byte keeps a zero-sized new returning a real pointer.
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
// Pairs with the malloc in operator new; changing one without the other would hand memory to the
// wrong allocator.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

TEST(FieldLookup, AskedOncePerPlaceNotPerRecord) {
  BoardList list(1000);
  Result<html::Template> t = html::Template::parse(kBoard, "board.tmpl");
  ASSERT_TRUE(t.ok()) << t.error().text;
  // The counter belongs to the class, so lookups from earlier tests would still be in it.
  // Resetting after the parse limits the count to execute.
  BoardRecord::lookups = 0;
  CountingSink sink;
  ASSERT_TRUE(t->execute({{"alerts", Value::list(list)}}, sink).ok());
  // With a lookup per record, 1000 records would give about 14000 here.
  EXPECT_EQ(BoardRecord::lookups, 14);  // thirteen fields, one of them in two places
}

TEST(FieldLookup, RecordsOfDifferentClassesInOneListGetTheirOwnFields) {
  MapRecord first{{"A", Value::text("a1")}, {"B", Value::text("b1")}};
  class Reversed : public html::Record {
   public:
    // Numbers the fields the other way round from first, where A is 0 and B is 1. If the numbers
    // found for the first record were reused for this one, the second row would read "b3a3"
    // instead of "a3b3".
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
  ASSERT_TRUE(t->execute({{"alerts", Value::list(list)}}, sink).ok());
  EXPECT_GT(sink.writes, 10);
  EXPECT_LE(sink.largestWrite, 64u * 1024u);
  // "</main>" is seven characters long, so its last occurrence must be the very end of the output:
  // nothing is lost or added after the final piece.
  EXPECT_EQ(sink.text.rfind("</main>"), sink.text.size() - 7);
  EXPECT_NE(sink.text.find(
                "<article class=\"alert newest\" data-id=\"5000\"><span>Trauma</span><dd>54</dd>"),
            std::string::npos);
  // The row after 5000 is 4999, so this match spans the border between two records and also shows
  // field text arriving escaped.
  EXPECT_NE(sink.text.find(
                "<dd>&lt;b&gt;90/60&lt;/b&gt;</dd><dd>10 min</dd><dd>Cannula &amp; O2</dd>"
                "<dd>Fell from ladder; &#34;confused&#34;</dd></article>\n<article class=\"alert\" "
                "data-id=\"4999\">"),
            std::string::npos);
}

TEST(Streaming, OutputBeforeAFailureIsDeliveredWholeEvenWhenLarge) {
  // More than three times the 64 KiB that the test above allows in one write, so the text cannot
  // wait in a buffer of that size until the failure.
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
  // The first write is accepted and the second returns false.
  sink.refuseAfter(1);
  Status s = t->execute({{"alerts", Value::list(list)}}, sink);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "board.tmpl: the output could not be delivered");
  // StringSink returns before counting a refused write, so this is the one accepted piece.
  EXPECT_EQ(sink.writes, 1);
}

TEST(Execution, ATemplateRunsAgainAndAfterAMove) {
  Result<html::Template> parsed = html::Template::parse("<p>{{ v }}</p>", "t.tmpl");
  ASSERT_TRUE(parsed.ok());
  html::Template t = std::move(parsed.value());
  // A fresh sink per run: anything left over from the first run would show up in the second
  // output.
  for (const char* v : {"a<", "b&"}) {
    StringSink sink;
    ASSERT_TRUE(t.execute({{"v", Value::text(v)}}, sink).ok());
    EXPECT_EQ(sink.text, std::string("<p>") + (v[0] == 'a' ? "a&lt;" : "b&amp;") + "</p>");
  }
  html::Template moved = std::move(t);
  StringSink sink;
  // An integer now stands where text stood before, so the kind of a value is not fixed by earlier
  // runs.
  EXPECT_TRUE(moved.execute({{"v", Value::integer(5)}}, sink).ok());
  EXPECT_EQ(sink.text, "<p>5</p>");
}

long allocationsFor(std::size_t records) {
  BoardList list(records);
  Result<html::Template> t = html::Template::parse(kBoard, "board.tmpl");
  EXPECT_TRUE(t.ok());
  CountingSink sink;
  // Built before the first reading. Written inside the execute call, the allocations of the
  // bindings themselves would be counted too.
  const html::Bindings bindings = {{"alerts", Value::list(list)}};
  long before = allocations.load();
  EXPECT_TRUE(t->execute(bindings, sink).ok());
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
  // Parsed before the file is first written, hence the missing-file error.
  Result<html::Template> missing = html::Template::parseFile(path);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, path + ": cannot read: No such file or directory");

  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before parseFile reads it. The later writes rely on the same.
  std::ofstream(path) << "<p>\n{{ v }}\n{% endif %}";
  Result<html::Template> broken = html::Template::parseFile(path);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().text, path + ":3: {% endif %} without {% if %}");

  std::ofstream(path, std::ios::trunc) << "<p>{{ v }}</p>";
  Result<html::Template> good = html::Template::parseFile(path);
  ASSERT_TRUE(good.ok()) << good.error().text;
  StringSink sink;
  EXPECT_TRUE(good->execute({{"v", Value::text("'")}}, sink).ok());
  EXPECT_EQ(sink.text, "<p>&#39;</p>");

  Result<html::Template> directory = html::Template::parseFile(dir.path());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().text, dir.path() + ": cannot read: Is a directory");

  // 4 << 20 is 4194304, so this file is one byte over the limit.
  std::ofstream(path, std::ios::trunc) << std::string((4u << 20) + 1, 'x');
  Result<html::Template> large = html::Template::parseFile(path);
  ASSERT_FALSE(large.ok());
  EXPECT_EQ(large.error().text, path + ": larger than the 4194304-byte limit for a template");
}

}  // namespace
