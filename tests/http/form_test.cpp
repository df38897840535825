/*
 * Tests how a form is read from an HTTP request body: which methods and media types carry one, how
 * pairs are decoded, which fault is reported, and how much is read and held. Most tests wrap a
 * fake body in a request, through readWith or by hand, call http::readFormChecked, and inspect the
 * fault, the fields and sometimes the body's own byte counter. The fakes are passed by pointer and
 * are used up as they are read, so each reading that expects data needs a fresh one. The last
 * group sends raw requests to a test server instead, so that real body framing feeds the same
 * reader.
 */
#include "http/form.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/request.h"
#include "support/form_expect.h"
#include "support/test_support.h"

namespace {

using testing_support::expectFields;
using Expect = testing_support::FormExpect;

constexpr std::string_view kUrlencoded = "application/x-www-form-urlencoded";

// Serves an endless run of one byte, counting what it hands out.
class EndlessBody : public http::BodyReader {
 public:
  // Fills the whole buffer and never reports an end, so served equals the sum of the sizes asked
  // for. A test can therefore tell exactly how far the reader was willing to go.
  Result<std::size_t> read(char* buf, std::size_t n) override {
    std::fill(buf, buf + n, 'a');
    served += n;
    return n;
  }
  std::size_t served = 0;
};

// Serves its data, counting what it hands out.
class CountingBody : public http::StringBody {
 public:
  // The base is initialised before size_, so data is passed on without std::move; it must still be
  // intact when size_ takes its length.
  explicit CountingBody(std::string data) : http::StringBody(data), size_(data.size()) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    Result<std::size_t> got = http::StringBody::read(buf, n);
    // Only successful reads count, because a failed Result holds no byte count to add.
    if (got.ok()) served += *got;
    return got;
  }
  std::size_t size() const { return size_; }
  std::size_t served = 0;

 private:
  std::size_t size_;
};

// Serves its data, then fails instead of ending.
class FailingBody : public http::BodyReader {
 public:
  // The data must not be empty: the error comes only after a read has drained it, so with an empty
  // string the first read would return 0 instead of failing.
  explicit FailingBody(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    // The error waits for the call after the last byte. With "a=1&b=2&" and a large buffer, the
    // first read returns all 8 bytes and the second one fails.
    if (done_) return Error{"connection reset"};
    std::size_t take = std::min(n, data_.size());
    std::copy(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(take), buf);
    data_.erase(0, take);
    done_ = data_.empty();
    return take;
  }

 private:
  std::string data_;
  bool done_ = false;
};

// Builds a request around the body and reads it with no key list or value bound. The body stays
// the caller's and may be null, which stands for a request without one. The request itself ends on
// return, while the reading goes on being used by the caller.
http::FormReading readWith(const std::string& method, std::optional<std::string> contentType,
                           http::BodyReader* body, std::string target = "/paramedicForm") {
  std::vector<http::Header> headers;
  // With nullopt the header is left out altogether, which is a different case from a header with
  // an empty value.
  if (contentType) headers.push_back({"Content-Type", *contentType});
  http::Request request = http::Request::make(method, std::move(target), std::move(headers), body);
  return http::readFormChecked(request);
}

struct UrlencodedCase {
  const char* name;
  std::string method;
  std::string contentType;
  std::string body;
  // In a row, nullopt means the key must be absent, while "" means it is present with an empty
  // value.
  Expect expect;
  http::FormDetail fault = http::FormDetail::kNone;  // a fault drops every value
  // The key being read when the fault showed. For a fault in a value it is the whole key; for one
  // in the key itself it runs up to and including the offending byte, so "x;y=2" gives "x;" and
  // "%zz=1" gives "%z". It is empty when the method is at fault.
  std::string faultKey = "";
};

