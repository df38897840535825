#include "http/form.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/request.h"
#include "support/test_support.h"

namespace {

using Expect = std::vector<std::pair<std::string, std::optional<std::string>>>;

constexpr std::string_view kUrlencoded = "application/x-www-form-urlencoded";

// Serves an endless run of one byte, counting what it hands out.
class EndlessBody : public http::BodyReader {
 public:
  Result<std::size_t> read(char* buf, std::size_t n) override {
    std::fill(buf, buf + n, 'a');
    served += n;
    return n;
  }
  std::size_t served = 0;
};

// Serves its data, then fails instead of ending.
class FailingBody : public http::BodyReader {
 public:
  explicit FailingBody(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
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

http::Form readWith(const std::string& method, std::optional<std::string> contentType,
                    http::BodyReader* body, std::string target = "/paramedicForm") {
  std::vector<http::Header> headers;
  if (contentType) headers.push_back({"Content-Type", *contentType});
  http::Request request = http::Request::make(method, std::move(target), std::move(headers), body);
  return http::readForm(request);
}

void expectFields(const http::Form& form, const Expect& expect) {
  for (const auto& [key, value] : expect) {
    SCOPED_TRACE("key \"" + key + "\"");
    std::optional<std::string_view> got = form.find(key);
    if (!value) {
      EXPECT_FALSE(got.has_value()) << "unexpected value \"" << *got << "\"";
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *value);
    }
  }
}

struct UrlencodedCase {
  const char* name;
  std::string method;
  std::string contentType;
  std::string body;
  Expect expect;
  bool empty = false;  // the whole form must be empty
};

std::vector<UrlencodedCase> urlencodedCases() {
  const std::string ct(kUrlencoded);
  return {
      {"post", "POST", ct, "age=42&sex=F", {{"age", "42"}, {"sex", "F"}, {"gcs", std::nullopt}}},
      {"put", "PUT", ct, "age=42", {{"age", "42"}}},
      {"patch", "PATCH", ct, "age=42", {{"age", "42"}}},
      {"lower-case post is not POST", "post", ct, "age=42", {}, true},
      {"get", "GET", ct, "age=42", {}, true},
      {"head", "HEAD", ct, "age=42", {}, true},
      {"delete", "DELETE", ct, "age=42", {}, true},
      {"media type in mixed case",
       "POST",
       "Application/X-WWW-Form-URLEncoded",
       "a=1",
       {{"a", "1"}}},
      {"charset parameter ignored", "POST", ct + "; charset=ISO-8859-1", "a=1", {{"a", "1"}}},
      {"spaces around the media type", "POST", "  " + ct + " ;charset=utf-8", "a=1", {{"a", "1"}}},
      {"malformed parameters ignored", "POST", ct + "; charset", "a=1", {{"a", "1"}}},
      {"other type", "POST", "text/plain", "a=1", {}, true},
      {"json", "POST", "application/json", "{\"a\":1}", {}, true},
      {"type with a suffix", "POST", ct + "x", "a=1", {}, true},
      {"empty content type", "POST", "", "a=1", {}, true},
      {"empty body", "POST", ct, "", {}, true},
      {"semicolon pair skipped, others kept",
       "POST",
       ct,
       "a=1;b=2&c=3",
       {{"a", std::nullopt}, {"b", std::nullopt}, {"c", "3"}}},
      {"semicolon in a value",
       "POST",
       ct,
       "a=1&b=x;y&c=3",
       {{"a", "1"}, {"b", std::nullopt}, {"c", "3"}}},
      {"bad escape %zz", "POST", ct, "a=%zz&b=2", {{"a", std::nullopt}, {"b", "2"}}},
      {"short escape %4", "POST", ct, "a=%4&b=2", {{"a", std::nullopt}, {"b", "2"}}},
      {"short escape at the end", "POST", ct, "b=2&a=%4", {{"a", std::nullopt}, {"b", "2"}}},
      {"bare percent", "POST", ct, "a=%&b=2", {{"a", std::nullopt}, {"b", "2"}}},
      {"bad escape in a key", "POST", ct, "%zz=1&b=2", {{"%zz", std::nullopt}, {"b", "2"}}},
      {"escapes in either case", "POST", ct, "a=%41%6a%4A", {{"a", "AjJ"}}},
      {"plus is a space",
       "POST",
       ct,
       "full+name=Ada+L+&x=%2B",
       {{"full name", "Ada L "}, {"x", "+"}}},
      {"first value wins", "POST", ct, "a=1&a=2&a=3", {{"a", "1"}}},
      {"pair without equals", "POST", ct, "flag&b=2", {{"flag", ""}, {"b", "2"}}},
      {"empty key", "POST", ct, "=v", {{"", "v"}}},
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

TEST(Urlencoded, Table) {
  for (const UrlencodedCase& c : urlencodedCases()) {
    // Small chunks make sure no rule depends on how the body arrives.
    for (std::size_t chunk : {SIZE_MAX, std::size_t{1}, std::size_t{3}}) {
      SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
      http::StringBody body(c.body, chunk);
      http::Form form = readWith(c.method, c.contentType, &body);
      if (c.empty) {
        EXPECT_TRUE(form.empty());
      }
      expectFields(form, c.expect);
    }
  }
}

TEST(Urlencoded, NoContentTypeOrNoBodyYieldsNothing) {
  http::StringBody body("a=1");
  EXPECT_TRUE(readWith("POST", std::nullopt, &body).empty());
  EXPECT_TRUE(readWith("POST", std::string(kUrlencoded), nullptr).empty());
}

TEST(Urlencoded, QueryStringIsNeverRead) {
  http::StringBody body("sex=F");
  http::Form form =
      readWith("POST", std::string(kUrlencoded), &body, "/paramedicForm?age=42&sex=M");
  expectFields(form, {{"age", std::nullopt}, {"sex", "F"}});

  http::Form none = readWith("GET", std::nullopt, nullptr, "/paramedicForm?age=42");
  EXPECT_TRUE(none.empty());
}

TEST(Urlencoded, BodyOfExactlyTheLimitCounts) {
  std::string value(http::kMaxUrlencodedBody - 6, 'v');
  http::StringBody body("b=1&a=" + value, 64 << 10);
  http::Form form = readWith("POST", std::string(kUrlencoded), &body);
  EXPECT_EQ(form.value("b"), "1");
  EXPECT_EQ(form.value("a").size(), value.size());
}

TEST(Urlencoded, BodyOneBytePastTheLimitYieldsNothing) {
  std::string value(http::kMaxUrlencodedBody - 5, 'v');
  http::StringBody body("b=1&a=" + value);
  EXPECT_TRUE(readWith("POST", std::string(kUrlencoded), &body).empty());
}

TEST(Urlencoded, EndlessBodyIsReadOnlyOneBytePastTheLimit) {
  EndlessBody body;
  EXPECT_TRUE(readWith("POST", std::string(kUrlencoded), &body).empty());
  EXPECT_EQ(body.served, http::kMaxUrlencodedBody + 1);
}

TEST(Urlencoded, BodyOfAnotherMethodIsNotRead) {
  EndlessBody body;
  EXPECT_TRUE(readWith("GET", std::string(kUrlencoded), &body).empty());
  EXPECT_EQ(body.served, 0u);
}

TEST(Urlencoded, ReadErrorYieldsNothing) {
  FailingBody body("a=1&b=2&");
  EXPECT_TRUE(readWith("POST", std::string(kUrlencoded), &body).empty());
}

TEST(Urlencoded, BodyIsReadOnce) {
  http::StringBody body("a=1");
  http::Request request = http::Request::make("POST", "/paramedicForm",
                                              {{"Content-Type", std::string(kUrlencoded)}}, &body);
  EXPECT_EQ(http::readForm(request).value("a"), "1");
  // The body is spent: a second reading finds nothing left.
  EXPECT_TRUE(http::readForm(request).empty());
}

TEST(Urlencoded, ManyTinyPairsAllCount) {
  // Half a million pairs: every one kept in order, the first of a key winning.
  std::string bodyText;
  constexpr int kPairs = 500000;
  for (int i = 0; i < kPairs; ++i)
    bodyText += "k" + std::to_string(i % 1000) + "=" + std::to_string(i) + "&";
  http::StringBody body(bodyText);
  http::Form form = readWith("POST", std::string(kUrlencoded), &body);
  EXPECT_EQ(form.size(), static_cast<std::size_t>(kPairs));
  EXPECT_EQ(form.value("k0"), "0");
  EXPECT_EQ(form.value("k999"), "999");
}

TEST(Urlencoded, ABodyOfEmptyPairsCostsItsOwnSize) {
  // Ten MiB of "a&a&…": once millions of index entries.
  std::string bodyText;
  while (bodyText.size() < http::kMaxUrlencodedBody) bodyText += "a&";
  bodyText += "age=9";
  bodyText.resize(http::kMaxUrlencodedBody);
  const std::size_t size = bodyText.size();
  http::StringBody body(std::move(bodyText));
  http::Form form = readWith("POST", std::string(kUrlencoded), &body);
  EXPECT_EQ(form.value("a"), "");
  EXPECT_LE(form.capacity(), size + size / 8 + 64);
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
  const std::vector<Case> cases = {
      {"urlencoded", "POST", std::string(kUrlencoded), "a=1", http::FormFault::none, "1"},
      {"at the limit", "POST", std::string(kUrlencoded),
       "a=1&" + std::string(http::kMaxUrlencodedBody - 4, 'x'), http::FormFault::none, "1"},
      {"a byte over the limit", "POST", std::string(kUrlencoded),
       "a=1&" + std::string(http::kMaxUrlencodedBody - 3, 'x'), http::FormFault::tooLarge, ""},
      {"ignored on DELETE, still read to its end", "DELETE", std::string(kUrlencoded), "a=1",
       http::FormFault::none, ""},
      {"another media type", "POST", std::string("application/json"), "{}",
       http::FormFault::notAForm, ""},
      {"no media type", "POST", std::nullopt, "a=1", http::FormFault::notAForm, ""},
      {"no media type, empty body", "POST", std::nullopt, "", http::FormFault::none, ""},
      {"multipart without boundary", "POST", std::string("multipart/form-data"), "--B--\r\n",
       http::FormFault::malformed, ""},
      {"multipart epilogue read too", "GET", std::string("multipart/form-data; boundary=B"),
       "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n2\r\n--B--\r\nepilogue",
       http::FormFault::none, "2"},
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
    if (c.fault == http::FormFault::none) {
      char probe;
      EXPECT_EQ(body.read(&probe, 1).value(), 0u) << c.name << ": the body was not read to its end";
    }
  }
  // A body that fails part-way is told apart from a malformed one.
  FailingBody failing("a=1&b=2&");
  http::Request request = http::Request::make(
      "POST", "/paramedicForm", {{"Content-Type", std::string(kUrlencoded)}}, &failing);
  EXPECT_EQ(http::readFormChecked(request).fault, http::FormFault::broken);
}

TEST(Form, AddKeepsFirstValueAndEmptyValuesAreFound) {
  http::Form form;
  EXPECT_TRUE(form.empty());
  EXPECT_EQ(form.value("a"), "");
  form.add("a", "");
  form.add("ab", "x");
  form.add("a", "second");
  EXPECT_FALSE(form.empty());
  ASSERT_TRUE(form.find("a").has_value());
  EXPECT_EQ(*form.find("a"), "");
  EXPECT_EQ(form.value("ab"), "x");
  EXPECT_FALSE(form.find("b").has_value());
  EXPECT_FALSE(form.find("abc").has_value());
}

}  // namespace

namespace {

// Reads the form on a real connection and answers with the value of "a"
// and the number of fields, so the server's body framing meets the reader.
std::string echoA(std::string_view request) {
  testing_support::TestServer server([](http::Request& req, http::ResponseWriter& res) {
    http::Form form = http::readForm(req);
    res.setHeader("Content-Type", "text/plain");
    res.write(std::to_string(form.size()) + ":" + std::string(form.value("a")));
  });
  return testing_support::parseResponse(testing_support::exchange(server.port(), request)).body;
}

TEST(FormOverHttp, ContentLengthAndChunkedBodies) {
  EXPECT_EQ(echoA("POST /f?a=q HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                  "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 13\r\n\r\n"
                  "a=x+%3Cy%3E&b"),
            "2:x <y>");
  EXPECT_EQ(
      echoA("PUT /f HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n"
            "\r\n3\r\na=1\r\n4\r\n2&b=\r\n0\r\n\r\n"),
      "2:12");
  const std::string multipart =
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nline\r\nnext\r\n--XyZ--\r\n";
  EXPECT_EQ(echoA("GET /f HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                  "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                  std::to_string(multipart.size()) + "\r\n\r\n" + multipart),
            "1:line\r\nnext");
  EXPECT_EQ(echoA("GET /f?a=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"), "0:");
}

}  // namespace
