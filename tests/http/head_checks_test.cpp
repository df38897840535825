/*
 * Runs a table of request heads through http::checkHead and compares two results: the status a
 * head is refused with and whether the client is to be told to continue. The parameterized test
 * hands each row over as HeadFacts and reads back a HeadVerdict. A separate plain test gives raw
 * bytes to http::namesAnotherVersion, which tells a well-formed request line of another version
 * from a malformed one. The cases share nothing but a constant Host header, so they can run in any
 * order.
 */
#include "http/head_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One row of the table, filled in by position, so the fields cannot be reordered without rewriting
// the rows. The version is written without its dot: 11 for HTTP/1.1 and 10 for HTTP/1.0. The name
// becomes part of the test's name, where GoogleTest wants it unique and made of letters, digits
// and underscores.
struct HeadCase {
  const char* name;
  const char* method;
  const char* target;
  int version;
  std::vector<http::Header> headers;
  int refusedWith;  // 0: accepted
  // No refused row sets this: a client that is refused must not be told to send its body.
  bool expectContinue;
};

// A valid Host for rows that test something else, since an HTTP/1.1 head without one is refused
// with 400.
const http::Header kHost{"Host", "h"};

class HeadChecks : public testing::TestWithParam<HeadCase> {};

TEST_P(HeadChecks, RefuseWhatCouldBeReadTwoWays) {
  const HeadCase& c = GetParam();
  http::HeadVerdict verdict =
      http::checkHead(http::HeadFacts{c.method, c.target, c.version, &c.headers});
  // A verdict without a refusal counts as 0, which keeps the status from being read where there is
  // none.
  EXPECT_EQ(verdict.refusal ? verdict.refusal->status : 0, c.refusedWith);
  EXPECT_EQ(verdict.expectContinue, c.expectContinue);
}

