/*
 * Feeds multipart/form-data bodies to http::readMultipart and http::readFormChecked and checks
 * which fields arrive, which bodies are faults and where each limit cuts in. Small builders put
 * together delimiter lines, headers and fields; the body then comes from a StringBody with a
 * chosen chunk size or from a PieceBody, which repeats pieces so that huge or failing bodies need
 * little memory. readAll collects every key, while the tests with a key list see what is kept of
 * the keys asked for.
 */
#include "http/multipart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/form.h"
#include "http/request.h"
#include "support/form_expect.h"

namespace {

using testing_support::expectFields;
using Expect = testing_support::FormExpect;

// Serves a body made of pieces, each repeated, without ever holding it
// whole; optionally fails once the pieces run out instead of ending.
class PieceBody : public http::BodyReader {
 public:
  // Drops empty text and zero repeats, which run passes in for sizes below a piece or an exact
  // multiple of one. A count of zero must not get into pieces_: read lowers the count before it
  // compares it with zero, so it would wrap round to a huge number.
  PieceBody& add(std::string text, std::size_t times = 1) {
    if (!text.empty() && times > 0) pieces_.push_back({std::move(text), times});
    return *this;
  }
  // n bytes of c, in pieces of a sensible size.
  PieceBody& run(char c, std::size_t n) {
    // For n of 100000 this adds one piece of 65536 bytes and a rest of 34464; for 1 << 30 it adds
    // one piece repeated 16384 times and no rest.
    constexpr std::size_t kPiece = 64 << 10;
    add(std::string(kPiece, c), n / kPiece);
    return add(std::string(n % kPiece, c));
  }
  PieceBody& failAtEnd() {
    fail_ = true;
    return *this;
  }

  // Fills buf across as many pieces as it takes, so a result shorter than n means that the pieces
  // have run out. The repeat counts are used up on the way, so a PieceBody can be read only once.
  Result<std::size_t> read(char* buf, std::size_t n) override {
    std::size_t done = 0;
    while (done < n && piece_ < pieces_.size()) {
      // Bound by reference: the decrement below has to reach the count stored in pieces_.
      auto& [text, times] = pieces_[piece_];
      std::size_t take = std::min(n - done, text.size() - offset_);
      std::memcpy(buf + done, text.data() + offset_, take);
      done += take;
      offset_ += take;
      if (offset_ == text.size()) {
        offset_ = 0;
        if (--times == 0) ++piece_;
      }
    }
    // Bytes copied before the end are handed out first; the error comes with the next read, which
    // has nothing left to copy.
    if (done == 0 && fail_) return Error{"connection reset"};
    served += done;
    return done;
  }

  std::size_t served = 0;

