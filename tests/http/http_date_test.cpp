/*
 * Checks the conversion between time_t and HTTP date text in both directions. Two tables pair
 * inputs with results, one for http::httpDate and one for http::parseHttpDate, and a third test
 * runs one into the other and expects the starting time back. The last test looks at
 * http::appendHttpDate, which takes the current time, so its dates are held between two clock
 * readings instead of a fixed value. Where there is no result, formatting gives an empty string
 * and parsing gives nullopt.
 */
#include "http/http_date.h"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::time_t kRfcExample = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

TEST(HttpDate, FormatsImfFixdateWithAFourDigitYearOrNothing) {
  struct Case {
    std::time_t t;
    std::string date;
  };
  // The limits come in pairs one second apart: 253402300799 is the last second of the year 9999
  // and still has a date, 253402300800 has none, and the same holds at the start of the year 0000.
  // Times before 1970 are negative, so -1 is the last second of 1969.
  const std::vector<Case> cases = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {kRfcExample, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1709208000, "Thu, 29 Feb 2024 12:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {-30610224001, "Tue, 31 Dec 0999 23:59:59 GMT"},  // padded to four digits
      {-62167219200, "Sat, 01 Jan 0000 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      // Outside the grammar's four digits: no date rather than a wrong one.
      {-62167219201, ""},
      {253402300800, ""},
      {std::numeric_limits<std::time_t>::max(), ""},
      {std::numeric_limits<std::time_t>::min(), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http::httpDate(c.t), c.date) << c.t;
  }
}

TEST(HttpDate, ParsesTheThreeFormsAndRefusesEverythingElse) {
  struct Case {
    std::string text;
    std::optional<std::time_t> t;
  };
  // A second of 60 runs over into the next minute: 08:49:60 is 23 seconds after 08:49:37, the same
  // time as 08:50:00. The text with the NUL is built with its length, 29 characters and the NUL,
  // because a string made from the bare literal would end before it and pass as a valid date.
  const std::vector<Case> cases = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kRfcExample},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kRfcExample},
      {"Sun Nov  6 08:49:37 1994", kRfcExample},
      {"Wed Nov 16 08:49:37 1994", 784975777},
      {"Sun Nov 06 08:49:37 1994", kRfcExample},
      // RFC 850's two-digit year: 69 and later are 19xx, earlier ones 20xx.
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},
      {"Monday, 31-Dec-68 00:00:00 GMT", 3124137600},
      // The weekday is read but not checked against the date.
      {"Mon, 06 Nov 1994 08:49:37 GMT", kRfcExample},
      // Leap years: every fourth, not the centuries, but every fourth century.
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},
      {"Thu, 29 Feb 1900 00:00:00 GMT", std::nullopt},
      {"Wed, 29 Feb 2023 00:00:00 GMT", std::nullopt},
      {"Sunday, 29-Feb-23 00:00:00 GMT", std::nullopt},
      {"Wed Feb 29 00:00:00 2023", std::nullopt},
      // Fields out of range.
      {"Sat, 31 Feb 2020 00:00:00 GMT", std::nullopt},
      {"Thu, 31 Apr 2020 00:00:00 GMT", std::nullopt},
      {"Wed, 00 Jan 2020 00:00:00 GMT", std::nullopt},
      {"Wed, 32 Jan 2020 00:00:00 GMT", std::nullopt},
      {"Wed, 01 Jan 2020 25:00:00 GMT", std::nullopt},
      {"Wed, 01 Jan 2020 24:00:00 GMT", std::nullopt},
      {"Wed, 01 Jan 2020 23:60:00 GMT", std::nullopt},
      {"Wed, 01 Jan 2020 23:59:61 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:60 GMT", kRfcExample + 23},  // a leap second
      {"Sun Nov 31 08:49:37 1994", std::nullopt},
      // Trailing, leading and inner garbage.
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMTx", std::nullopt},
      {" Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT;", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
      {"Sun,  06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 gmt", std::nullopt},
      {"sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 November 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},  // RFC 850 wants the long day
      {"Sunday, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 0x Nov 1994 08:49:37 GMT", std::nullopt},
      {std::string("Sun, 06 Nov 1994 08:49:37 GMT\0", 30), std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"784111777", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http::parseHttpDate(c.text), c.t) << '"' << c.text << '"';
  }
}

// The negative times take the parser to dates before 1970, one of them in the year 0999, where no
// accepted text of the table above lies.
TEST(HttpDate, EveryFormattedDateParsesBackToItsTime) {
  for (std::time_t t : {std::time_t{0}, kRfcExample, std::time_t{951782400}, std::time_t{-1},
                        std::time_t{-30610224001}, std::time_t{253402300799}}) {
    EXPECT_EQ(http::parseHttpDate(http::httpDate(t)), t) << t;
  }
}

TEST(HttpDate, AppendsTheCurrentTimeBehindWhatIsThere) {
  std::string out = "Date: ";
  const std::time_t before = std::time(nullptr);
  http::appendHttpDate(out);
  http::appendHttpDate(out);  // within the same second, from the thread's cache
  const std::time_t after = std::time(nullptr);
  // Six characters of prefix and two dates of 29 make 64. The check is fatal because the slices
  // below start at 6 and 35 and rely on that length.
  ASSERT_EQ(out.size(), 6 + 2 * 29) << out;
  EXPECT_EQ(out.substr(0, 6), "Date: ");
  for (std::string_view date :
       {std::string_view(out).substr(6, 29), std::string_view(out).substr(35, 29)}) {
    std::optional<std::time_t> t = http::parseHttpDate(date);
    ASSERT_TRUE(t.has_value()) << date;
    // The second may change between the calls, so each date is only required to lie from before to
    // after.
    EXPECT_GE(*t, before) << date;
    EXPECT_LE(*t, after) << date;
  }
}

}  // namespace
