#include "http/conditional.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

namespace {

using http::Condition;
using http::Precondition;

constexpr std::time_t kModified = 1600000000;  // Sun, 13 Sep 2020 12:26:40 GMT
const std::string kDate = "Sun, 13 Sep 2020 12:26:40 GMT";
const std::string kEarlier = "Sun, 13 Sep 2020 12:26:39 GMT";
const std::string kLater = "Sun, 13 Sep 2020 12:26:41 GMT";

// For failure messages, in the order the enumerators are declared.
const char* nameOf(Precondition p) {
  return std::array{"proceed", "304", "412"}.at(static_cast<std::size_t>(p));
}
const char* nameOf(Condition c) {
  return std::array{"none", "true", "false"}.at(static_cast<std::size_t>(c));
}

std::string describe(const std::string& method, const std::vector<http::Header>& headers) {
  std::string out = method;
  for (const http::Header& h : headers) {
    out += " | " + h.name + ": " + h.value;
  }
  return out;
}

// The order of evaluation: If-Match, else If-Unmodified-Since (412 when
// false); then If-None-Match (304 for GET and HEAD, else 412), else
// If-Modified-Since (304, GET and HEAD only). The file server's own table
// checks the common rows on the wire; these are the finer ones.
TEST(Conditional, PreconditionsAreEvaluatedInOrder) {
  struct Case {
    std::string method;
    std::vector<http::Header> headers;
    Precondition expected;
    std::time_t modified = kModified;
  };
  const std::vector<Case> cases = {
      {"GET", {}, Precondition::kProceed},
      // A failed If-Match or If-Unmodified-Since decides before If-None-Match.
      {"GET", {{"If-Unmodified-Since", kEarlier}, {"If-None-Match", "*"}}, Precondition::kFailed},
      {"GET", {{"If-Match", "*"}, {"If-None-Match", "*"}}, Precondition::kNotModified},
      {"PUT", {{"If-Match", "*"}, {"If-None-Match", "*"}}, Precondition::kFailed},
      {"GET", {{"If-Match", "\"a\""}, {"If-Unmodified-Since", kLater}}, Precondition::kFailed},
      // A true If-None-Match means If-Modified-Since is not asked.
      {"HEAD",
       {{"If-None-Match", "W/\"a\""}, {"If-Modified-Since", kLater}},
       Precondition::kProceed},
      {"HEAD", {{"If-Modified-Since", kLater}}, Precondition::kNotModified},
      {"DELETE", {{"If-Modified-Since", kLater}}, Precondition::kProceed},
      {"DELETE", {{"If-None-Match", "*"}}, Precondition::kFailed},
      // Tag lists: several field lines are one list, "*" anywhere in it
      // matches, and a list that stops making sense matches nothing.
      {"GET", {{"If-Match", "\"a\""}, {"If-Match", "*"}}, Precondition::kProceed},
      {"GET", {{"If-Match", "\"a\", , W/\"b\",*"}}, Precondition::kProceed},
      {"GET", {{"If-Match", "abc, *"}}, Precondition::kFailed},
      {"GET", {{"If-Match", "\"unterminated, *"}}, Precondition::kFailed},
      {"GET", {{"If-Match", ""}}, Precondition::kFailed},
      // "*" counts only as a whole element; a comma inside a tag does not
      // split it; two tags without a comma between them end the list.
      {"GET", {{"If-Match", "*x"}}, Precondition::kFailed},
      {"GET", {{"If-Match", "\"a,*\""}}, Precondition::kFailed},
      {"GET", {{"If-Match", "\"a\"\"b\", *"}}, Precondition::kFailed},
      {"GET", {{"If-None-Match", "\"a\""}, {"If-None-Match", "*"}}, Precondition::kNotModified},
      {"GET", {{"If-None-Match", "\"a\" , \"b\""}}, Precondition::kProceed},
      {"GET", {{"If-None-Match", "\"a b\", *"}}, Precondition::kProceed},
      // Dates: an empty or unreadable one is ignored, the first line counts.
      {"GET", {{"If-Unmodified-Since", ""}}, Precondition::kProceed},
      {"GET", {{"If-Unmodified-Since", "soon"}}, Precondition::kProceed},
      {"GET", {{"If-Modified-Since", ""}}, Precondition::kProceed},
      {"GET",
       {{"If-Modified-Since", kDate}, {"If-Modified-Since", kEarlier}},
       Precondition::kNotModified},
      // An unknown time (the epoch) ignores every date, but not the tags.
      {"GET", {{"If-Unmodified-Since", kEarlier}}, Precondition::kProceed, 0},
      {"GET", {{"If-Modified-Since", kLater}}, Precondition::kProceed, 0},
      {"GET", {{"If-Match", "\"a\""}}, Precondition::kFailed, 0},
      {"GET", {{"If-None-Match", "*"}}, Precondition::kNotModified, 0},
  };
  for (const Case& c : cases) {
    http::Request request = http::Request::make(c.method, "/f", c.headers);
    Precondition got = http::checkPreconditions(request, c.modified);
    EXPECT_EQ(got, c.expected) << describe(c.method, c.headers) << " (modified " << c.modified
                               << "): got " << nameOf(got) << ", want " << nameOf(c.expected);
  }
}

TEST(Conditional, IfRangeHoldsOnlyForTheExactDate) {
  struct Case {
    std::vector<http::Header> headers;
    Condition expected;
    std::time_t modified = kModified;
  };
  const std::vector<Case> cases = {
      {{}, Condition::kNone},
      {{{"If-Range", ""}}, Condition::kNone},
      {{{"If-Range", kDate}}, Condition::kTrue},
      {{{"If-Range", " " + kDate + "\t"}}, Condition::kTrue},
      {{{"If-Range", "Sunday, 13-Sep-20 12:26:40 GMT"}}, Condition::kTrue},
      {{{"If-Range", "Sun Sep 13 12:26:40 2020"}}, Condition::kTrue},
      {{{"If-Range", kEarlier}}, Condition::kFalse},
      {{{"If-Range", kLater}}, Condition::kFalse},
      {{{"If-Range", "\"tag\""}}, Condition::kFalse},
      {{{"If-Range", "W/\"tag\""}}, Condition::kFalse},
      {{{"If-Range", "not a date"}}, Condition::kFalse},
      {{{"If-Range", kDate}}, Condition::kFalse, 0},
  };
  for (const Case& c : cases) {
    http::Request request = http::Request::make("GET", "/f", c.headers);
    Condition got = http::checkIfRange(request, c.modified);
    EXPECT_EQ(got, c.expected) << describe("GET", c.headers) << " (modified " << c.modified
                               << "): got " << nameOf(got);
  }
}

}  // namespace