 private:
  // Each text with the repeats it has left; piece_ is the entry being read and offset_ the
  // position in its current repeat.
  std::vector<std::pair<std::string, std::size_t>> pieces_;
  std::size_t piece_ = 0;
  std::size_t offset_ = 0;
  bool fail_ = false;
};

// The body read into a form that keeps every key.
Result<http::Form> readAll(http::BodyReader& body, std::string_view boundary) {
  http::Form form = http::Form::ofEveryKey();
  // The fields read before a fault are dropped with the local form, so a caller gets either a
  // whole form or an error.
  if (Status s = http::readMultipart(body, boundary, form); !s.ok()) return s.error();
  return form;
}

// The kind of error a refused body got; kGeneral stands in for none, which
// the checks beside it tell apart.
ErrorKind refusedAs(const Result<http::Form>& read) {
  EXPECT_FALSE(read.ok());
  return read.ok() ? ErrorKind::kGeneral : read.error().kind;
}

// Ends its own line only; the blank line that closes the header block is left to the caller, who
// may add further headers first.
std::string disposition(const std::string& params) {
  return "Content-Disposition: form-data; " + params + "\r\n";
}

// One text field part, delimiter line first.
std::string field(const std::string& name, const std::string& value, const std::string& b = "B") {
  // The CRLF after the value belongs to the delimiter that follows and not to the value, so
  // field("a", "1") has the value 1, and a value that itself ends in CRLF keeps it.
  return "--" + b + "\r\n" + disposition("name=\"" + name + "\"") + "\r\n" + value + "\r\n";
}

std::string closing(const std::string& b = "B") { return "--" + b + "--\r\n"; }

const std::string kLongBoundary(70, 'q');

// A body that must be read without a fault. In expect, nullopt marks a key the form must not hold.
// fields counts what was read, not distinct keys: the case with two fields named a has 2, although
// the first value is the one found.
struct GoodCase {
  const char* name;
  std::string body;
  Expect expect;
  std::size_t fields;  // how many text fields the form holds
  std::string boundary = "B";
};

// A filename parameter makes a part a file even when it is empty or spelled filename*, and files
// are dropped without a fault, as are parts with no usable name. Before the first delimiter --B
// junk is just preamble. Inside content, x--B is text because it is not at the start of a line,
// and --Bx and --B-y are text because of what follows the B. The UTF-8 literals are split before
// d, which would otherwise be read as another digit of the hex escape.
std::vector<GoodCase> goodCases() {
  return {
      {"two text fields",
       field("age", "42") + field("sex", "F") + closing(),
       {{"age", "42"}, {"sex", "F"}},
       2},
      {"file part dropped",
       "--B\r\n" + disposition("name=\"upload\"; filename=\"notes.txt\"") +
           "Content-Type: text/plain\r\n\r\nsecret\r\n--B\r\n" +
           disposition("name=\"doc\"; filename=\"\"") + "\r\nalso secret\r\n--B\r\n" +
           disposition("name=\"doc2\"; filename*=UTF-8''n%C3%B3te") + "\r\nx\r\n" +
           field("age", "42") + closing(),
       {{"upload", std::nullopt}, {"doc", std::nullopt}, {"doc2", std::nullopt}, {"age", "42"}},
       1},
      {"preamble and epilogue",
       "This is the preamble.\r\nIt has lines.\r\n" + field("a", "1") + closing() + "epilogue\r\n" +
           field("b", "2") + "garbage",
       {{"a", "1"}, {"b", std::nullopt}},
       1},
      {"preamble lines that resemble delimiters",
       "--Bx\r\n--B junk\r\n--B--x\r\n--B-\r\n" + field("a", "1") + closing(),
       {{"a", "1"}},
       1},
      {"transport padding",
       "--B \t\r\n" + disposition("name=\"a\"") + "\r\n1\r\n--B\t\r\n" + disposition("name=\"b\"") +
           "\r\n2\r\n--B-- \t\r\n",
       {{"a", "1"}, {"b", "2"}},
       2},
      {"close delimiter at the very end", field("a", "1") + "--B--", {{"a", "1"}}, 1},
      {"utf-8 value",
       field("name",
             "\xC5\x81\xC3\xB3"
             "d\xC5\xBA \xE2\x9C\x93") +
           closing(),
       {{"name",
         "\xC5\x81\xC3\xB3"
         "d\xC5\xBA \xE2\x9C\x93"}},
       1},
      {"cr lf and markup inside values",
       field("bg", "line one\r\nline two\r\n") + field("html", "<script>alert(1)</script>&amp;") +
           field("cr", "a\rb\nc") + closing(),
       {{"bg", "line one\r\nline two\r\n"},
        {"html", "<script>alert(1)</script>&amp;"},
        {"cr", "a\rb\nc"}},
       3},
      {"content that only resembles a delimiter",
       field("a", "x--B\r\n--Bx\r\n--B-y\r\n-") + field("b", "\r\n--") + closing(),
       {{"a", "x--B\r\n--Bx\r\n--B-y\r\n-"}, {"b", "\r\n--"}},
       2},
      {"empty values",
       field("a", "") + "--B\r\n" + disposition("name=\"b\"") + "\r\n--B--",
       {{"a", ""}, {"b", ""}},
       2},
      {"spellings of the disposition",
       "--B\r\ncontent-disposition:Form-Data;NAME=a\r\n\r\n1\r\n"
       "--B\r\nX-Other: y\r\nCONTENT-DISPOSITION:  form-data ; name = \"b\\\"q\" ; x=1  \r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\n2\r\n" +
           closing(),
       {{"a", "1"}, {"b\"q", "2"}},
       2},
      {"parts that are not text fields",
       std::string("--B\r\nContent-Disposition: attachment; name=\"x\"\r\n\r\n1\r\n"
                   "--B\r\nContent-Type: text/plain\r\n\r\n2\r\n"
                   "--B\r\n\r\n3\r\n") +
           "--B\r\n" + disposition("name=\"\"") + "\r\n4\r\n" + "--B\r\n" + disposition("name") +
           "\r\n5\r\n" + field("ok", "6") + closing(),
       {{"x", std::nullopt}, {"", std::nullopt}, {"ok", "6"}},
       1},
      {"first value wins", field("a", "1") + field("a", "2") + closing(), {{"a", "1"}}, 2},
      {"folded header",
       "--B\r\nContent-Disposition: form-data;\r\n\tname=\"a\"\r\n\r\n1\r\n" + closing(),
       {{"a", "1"}},
       1},
      {"first Content-Disposition counts",
       "--B\r\n" + disposition("name=\"a\"") + disposition("name=\"b\"") + "\r\n1\r\n" + closing(),
       {{"a", "1"}, {"b", std::nullopt}},
       1},
      {"only a close delimiter", closing(), {}, 0},
      {"longest boundary",
       field("a", "1", kLongBoundary) + closing(kLongBoundary),
       {{"a", "1"}},
       1,
       kLongBoundary},
      {"boundary with special characters",
       field("a", "1", "x'()+_,-./:=? y") + closing("x'()+_,-./:=? y"),
       {{"a", "1"}},
       1,
       "x'()+_,-./:=? y"},
  };
}

// The reader has to give the same fields however the bytes are cut. The largest finite chunk, 75,
// is one byte more than the 74 of a CRLF, two dashes and a boundary of 70 characters.
TEST(Multipart, WellFormedBodies) {
  for (const GoodCase& c : goodCases()) {
    // Tiny reads cut delimiters, header lines and CRLFs at every place.
    for (std::size_t chunk : {SIZE_MAX, std::size_t{1}, std::size_t{2}, std::size_t{3},
                              std::size_t{7}, std::size_t{75}}) {
      SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
      http::StringBody body(c.body, chunk);
      Result<http::Form> form = readAll(body, c.boundary);
      ASSERT_TRUE(form.ok()) << form.error().text;
      EXPECT_EQ(form->fieldsRead(), c.fields);
      expectFields(*form, c.expect);
    }
  }
}

struct BadCase {
  const char* name;
  std::string body;
};

// Bodies that break the grammar after their first delimiter, or never get to one. Junk behind a
// delimiter would be skipped in a preamble but is a fault here, because a field has already come
// before it. The last row shows that a complete field does not save a body with a later fault.
std::vector<BadCase> badCases() {
  const std::string part = "--B\r\n" + disposition("name=\"a\"") + "\r\n";
  return {
      {"empty body", ""},
      {"no delimiter at all", "a=1&b=2"},
      {"missing close delimiter", field("a", "1")},
      {"ends after a delimiter", field("a", "1") + "--B"},
      {"ends after a delimiter and one dash", field("a", "1") + "--B-"},
      {"ends after a delimiter line", field("a", "1") + "--B\r\n"},
      {"ends inside headers", "--B\r\nContent-Disposition: form-da"},
      {"ends before the blank line", "--B\r\n" + disposition("name=\"a\"")},
      {"ends inside content", part + "value"},
      {"header without a colon", "--B\r\nContent-Disposition form-data\r\n\r\n1\r\n" + closing()},
      {"first header line folded",
       "--B\r\n " + disposition("name=\"a\"") + "\r\n1\r\n" + closing()},
      {"space in a header name",
       "--B\r\nContent Disposition: form-data; name=a\r\n\r\n1\r\n" + closing()},
      {"space before the colon",
       "--B\r\nContent-Disposition : form-data; name=a\r\n\r\n1\r\n" + closing()},
      {"empty header name", "--B\r\n: x\r\n\r\n1\r\n" + closing()},
      {"control byte in a header",
       "--B\r\nX-A: a\x01z\r\n" + disposition("name=a") + "\r\n1\r\n" + closing()},
      {"bare LF in headers", "--B\r\nX-A: a\n" + disposition("name=a") + "\r\n1\r\n" + closing()},
      {"bare LF ends headers",
       "--B\r\nContent-Disposition: form-data; name=a\n\n1\r\n" + closing()},
      {"junk after a delimiter", field("a", "1") + "--B junk\r\n" + closing()},
      {"junk after the close delimiter", field("a", "1") + "--B--junk\r\n"},
      {"bare LF after a delimiter",
       field("a", "1") + "--B\n" + disposition("name=b") + "\r\n2\r\n" + closing()},
      {"CR without LF after a delimiter", field("a", "1") + "--B\rX\r\n" + closing()},
      {"fault after a complete field",
       field("a", "1") + "--B\r\nnot a header\r\n\r\n2\r\n" + closing()},
  };
}

TEST(Multipart, MalformedBodiesAreFaults) {
  for (const BadCase& c : badCases()) {
    for (std::size_t chunk : {SIZE_MAX, std::size_t{1}, std::size_t{4}}) {
      SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
      http::StringBody body(c.body, chunk);
      Result<http::Form> form = readAll(body, "B");
      EXPECT_FALSE(form.ok());
      if (!form.ok()) {
        // Malformed input is kGeneral, kept apart from kLimitPassed and kValuesTooLarge, which the
        // limit tests expect.
        EXPECT_EQ(form.error().kind, ErrorKind::kGeneral) << form.error().text;
      }
    }
  }
}

// RFC 2046 allows 1 to 70 characters from a fixed set, which has no quote, at sign or line break,
// and no space at the end. A space further in is fine, as goodCases shows.
TEST(Multipart, InvalidBoundariesAreFaults) {
  const std::string body = field("a", "1") + closing();
  for (std::string boundary :
       {std::string(), std::string(71, 'q'), std::string("a\"b"), std::string("a@b"),
        std::string("trailing "), std::string("a\r\nb")}) {
    SCOPED_TRACE("boundary \"" + boundary + "\"");
    http::StringBody reader(body);
    EXPECT_FALSE(readAll(reader, boundary).ok());
  }
}

TEST(Multipart, ReadErrorIsAFault) {
  PieceBody body;
  body.add(field("a", "1") + field("b", "2")).failAtEnd();
  EXPECT_FALSE(readAll(body, "B").ok());
}

// Builds a body of n text fields f0..f(n-1), each with extra headers.
std::string manyFields(std::size_t n, std::size_t extraHeaders = 0) {
  // Field i has i as its value, and each part has 1 + extraHeaders headers, as the disposition is
  // one too: manyFields(2, 1) makes f0 and f1 with two headers each.
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += "--B\r\n" + disposition("name=\"f" + std::to_string(i) + "\"");
    for (std::size_t h = 0; h < extraHeaders; ++h) out += "X-H: " + std::to_string(h) + "\r\n";
    out += "\r\n" + std::to_string(i) + "\r\n";
  }
  return out + closing();
}