// Transfer-Encoding lines are judged as one list, so chunked on two lines is chunked twice and
// gets 400. A list that ends in chunked but names another coding first gets 501: the quoted row
// splits into x with its parameter and chunked, not at the commas inside the quotes. For Expect,
// one unknown expectation is enough for 417 wherever it stands, while HTTP/1.0 ignores
// 100-continue. An empty Host is accepted, but a malformed one is refused even in HTTP/1.0.
INSTANTIATE_TEST_SUITE_P(
    Table, HeadChecks,
    testing::Values(
        HeadCase{"plain", "GET", "/", 11, {kHost}, 0, false},
        HeadCase{"noHost11", "GET", "/", 11, {}, 400, false},
        HeadCase{"noHost10", "GET", "/", 10, {}, 0, false},
        HeadCase{"twoHosts", "GET", "/", 11, {kHost, {"host", "other"}}, 400, false},
        HeadCase{"chunked", "POST", "/", 11, {kHost, {"Transfer-Encoding", "chunked"}}, 0, false},
        HeadCase{"chunkedCaseAndSpace",
                 "POST",
                 "/",
                 11,
                 {kHost, {"transfer-encoding", " Chunked "}},
                 0,
                 false},
        HeadCase{"chunkedOn10", "POST", "/", 10, {{"Transfer-Encoding", "chunked"}}, 400, false},
        HeadCase{"notEndingInChunked",
                 "POST",
                 "/",
                 11,
                 {kHost, {"Transfer-Encoding", "chunked, gzip"}},
                 400,
                 false},
        HeadCase{"chunkedTwice",
                 "POST",
                 "/",
                 11,
                 {kHost, {"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}},
                 400,
                 false},
        HeadCase{
            "emptyCodings", "POST", "/", 11, {kHost, {"Transfer-Encoding", " , "}}, 400, false},
        HeadCase{"otherCodingFirst",
                 "POST",
                 "/",
                 11,
                 {kHost, {"Transfer-Encoding", "gzip, chunked"}},
                 501,
                 false},
        // A comma inside a quoted parameter value does not split the coding.
        HeadCase{"quotedCommaInParameter",
                 "POST",
                 "/",
                 11,
                 {kHost, {"Transfer-Encoding", "x;p=\",chunked,\", chunked"}},
                 501,
                 false},
        HeadCase{"openQuote",
                 "POST",
                 "/",
                 11,
                 {kHost, {"Transfer-Encoding", "gzip, \"x, chunked"}},
                 400,
                 false},
        HeadCase{"identityOnly",
                 "POST",
                 "/",
                 11,
                 {kHost, {"Transfer-Encoding", "identity"}},
                 400,
                 false},
        HeadCase{"expectContinue", "POST", "/", 11, {kHost, {"Expect", "100-Continue"}}, 0, true},
        HeadCase{"expectContinue10", "POST", "/", 10, {{"Expect", "100-continue"}}, 0, false},
        HeadCase{"expectOther", "POST", "/", 11, {kHost, {"Expect", "200-ok"}}, 417, false},
        HeadCase{"expectBothOnOneLine",
                 "POST",
                 "/",
                 11,
                 {kHost, {"Expect", "100-continue, 200-ok"}},
                 417,
                 false},
        HeadCase{"expectOtherOnASecondLine",
                 "POST",
                 "/",
                 11,
                 {kHost, {"Expect", "100-continue"}, {"Expect", "200-ok"}},
                 417,
                 false},
        HeadCase{"expectOtherOnAFirstLine",
                 "POST",
                 "/",
                 11,
                 {kHost, {"Expect", "200-ok"}, {"Expect", "100-continue"}},
                 417,
                 false},
        HeadCase{"expectContinueTwice",
                 "POST",
                 "/",
                 11,
                 {kHost, {"Expect", "100-continue"}, {"expect", "100-continue"}},
                 0,
                 true},
        HeadCase{"expectEmptyLineAddsNothing",
                 "POST",
                 "/",
                 11,
                 {kHost, {"Expect", ""}, {"Expect", "100-continue"}},
                 0,
                 true},
        HeadCase{"hostList", "GET", "/", 11, {{"Host", "a, b"}}, 400, false},
        HeadCase{"hostUserinfo", "GET", "/", 11, {{"Host", "u@a"}}, 400, false},
        HeadCase{"hostBadEscape", "GET", "/", 11, {{"Host", "a%zz"}}, 400, false},
        HeadCase{"hostBadPort", "GET", "/", 11, {{"Host", "a:8x"}}, 400, false},
        HeadCase{"hostOpenBracket", "GET", "/", 11, {{"Host", "[::1"}}, 400, false},
        HeadCase{"hostIpv6", "GET", "/", 11, {{"Host", "[::1]:80"}}, 0, false},
        HeadCase{"hostEmpty", "GET", "/", 11, {{"Host", ""}}, 0, false},
        HeadCase{"hostOn10", "GET", "/", 10, {{"Host", "u@a"}}, 400, false},
        HeadCase{"absoluteUserinfo", "GET", "http://u@h/x", 11, {kHost}, 400, false},
        HeadCase{"refusedNeverContinues",
                 "POST",
                 "x",
                 11,
                 {kHost, {"Expect", "100-continue"}},
                 400,
                 false},
        HeadCase{"absoluteForm", "GET", "http://h/x", 11, {kHost}, 0, false},
        HeadCase{"absoluteFormTls", "GET", "HTTPS://h/", 11, {kHost}, 0, false},
        HeadCase{"schemeOnly", "GET", "http://", 11, {kHost}, 400, false},
        HeadCase{"relativeTarget", "GET", "x/y", 11, {kHost}, 400, false},
        HeadCase{"asteriskForOptions", "OPTIONS", "*", 11, {kHost}, 0, false},
        HeadCase{"asteriskForGet", "GET", "*", 11, {kHost}, 400, false},
        HeadCase{"authorityForConnect", "CONNECT", "h:443", 11, {kHost}, 0, false}),
    [](const testing::TestParamInfo<HeadCase>& param) { return std::string(param.param.name); });

// Only a line that is complete in every other respect counts as naming another version: a method,
// single spaces, HTTP/ with one digit on each side of the dot, and a closing CRLF. So HTTP/2.0 and
// HTTP/1.2 give true, while HTTP/10.0 has a digit too many and a doubled space spoils the line
// whatever its version.
TEST(HeadChecks, TellAnotherVersionFromAMalformedLine) {
  struct Line {
    const char* bytes;
    bool another;
  };
  for (const Line& l : {Line{"GET / HTTP/2.0\r\n", true}, Line{"GET / HTTP/1.2\r\n", true},
                        Line{"GET / HTTP/1.1", false}, Line{"GET / HTTP/10.0\r\n", false},
                        Line{"GET / HTTPS/1.0\r\n", false}, Line{"GET / HTTP/a.0\r\n", false},
                        Line{"GET\r\n", false},
                        // Bare line feeds before the first CRLF make no request line.
                        Line{"GET / HTTP/1.1\nHost: x\n\n\r\n", false},
                        Line{"GET  / HTTP/2.0\r\n", false}, Line{" / HTTP/2.0\r\n", false}})
    EXPECT_EQ(http::namesAnotherVersion(l.bytes), l.another) << l.bytes;
}

}  // namespace