std::vector<UrlencodedCase> urlencodedCases() {
  const std::string ct(kUrlencoded);
  using D = http::FormDetail;
  // Some literals are shaped by C++ rules. The UTF-8 value is split before "d" because a hex
  // escape would otherwise swallow that letter as another digit, and the NUL row gives the length
  // 3 because a plain literal would end at the NUL. Decoding is per byte: "%41%6a%4A" gives 0x41,
  // 0x6A, 0x4A, that is "AjJ".
  return {
      {"post", "POST", ct, "age=42&sex=F", {{"age", "42"}, {"sex", "F"}, {"gcs", std::nullopt}}},
      {"put", "PUT", ct, "age=42", {{"age", "42"}}},
      {"patch", "PATCH", ct, "age=42", {{"age", "42"}}},
      {"lower-case post carries no form", "post", ct, "age=42", {}, D::kMethodWithoutForm},
      {"get with a body", "GET", ct, "age=42", {}, D::kMethodWithoutForm},
      {"head", "HEAD", ct, "age=42", {}, D::kMethodWithoutForm},
      {"delete", "DELETE", ct, "age=42", {}, D::kMethodWithoutForm},
      {"unknown method", "FOO", ct, "age=42", {}, D::kMethodWithoutForm},
      {"delete with an empty body", "DELETE", ct, "", {}},
      {"media type in mixed case",
       "POST",
       "Application/X-WWW-Form-URLEncoded",
       "a=1",
       {{"a", "1"}}},
      {"charset parameter ignored", "POST", ct + "; charset=ISO-8859-1", "a=1", {{"a", "1"}}},
      {"spaces around the media type", "POST", "  " + ct + " ;charset=utf-8", "a=1", {{"a", "1"}}},
      {"malformed parameters ignored", "POST", ct + "; charset", "a=1", {{"a", "1"}}},
      {"empty body", "POST", ct, "", {}},
      {"semicolon between pairs", "POST", ct, "a=1;b=2&c=3", {}, D::kSemicolonInPair, "a"},
      {"semicolon in a value", "POST", ct, "a=1&b=x;y&c=3", {}, D::kSemicolonInPair, "b"},
      {"semicolon in a key", "POST", ct, "a=1&x;y=2", {}, D::kSemicolonInPair, "x;"},
      {"bad escape %zz", "POST", ct, "age=%zz&sex=M", {}, D::kBadEscape, "age"},
      {"short escape %4", "POST", ct, "a=%4&b=2", {}, D::kBadEscape, "a"},
      {"short escape at the end", "POST", ct, "b=2&a=%4", {}, D::kBadEscape, "a"},
      {"bare percent", "POST", ct, "a=%&b=2", {}, D::kBadEscape, "a"},
      {"bad escape in a key", "POST", ct, "b=2&%zz=1", {}, D::kBadEscape, "%z"},
      {"bad escape in a key not asked for",
       "POST",
       ct,
       "unknown=%g0",
       {},
       D::kBadEscape,
       "unknown"},
      {"escapes in either case", "POST", ct, "a=%41%6a%4A", {{"a", "AjJ"}}},
      {"plus is a space",
       "POST",
       ct,
       "full+name=Ada+L+&x=%2B",
       {{"full name", "Ada L "}, {"x", "+"}}},
      {"escaped key", "POST", ct, "%61ge=5", {{"age", "5"}}},
      {"first value wins", "POST", ct, "a=1&a=2&a=3", {{"a", "1"}}},
      {"pair without equals", "POST", ct, "flag&b=2", {{"flag", ""}, {"b", "2"}}},
      {"empty key", "POST", ct, "=v", {{"", "v"}}},
      {"lone equals", "POST", ct, "=&a=1", {{"", ""}, {"a", "1"}}},
      {"empty pairs skipped",
       "POST",
       ct,
       "&&a=1&&b=&",
       {{"a", "1"}, {"b", ""}, {"", std::nullopt}}},
      {"equals inside a value", "POST", ct, "a=1=2", {{"a", "1=2"}}},
      {"utf-8 value",
       "POST",
       ct,
       "name=%C5%81%C3%B3d%C5%BA+%E2%9C%93",
       {{"name",
         "\xC5\x81\xC3\xB3"
         "d\xC5\xBA \xE2\x9C\x93"}}},
      {"raw utf-8 value", "POST", ct, "name=\xE2\x9C\x93", {{"name", "\xE2\x9C\x93"}}},
      {"cr lf in a value",
       "POST",
       ct,
       "bg=one%0D%0Atwo&raw=x\r\ny",
       {{"bg", "one\r\ntwo"}, {"raw", "x\r\ny"}}},
      {"markup kept as text", "POST", ct, "a=%3Cb%3E%26amp%3B", {{"a", "<b>&amp;"}}},
      {"nul byte kept", "POST", ct, "a=x%00y", {{"a", std::string("x\0y", 3)}}},
  };
}