TEST(MultipartLimits, Parts) {
  http::StringBody atLimit(manyFields(http::kDefaultLimits.maxMultipartParts));
  Result<http::Form> form = readAll(atLimit, "B");
  ASSERT_TRUE(form.ok()) << form.error().text;
  EXPECT_EQ(form->fieldsRead(), http::kDefaultLimits.maxMultipartParts);
  EXPECT_EQ(form->value("f999"), "999");

  http::StringBody over(manyFields(http::kDefaultLimits.maxMultipartParts + 1));
  EXPECT_EQ(refusedAs(readAll(over, "B")), ErrorKind::kLimitPassed);

  // Parts that are not text fields count as well.
  std::string dropped;
  // These parts have no headers at all, so they yield no field, yet they use up the allowance and
  // leave no room for the one real field.
  for (std::size_t i = 0; i < http::kDefaultLimits.maxMultipartParts; ++i)
    dropped += "--B\r\n\r\nx\r\n";
  http::StringBody overWithDropped(dropped + field("a", "1") + closing());
  EXPECT_EQ(refusedAs(readAll(overWithDropped, "B")), ErrorKind::kLimitPassed);
}

TEST(MultipartLimits, HeadersInAllParts) {
  // 1000 parts of 10 headers each reach the limit exactly.
  const std::size_t perPart =
      http::kDefaultLimits.maxMultipartHeaders / http::kDefaultLimits.maxMultipartParts;
  // perPart - 1 because the disposition makes up the tenth header of each part.
  http::StringBody atLimit(manyFields(http::kDefaultLimits.maxMultipartParts, perPart - 1));
  Result<http::Form> form = readAll(atLimit, "B");
  ASSERT_TRUE(form.ok()) << form.error().text;
  EXPECT_EQ(form->value("f0"), "0");

  // One header more in the first part passes it.
  std::string body = manyFields(http::kDefaultLimits.maxMultipartParts, perPart - 1);
  body.insert(std::string("--B\r\n").size(), "X-One-More: 1\r\n");
  http::StringBody over(body);
  EXPECT_EQ(refusedAs(readAll(over, "B")), ErrorKind::kLimitPassed);
}

