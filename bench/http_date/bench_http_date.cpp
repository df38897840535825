// The Date header's cost per response head: appendHttpDate (the current
// second, cached per thread) against the reference of appending a fixed date
// of the same length; and formatting one time (what the cache saves, and
// what Last-Modified costs) against the reference of snprintf formatting the
// same fields. Prints the best of several rounds and the ratios.
//   bench_http_date [ITERATIONS] [ROUNDS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "http/http_date.h"

namespace {

using Clock = std::chrono::steady_clock;

double nanosEach(Clock::time_point start, long iterations) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
         static_cast<double>(iterations);
}

// A head's start, so the appends land where the writer's do.
constexpr char kHeadStart[] = "HTTP/1.1 200 OK\r\nContent-Type: text/css\r\nDate: ";
constexpr char kFixedDate[] = "Sun, 06 Nov 1994 08:49:37 GMT";

std::string snprintfDate(std::time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[32];
  int n = std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                        tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                        tm.tm_sec);
  return std::string(out, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace

int main(int argc, char** argv) {
  const long iterations = argc > 1 ? std::atol(argv[1]) : 5000000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  double bestCached = 1e300, bestFixed = 1e300, bestFormat = 1e300, bestSnprintf = 1e300;
  std::size_t sink = 0;
  std::string head;
  head.reserve(256);
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    for (long i = 0; i < iterations; ++i) {
      head.assign(kHeadStart);
      http::appendHttpDate(head);
      sink += head.size();
    }
    bestCached = std::min(bestCached, nanosEach(start, iterations));

    start = Clock::now();
    for (long i = 0; i < iterations; ++i) {
      head.assign(kHeadStart);
      head.append(kFixedDate, sizeof kFixedDate - 1);
      asm volatile("" : : "r"(head.data()) : "memory");
      sink += head.size();
    }
    bestFixed = std::min(bestFixed, nanosEach(start, iterations));

    // Formatting is slower by far; a tenth of the iterations is enough.
    const long formats = std::max(1L, iterations / 10);
    start = Clock::now();
    for (long i = 0; i < formats; ++i) {
      sink += http::httpDate(static_cast<std::time_t>(784111777 + i)).size();
    }
    bestFormat = std::min(bestFormat, nanosEach(start, formats));

    start = Clock::now();
    for (long i = 0; i < formats; ++i) {
      sink += snprintfDate(static_cast<std::time_t>(784111777 + i)).size();
    }
    bestSnprintf = std::min(bestSnprintf, nanosEach(start, formats));
  }
  std::printf("Date header: appendHttpDate %.1f ns, fixed append %.1f ns, ratio %.2f\n", bestCached,
              bestFixed, bestCached / std::max(bestFixed, 1e-3));
  std::printf("one date: httpDate %.1f ns, snprintf %.1f ns, ratio %.2f\n", bestFormat,
              bestSnprintf, bestFormat / std::max(bestSnprintf, 1e-3));
  return sink == 0 ? 1 : 0;
}