// Runs each row three times: whole, one byte at a time, which cuts through every escape and key,
// and in threes, where the cuts fall at varying places in the pairs.
TEST(Urlencoded, Table) {
  for (const UrlencodedCase& c : urlencodedCases()) {
    // Small chunks make sure no rule depends on how the body arrives.
    for (std::size_t chunk : {SIZE_MAX, std::size_t{1}, std::size_t{3}}) {
      SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
      // Made anew for each run, since a reading uses the body up.
      http::StringBody body(c.body, chunk);
      http::FormReading reading = readWith(c.method, c.contentType, &body);
      EXPECT_EQ(reading.detail, c.fault);
      // The coarse fault follows from the detail: each detail used in this table, a refused method
      // included, counts as malformed.
      EXPECT_EQ(reading.fault, c.fault == http::FormDetail::kNone ? http::FormFault::kNone
                                                                  : http::FormFault::kMalformed);
      EXPECT_EQ(reading.faultKey, c.faultKey);
      if (c.fault != http::FormDetail::kNone) {
        EXPECT_TRUE(reading.form.empty());
      }
      expectFields(reading.form, c.expect);
    }
  }
}

// With a key list, a value is taken out by its key's position in that list, so take(0) is "age"
// and take(2) is "gcs", whatever order the body has.
TEST(Urlencoded, OnlyTheKeysAskedForAreKeptAndTakenOut) {
  constexpr std::string_view kKeys[] = {"age", "sex", "gcs"};
  http::StringBody body("noise=1&age=67&sex=F&age=9&other=x&sex=M");
  http::Request request = http::Request::make("POST", "/paramedicForm",
                                              {{"Content-Type", std::string(kUrlencoded)}}, &body);
  http::FormReading reading = http::readFormChecked(request, http::FormRequest{kKeys});
  ASSERT_EQ(reading.fault, http::FormFault::kNone);
  http::Form& form = reading.form;
  // Counts the pairs in the body, not the values kept: noise, age, sex, age, other and sex make 6.
  EXPECT_EQ(form.fieldsRead(), 6u);
  EXPECT_FALSE(form.find("noise").has_value());
  EXPECT_FALSE(form.find("gcs").has_value());
  // Only the kept first values count: "67" and "F" are 3 bytes. The later "9" and "M" add nothing.
  EXPECT_EQ(form.valueBytes(), 3u);
  EXPECT_EQ(form.take(0), "67");
  EXPECT_EQ(form.take(1), "F");
  // A key that was asked for but not sent yields an empty string, just as an index past the list
  // does. Only find tells absent from empty.
  EXPECT_EQ(form.take(2), "");
  EXPECT_EQ(form.take(3), "");  // no such key
  EXPECT_EQ(form.valueBytes(), 0u);
}

// The bound applies to decoded bytes: "123" is 3 and "4%256" decodes to "4%6", another 3, so a
// bound of 6 just fits and 5 does not. Counting the raw text would give 8 and fail both. Chunks of
// two also cut the escape into "%2" and "56".
TEST(Urlencoded, ValuesPastTheCallersBoundAreRefused) {
  constexpr std::string_view kKeys[] = {"a", "b"};
  for (std::size_t bound : {std::size_t{6}, std::size_t{5}}) {
    SCOPED_TRACE("bound " + std::to_string(bound));
    // "c" is not asked for, so its bytes do not count.
    http::StringBody body("a=123&c=456789&b=4%256", 2);
    http::Request request = http::Request::make(
        "POST", "/paramedicForm", {{"Content-Type", std::string(kUrlencoded)}}, &body);
    http::FormReading reading = http::readFormChecked(request, http::FormRequest{kKeys, bound});
    if (bound == 6) {
      EXPECT_EQ(reading.fault, http::FormFault::kNone);
      EXPECT_EQ(reading.form.value("b"), "4%6");
    } else {
      EXPECT_EQ(reading.fault, http::FormFault::kTooLarge);
      EXPECT_EQ(reading.detail, http::FormDetail::kValuesTooLarge);
      // Going over the bound drops "a" as well, though it would have fitted by itself.
      EXPECT_TRUE(reading.form.empty());
    }
  }
}