TEST(MultipartLimits, HeaderBlockOfOnePart) {
  // The header block, blank line included, of exactly the limit, then one byte more.
  const std::string cd = disposition("name=\"a\"");
  // All bytes of the block but the padding: the disposition line, the X-Pad name with its colon
  // and space, the CRLF of that line and the blank line. The delimiter line is not part of the
  // block.
  const std::size_t fixed = cd.size() + std::string("X-Pad: \r\n\r\n").size();
  for (std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE("extra " + std::to_string(extra));
    std::string pad(http::kDefaultLimits.maxPartHeaderBytes - fixed + extra, 'p');
    std::string body = "--B\r\n" + cd + "X-Pad: " + pad + "\r\n\r\n1\r\n" + closing();
    http::StringBody reader(body, 1000);
    Result<http::Form> form = readAll(reader, "B");
    EXPECT_EQ(form.ok(), extra == 0);
    if (form.ok()) {
      EXPECT_EQ(form->value("a"), "1");
    }
  }
}

TEST(MultipartLimits, EndlessHeaderLineIsCutOff) {
  PieceBody body;
  body.add("--B\r\nX-Endless: ").run('h', std::size_t{1} << 30);
  EXPECT_FALSE(readAll(body, "B").ok());
  // Only a read or so past the limit was taken from the body.
  EXPECT_LT(body.served, http::kDefaultLimits.maxPartHeaderBytes + (256u << 10));
}

