/*
 * Turns times into HTTP date text and back, with both directions sharing the day and month name
 * tables. Parsing tries three layouts in turn, each with a fresh scanner over the whole string,
 * because a failed attempt may already have consumed some of it. A layout that matches to the last
 * character goes through a range check that can still refuse it, and no later layout is tried
 * then. The Date header takes its text from a per-thread copy that is formatted again when the
 * second changes.
 */
#include "http/http_date.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include "text/ascii.h"

namespace http {
namespace {

// The order is that of tm_wday and tm_mon, both counted from 0, as the tables are indexed by those
// fields and a matched month's index is stored as tm_mon.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// "Sun, 06 Nov 1994 08:49:37 GMT"
constexpr std::size_t kHttpDateLength = 29;

// v must lie in 0 to 99, so that both characters are digits: 7 gives "07".
std::string twoDigits(int v) {
  return std::string{static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
}

// A cursor over a date string; every step fails once anything is off.
class DateScanner {
 public:
  explicit DateScanner(std::string_view s) : s_(s) {}
  bool literal(std::string_view lit) {
    if (!s_.starts_with(lit)) {
      return false;
    }
    s_.remove_prefix(lit.size());
    return true;
  }
  // Exactly n digits.
  bool digits(std::size_t n, int& out) {
    const std::optional<std::int64_t> value = text::parseDigits(s_.substr(0, n));
    // substr may yield fewer than n characters, so the length is checked too. A failure consumes
    // nothing, which lets a caller try another reading at the same place.
    if (s_.size() < n || !value) {
      return false;
    }
    out = static_cast<int>(*value);
    s_.remove_prefix(n);
    return true;
  }
  template <std::size_t N>
  bool name(const std::array<std::string_view, N>& names, int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool clock(std::tm& tm) {
    return digits(2, tm.tm_hour) && literal(":") && digits(2, tm.tm_min) && literal(":") &&
           digits(2, tm.tm_sec);
  }
  bool done() const { return s_.empty(); }

 private:
  std::string_view s_;
};

// Converts broken-down UTC time, refusing fields out of range (31 Feb, 25:00).
std::optional<std::time_t> toTime(std::tm tm) {
  // timegm would carry 10:75 over to 11:15 with day and month unchanged, which the comparison
  // below cannot notice.
  if (tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60 || tm.tm_mday < 1) {
    return std::nullopt;
  }
  // timegm normalises its argument in place: 31 Feb 1994 comes back as 3 Mar, so a changed day or
  // month reveals a date that does not exist.
  std::tm given = tm;
  std::time_t t = ::timegm(&tm);
  if (tm.tm_mday != given.tm_mday || tm.tm_mon != given.tm_mon) {
    return std::nullopt;
  }
  return t;
}

}  // namespace

// Written by hand so the process locale can never change it.
std::string httpDate(std::time_t t) {
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) {
    return {};
  }
  // tm_year is compared before 1900 is added, which could overflow an int.
  if (tm.tm_year < -1900 || tm.tm_year > 9999 - 1900) {
    return {};
  }
  const int year = tm.tm_year + 1900;
  std::string out(kDays[static_cast<std::size_t>(tm.tm_wday)]);
  out += ", " + twoDigits(tm.tm_mday) + " ";
  out += kMonths[static_cast<std::size_t>(tm.tm_mon)];
  out += " " + twoDigits(year / 100) + twoDigits(year % 100) + " " + twoDigits(tm.tm_hour) + ":" +
         twoDigits(tm.tm_min) + ":" + twoDigits(tm.tm_sec) + " GMT";
  return out;
}

std::optional<std::time_t> parseHttpDate(std::string_view s) {
  int ignored = 0;
  {
    DateScanner in(s);
    std::tm tm{};
    int year = 0;
    if (in.name(kDays, ignored) && in.literal(", ") && in.digits(2, tm.tm_mday) &&
        in.literal(" ") && in.name(kMonths, tm.tm_mon) && in.literal(" ") && in.digits(4, year) &&
        in.literal(" ") && in.clock(tm) && in.literal(" GMT") && in.done()) {
      tm.tm_year = year - 1900;
      return toTime(tm);
    }
  }
  {
    DateScanner in(s);
    std::tm tm{};
    int year = 0;
    if (in.name(kLongDays, ignored) && in.literal(", ") && in.digits(2, tm.tm_mday) &&
        in.literal("-") && in.name(kMonths, tm.tm_mon) && in.literal("-") && in.digits(2, year) &&
        in.literal(" ") && in.clock(tm) && in.literal(" GMT") && in.done()) {
      // Two-digit years from 69 on fall in the 1900s and lower ones in the 2000s: 94 stays 94
      // (1994), 68 becomes 168 (2068).
      tm.tm_year = year < 69 ? year + 100 : year;
      return toTime(tm);
    }
  }
  {
    DateScanner in(s);
    std::tm tm{};
    int year = 0;
    if (in.name(kDays, ignored) && in.literal(" ") && in.name(kMonths, tm.tm_mon) &&
        in.literal(" ") &&
        (in.digits(2, tm.tm_mday) || (in.literal(" ") && in.digits(1, tm.tm_mday))) &&
        in.literal(" ") && in.clock(tm) && in.literal(" ") && in.digits(4, year) && in.done()) {
      tm.tm_year = year - 1900;
      return toTime(tm);
    }
  }
  return std::nullopt;
}

void appendHttpDate(std::string& out) {
  // Formatting the date is the costliest part of a small head; it changes
  // once a second, so each thread keeps the last one.
  thread_local std::time_t cachedSecond = -1;
  thread_local char cached[kHttpDateLength];
  thread_local std::size_t cachedLength = 0;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::string date = httpDate(now);
    cachedLength = std::min(date.size(), sizeof cached);
    std::memcpy(cached, date.data(), cachedLength);
    cachedSecond = now;
  }
  out.append(cached, cachedLength);
}

}  // namespace http