TEST(Urlencoded, NoContentTypeOrNoBodyYieldsNothing) {
  http::StringBody body("a=1");
  EXPECT_TRUE(readWith("POST", std::nullopt, &body).form.empty());
  EXPECT_TRUE(readWith("POST", std::string(kUrlencoded), nullptr).form.empty());
}

// The query offers "age" and a rival "sex", so a reader that merged the two sources would show up
// in either field. The second request has nothing but a query and must give an empty form.
TEST(Urlencoded, QueryStringIsNeverRead) {
  http::StringBody body("sex=F");
  http::Form form =
      readWith("POST", std::string(kUrlencoded), &body, "/paramedicForm?age=42&sex=M").form;
  expectFields(form, {{"age", std::nullopt}, {"sex", "F"}});

  http::Form none = readWith("GET", std::nullopt, nullptr, "/paramedicForm?age=42").form;
  EXPECT_TRUE(none.empty());
}

TEST(Urlencoded, BodyOfExactlyTheLimitCounts) {
  // "b=1&a=" takes 6 bytes, so the whole body is exactly the limit.
  std::string value(http::kDefaultLimits.maxUrlencodedBody - 6, 'v');
  http::StringBody body("b=1&a=" + value, 64 << 10);
  http::Form form = readWith("POST", std::string(kUrlencoded), &body).form;
  EXPECT_EQ(form.value("b"), "1");
  EXPECT_EQ(form.value("a").size(), value.size());
}

TEST(Urlencoded, BodyOneBytePastTheLimitYieldsNothing) {
  // One byte more than in the test above: 6 bytes of prefix plus the limit less 5 is the limit
  // plus 1. Even the complete pair "b=1" is then dropped.
  std::string value(http::kDefaultLimits.maxUrlencodedBody - 5, 'v');
  http::StringBody body("b=1&a=" + value);
  EXPECT_TRUE(readWith("POST", std::string(kUrlencoded), &body).form.empty());
}

TEST(Urlencoded, EndlessBodyIsReadOnlyOneBytePastTheLimit) {
  EndlessBody body;
  EXPECT_TRUE(readWith("POST", std::string(kUrlencoded), &body).form.empty());
  // One extra byte is what tells a body that is too long from one exactly at the limit. As
  // EndlessBody fills any buffer it is given, the reader must also cut its last request down to
  // size to meet this count.
  EXPECT_EQ(body.served, http::kDefaultLimits.maxUrlencodedBody + 1);
}

TEST(Urlencoded, BodyOfAnotherMethodIsRefusedAfterOneByte) {
  EndlessBody body;
  http::FormReading reading = readWith("GET", std::string(kUrlencoded), &body);
  EXPECT_EQ(reading.detail, http::FormDetail::kMethodWithoutForm);
  EXPECT_TRUE(reading.form.empty());
  // A single byte proves that the body is not empty, which is all that matters here: the table
  // accepts a DELETE whose body is empty.
  EXPECT_EQ(body.served, 1u);
}

// Both pairs arrive complete before the error, yet neither is kept, so a cut-off form can't pass
// for a whole one.
TEST(Urlencoded, ReadErrorYieldsNothing) {
  FailingBody body("a=1&b=2&");
  EXPECT_TRUE(readWith("POST", std::string(kUrlencoded), &body).form.empty());
}

TEST(Urlencoded, BodyIsReadOnce) {
  http::StringBody body("a=1");
  http::Request request = http::Request::make("POST", "/paramedicForm",
                                              {{"Content-Type", std::string(kUrlencoded)}}, &body);
  EXPECT_EQ(http::readFormChecked(request).form.value("a"), "1");
  // The body is spent: a second reading finds nothing left.
  EXPECT_TRUE(http::readFormChecked(request).form.empty());
}

TEST(Urlencoded, ManyTinyPairsAllCount) {
  // Half a million pairs: every one kept in order, the first of a key winning.
  std::string bodyText;
  constexpr int kPairs = 500000;
  // The keys cycle through k0 to k999, each appearing 500 times. The first k999 comes at i = 999,
  // hence the value "999" below. The "&" after the last pair adds no field.
  for (int i = 0; i < kPairs; ++i)
    bodyText += "k" + std::to_string(i % 1000) + "=" + std::to_string(i) + "&";
  http::StringBody body(bodyText);
  http::Form form = readWith("POST", std::string(kUrlencoded), &body).form;
  EXPECT_EQ(form.fieldsRead(), static_cast<std::size_t>(kPairs));
  EXPECT_EQ(form.value("k0"), "0");
  EXPECT_EQ(form.value("k999"), "999");
}