TEST(MultipartLimits, TextBytes) {
  // One field named "a": 1 + value + 200 may reach the limit, not pass it.
  const std::size_t largest =
      http::kDefaultLimits.maxMultipartTextBytes - 1 - http::kMultipartFieldOverhead;
  for (std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE("extra " + std::to_string(extra));
    PieceBody body;
    body.add("--B\r\n" + disposition("name=\"a\"") + "\r\n").run('v', largest + extra);
    body.add("\r\n" + closing());
    Result<http::Form> form = readAll(body, "B");
    EXPECT_EQ(form.ok(), extra == 0);
    if (form.ok()) {
      EXPECT_EQ(form->value("a").size(), largest);
    }
  }
}

TEST(MultipartLimits, TextBytesAddUpOverFieldsWithNames) {
  // A first field takes all but room for a second field named "bb" with a
  // value of 10 bytes; one byte more in that value passes the limit.
  const std::size_t second = 2 + 10 + http::kMultipartFieldOverhead;
  // With the overhead of 200, the second field costs 2 + 10 + 200 = 212, and the first has its
  // one-letter name and its own 200 to pay as well, so its value is the limit less 413. Together
  // they come to the limit exactly.
  const std::size_t first =
      http::kDefaultLimits.maxMultipartTextBytes - second - 1 - http::kMultipartFieldOverhead;
  for (std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE("extra " + std::to_string(extra));
    PieceBody body;
    body.add("--B\r\n" + disposition("name=\"a\"") + "\r\n").run('v', first);
    body.add("\r\n" + field("bb", std::string(10 + extra, 'w')) + closing());
    Result<http::Form> form = readAll(body, "B");
    EXPECT_EQ(form.ok(), extra == 0);
    if (form.ok()) {
      EXPECT_EQ(form->value("bb"), std::string(10, 'w'));
    }
  }
}

TEST(MultipartLimits, FilePartsAreReadThroughNotCounted) {
  // A file larger than the whole text allowance, read in pieces.
  PieceBody body;
  body.add("--B\r\n" + disposition("name=\"scan\"; filename=\"scan.raw\"") +
           "Content-Type: application/octet-stream\r\n\r\n");
  // CRs and dashes are what a delimiter begins with, so a mebibyte of each can look like the start
  // of one over and over; the last run alone is as long as the text allowance.
  body.run('\r', 1 << 20).run('-', 1 << 20).run('f', http::kDefaultLimits.maxMultipartTextBytes);
  body.add("\r\n" + field("age", "42") + closing());
  Result<http::Form> form = readAll(body, "B");
  ASSERT_TRUE(form.ok()) << form.error().text;
  EXPECT_EQ(form->fieldsRead(), 1u);
  EXPECT_EQ(form->value("age"), "42");
}

// The values kept are 42 and chest pain, 2 + 10 = 12 bytes, so a bound of 12 is just enough and 11
// is not. The 100 bytes of noise and the second age are read but cost nothing.
TEST(MultipartKeys, OnlyTheFirstValueOfAKeyAskedForIsKeptAndCountedAgainstTheBound) {
  constexpr std::string_view kKeys[] = {"age", "background"};
  const std::string body = field("noise", std::string(100, 'n')) + field("age", "42") +
                           field("age", "43") + field("background", "chest pain") + closing();
  for (std::size_t bound : {std::size_t{12}, std::size_t{11}}) {
    SCOPED_TRACE("bound " + std::to_string(bound));
    http::Form form{kKeys};
    http::StringBody reader(body, 7);
    Status read = http::readMultipart(reader, "B", form, bound);
    if (bound == 12) {
      ASSERT_TRUE(read.ok()) << read.error().text;
      // Counts every field read, kept or not: noise, both ages and background.
      EXPECT_EQ(form.fieldsRead(), 4u);
      EXPECT_FALSE(form.find("noise").has_value());
      EXPECT_EQ(form.valueBytes(), 12u);
      EXPECT_EQ(form.take(0), "42");
      EXPECT_EQ(form.take(1), "chest pain");
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().kind, ErrorKind::kValuesTooLarge);
      // No value is left behind, not even the age that fitted within the bound.
      EXPECT_TRUE(form.empty());
    }
  }
}

TEST(MultipartKeys, ValuesPastTheBoundAreRefusedAsTooLargeWithoutHoldingThem) {
  // Twelve fields of 3.5 MiB: far within the text limit, past a bound of 16 MiB.
  constexpr std::string_view kKeys[] = {"f0", "f1", "f2", "f3", "f4",  "f5",
                                        "f6", "f7", "f8", "f9", "f10", "f11"};
  PieceBody body;
  for (std::size_t i = 0; i < 12; ++i) {
    body.add("--B\r\n" + disposition("name=\"f" + std::to_string(i) + "\"") + "\r\n");
    // Each value is 3.5 MiB. Four come to 14 MiB, so the bound of 16 MiB is passed inside the
    // fifth, and less than 17 MiB served means that reading did not go on to the end of that value
    // at 17.5.
    body.run('v', (7u << 20) / 2).add("\r\n");
  }
  body.add(closing());
  http::Request request = http::Request::make(
      "POST", "/paramedicForm", {{"Content-Type", "multipart/form-data; boundary=B"}}, &body);
  http::FormReading reading =
      http::readFormChecked(request, http::FormRequest{kKeys, std::size_t{16} << 20});
  EXPECT_EQ(reading.fault, http::FormFault::kTooLarge);
  EXPECT_EQ(reading.detail, http::FormDetail::kValuesTooLarge);
  EXPECT_TRUE(reading.form.empty());
  EXPECT_LT(body.served, (std::size_t{17} << 20)) << "reading stopped at the bound";
}

struct ReadFormCase {
  const char* name;
  std::string method;
  std::string contentType;
  std::string body;
  Expect expect;
  bool empty = false;
};