TEST(Urlencoded, ABodyOfEmptyPairsIsReadOnceAndKeepsOnlyWhatIsAskedFor) {
  // Ten MiB of "a&a&…" and then the one pair asked for: once millions of
  // index entries, then a walk of the whole body for each key looked up.
  constexpr std::string_view kKeys[] = {"medical-or-trauma", "age", "background"};
  std::string bodyText;
  for (std::size_t i = 0; i < 5242872; ++i) bodyText += "a&";
  bodyText += "age=5";
  // The text is 2 * 5242872 + 5 = 10485749 bytes. This has to stay within the limit, or the
  // reading would stop with a size fault and the checks below would say nothing about memory.
  ASSERT_LE(bodyText.size(), http::kDefaultLimits.maxUrlencodedBody);
  CountingBody body(std::move(bodyText));
  http::Request request = http::Request::make("POST", "/paramedicForm",
                                              {{"Content-Type", std::string(kUrlencoded)}}, &body);
  http::FormReading reading = http::readFormChecked(request, http::FormRequest{kKeys});
  ASSERT_EQ(reading.fault, http::FormFault::kNone);
  EXPECT_EQ(reading.form.value("age"), "5");
  // Each bare "a" counts as a field though none is kept: 5242872 of them plus "age".
  EXPECT_EQ(reading.form.fieldsRead(), 5242873u);
  EXPECT_FALSE(reading.form.find("a").has_value());
  // Room for one string object per key asked for, so what is held depends on the key list and not
  // on the number of pairs.
  EXPECT_LE(reading.form.capacity(), 3 * sizeof(std::string));
  EXPECT_EQ(body.served, body.size()) << "every byte was read once";
}

TEST(Urlencoded, AValueThatFillsTheBodyIsHeldOnce) {
  // Its string may not grow to twice its size on the way.
  constexpr std::string_view kKeys[] = {"background"};
  // "background=" is 11 bytes, so the value fills the rest of the limit exactly.
  std::string value(http::kDefaultLimits.maxUrlencodedBody - 11, 'v');
  std::string text = "background=" + value;
  http::StringBody body(text, 64 << 10);
  http::Request request = http::Request::make(
      "POST", "/paramedicForm",
      {{"Content-Type", std::string(kUrlencoded)}, {"Content-Length", std::to_string(text.size())}},
      &body);
  http::FormReading reading = http::readFormChecked(request, http::FormRequest{kKeys});
  ASSERT_EQ(reading.fault, http::FormFault::kNone);
  EXPECT_EQ(reading.form.value("background").size(), value.size());
  // Allows an eighth of slack over the value. A string that grew by doubling could end with nearly
  // twice the room it needs and would fail here.
  EXPECT_LE(reading.form.capacity(), value.size() + value.size() / 8);
  std::string taken = reading.form.take(0);
  EXPECT_EQ(taken.size(), value.size());
  // Taking the value must also give up its storage; at most the size of one string object may
  // remain in the form.
  EXPECT_LE(reading.form.capacity(), sizeof(std::string));
}