// The method plays no part: GET and DELETE bodies are read like a POST. What decides is the media
// type and one usable boundary that matches the body. Two boundary parameters are refused even if
// they agree, while a stray semicolon at the end does no harm.
TEST(MultipartReadForm, ContentTypesAndMethods) {
  const std::string good = field("age", "42") + field("bg", "a\r\nb") + closing();
  const std::string ct = "multipart/form-data; boundary=B";
  const Expect values = {{"age", "42"}, {"bg", "a\r\nb"}};
  const std::vector<ReadFormCase> cases = {
      {"post", "POST", ct, good, values},
      {"get", "GET", ct, good, values},
      {"lower-case post", "post", ct, good, values},
      {"delete", "DELETE", ct, good, values},
      {"media type and parameter name in mixed case", "PUT", "Multipart/Form-Data; BOUNDARY=B",
       good, values},
      {"quoted boundary", "POST", "multipart/form-data; boundary=\"B\"", good, values},
      {"quoted boundary with spaces",
       "POST",
       "multipart/form-data; boundary=\"x y\"",
       field("a", "1", "x y") + closing("x y"),
       {{"a", "1"}}},
      {"other parameters", "POST", "multipart/form-data; charset=utf-8;boundary=B ;", good, values},
      {"no boundary", "POST", "multipart/form-data", good, {}, true},
      {"empty boundary", "POST", "multipart/form-data; boundary=", good, {}, true},
      {"empty quoted boundary", "POST", "multipart/form-data; boundary=\"\"", good, {}, true},
      {"boundary twice", "POST", "multipart/form-data; boundary=B; boundary=B", good, {}, true},
      {"unterminated quote", "POST", "multipart/form-data; boundary=\"B", good, {}, true},
      {"unquoted boundary with a space",
       "POST",
       "multipart/form-data; boundary=x y",
       field("a", "1", "x y") + closing("x y"),
       {},
       true},
      {"another boundary", "POST", "multipart/form-data; boundary=C", good, {}, true},
      {"multipart/mixed", "POST", "multipart/mixed; boundary=B", good, {}, true},
      {"malformed body", "POST", ct, field("age", "42"), {}, true},
  };
  for (const ReadFormCase& c : cases) {
    SCOPED_TRACE(c.name);
    http::StringBody body(c.body, 5);
    // The query has an age of 7, but the form is to hold the 42 of the body, and the refused cases
    // stay empty, so the query must not get into the form.
    http::Request request = http::Request::make(c.method, "/paramedicForm?age=7",
                                                {{"Content-Type", c.contentType}}, &body);
    http::Form form = http::readFormChecked(request).form;
    if (c.empty) {
      EXPECT_TRUE(form.empty());
    }
    expectFields(form, c.expect);
  }
}

TEST(MultipartReadForm, ReadErrorYieldsNothing) {
  PieceBody body;
  // The closing line is cut to --B, so the connection fails in the middle of a delimiter after a
  // complete field.
  body.add(field("a", "1") + closing().substr(0, 3)).failAtEnd();
  http::Request request = http::Request::make(
      "POST", "/paramedicForm", {{"Content-Type", "multipart/form-data; boundary=B"}}, &body);
  EXPECT_TRUE(http::readFormChecked(request).form.empty());
}

TEST(MultipartReadForm, NoBodyYieldsNothing) {
  http::Request request = http::Request::make(
      "POST", "/paramedicForm", {{"Content-Type", "multipart/form-data; boundary=B"}}, nullptr);
  EXPECT_TRUE(http::readFormChecked(request).form.empty());
}

// Quotes and backslashes are taken off the value, so an escaped quote comes out as a plain one.
// The result need not be usable as a boundary: readMultipart refuses one with a quote in it. A
// parameter without an equals sign spoils the whole header, even when a boundary stands before it.
TEST(BoundaryParameter, Extraction) {
  EXPECT_EQ(http::boundaryParameter("multipart/form-data; boundary=abc").value(), "abc");
  EXPECT_EQ(http::boundaryParameter("multipart/form-data;Boundary=\"a\\\"b c\"").value(), "a\"b c");
  EXPECT_FALSE(http::boundaryParameter("multipart/form-data").ok());
  EXPECT_FALSE(http::boundaryParameter("multipart/form-data; name=x").ok());
  EXPECT_FALSE(http::boundaryParameter("multipart/form-data; boundary").ok());
  EXPECT_FALSE(http::boundaryParameter("multipart/form-data; boundary=a; x").ok());
  // The hex escape takes in the b as well, so the byte inside the quotes is the control character
  // 0x1B.
  EXPECT_FALSE(http::boundaryParameter("multipart/form-data; boundary=\"a\x01b\"").ok());
}

}  // namespace