TEST(Urlencoded, CheckedReadingTellsFaultsApartAndReadsToTheEnd) {
  struct Case {
    const char* name;
    std::string method;
    std::optional<std::string> contentType;
    std::string body;
    http::FormFault fault;
    std::string a;  // the value of "a" when there is no fault
  };
  // "a=1&" is 4 bytes, so the limit less 4 fills the body exactly and the limit less 3 goes one
  // over. The long run of "x" is a key without "=". In the last row a GET does carry a form, since
  // its type is multipart.
  const std::vector<Case> cases = {
      {"urlencoded", "POST", std::string(kUrlencoded), "a=1", http::FormFault::kNone, "1"},
      {"at the limit", "POST", std::string(kUrlencoded),
       "a=1&" + std::string(http::kDefaultLimits.maxUrlencodedBody - 4, 'x'),
       http::FormFault::kNone, "1"},
      {"a byte over the limit", "POST", std::string(kUrlencoded),
       "a=1&" + std::string(http::kDefaultLimits.maxUrlencodedBody - 3, 'x'),
       http::FormFault::kTooLarge, ""},
      {"refused on DELETE", "DELETE", std::string(kUrlencoded), "a=1", http::FormFault::kMalformed,
       ""},
      {"another media type", "POST", std::string("application/json"), "{}",
       http::FormFault::kNotAForm, ""},
      {"no media type", "POST", std::nullopt, "a=1", http::FormFault::kNotAForm, ""},
      {"no media type, empty body", "POST", std::nullopt, "", http::FormFault::kNone, ""},
      {"multipart without boundary", "POST", std::string("multipart/form-data"), "--B--\r\n",
       http::FormFault::kMalformed, ""},
      {"multipart epilogue read too", "GET", std::string("multipart/form-data; boundary=B"),
       "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n2\r\n--B--\r\nepilogue",
       http::FormFault::kNone, "2"},
  };
  for (const Case& c : cases) {
    http::StringBody body(c.body, 7);
    std::vector<http::Header> headers;
    if (c.contentType) headers.push_back({"Content-Type", *c.contentType});
    http::Request request =
        http::Request::make(c.method, "/paramedicForm", std::move(headers), &body);
    http::FormReading reading = http::readFormChecked(request);
    EXPECT_EQ(reading.fault, c.fault) << c.name;
    EXPECT_EQ(reading.form.value("a"), c.a) << c.name;
    // Bytes left over in the body matter only after a successful reading; a faulty one may stop
    // early, so its body isn't probed.
    if (c.fault == http::FormFault::kNone) {
      char probe;
      // A read that returns 0 means the body has ended. For the multipart row this shows that
      // "epilogue" after the closing boundary was consumed too.
      EXPECT_EQ(body.read(&probe, 1).value(), 0u) << c.name << ": the body was not read to its end";
    }
  }
  // A body that fails part-way is told apart from a malformed one.
  FailingBody failing("a=1&b=2&");
  http::Request request = http::Request::make(
      "POST", "/paramedicForm", {{"Content-Type", std::string(kUrlencoded)}}, &failing);
  EXPECT_EQ(http::readFormChecked(request).fault, http::FormFault::kBroken);
}

}  // namespace

namespace {

// Reads the form on a real connection and answers with the value of "a"
// and the number of fields, so the server's body framing meets the reader.
std::string echoA(std::string_view request) {
  testing_support::TestServer server([](http::Request& req, http::ResponseWriter& res) {
    http::Form form = http::readFormChecked(req).form;
    res.setHeader("Content-Type", "text/plain");
    res.write(std::to_string(form.fieldsRead()) + ":" + std::string(form.value("a")));
  });
  return testing_support::parseResponse(testing_support::exchange(server.port(), request)).body;
}

TEST(FormOverHttp, ContentLengthAndChunkedBodies) {
  // The 13 bytes hold two fields, "a" and a bare "b". The "a=q" in the query is ignored, and the
  // value decodes to "x <y>".
  EXPECT_EQ(echoA("POST /f?a=q HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                  "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 13\r\n\r\n"
                  "a=x+%3Cy%3E&b"),
            "2:x <y>");
  // The chunk border falls inside the value: "a=1" and "2&b=" join to "a=12&b=", so "a" is "12"
  // and the empty "b" is the second field.
  EXPECT_EQ(
      echoA("PUT /f HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n"
            "\r\n3\r\na=1\r\n4\r\n2&b=\r\n0\r\n\r\n"),
      "2:12");
  const std::string multipart =
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nline\r\nnext\r\n--XyZ--\r\n";
  // The line break inside the value is kept, while the one just before the closing boundary
  // belongs to the boundary and is not part of "a".
  EXPECT_EQ(echoA("GET /f HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                  "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                  std::to_string(multipart.size()) + "\r\n\r\n" + multipart),
            "1:line\r\nnext");
  // With no body and no media type there are no fields, and the query's "a=1" does not stand in
  // for them.
  EXPECT_EQ(echoA("GET /f?a=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"), "0:");
}

}  // namespace
