// Executes a board-shaped template over 100,000 records into a sink that
// only counts, against the reference of handing the same bytes to the sink
// from memory in the same pieces (copied into a buffer); prints both and their ratio.
//   bench_template_board [RECORDS] [ROUNDS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board_records.h"

namespace {

using Clock = std::chrono::steady_clock;

// Keeps what it is given, to replay it as the reference.
class KeepingSink : public html::Sink {
 public:
  bool write(std::string_view data) override {
    pieces.emplace_back(data);
    return true;
  }
  std::vector<std::string> pieces;
};

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t records = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  html_test::BoardList list(records);
  auto parsed = html::Template::parse(html_test::kBoard, "board.tmpl");
  if (!parsed.ok()) {
    std::fprintf(stderr, "%s\n", parsed.error().text.c_str());
    return 1;
  }
  KeepingSink kept;
  if (!parsed->execute({{"alerts", html::Value::list(list)}}, kept).ok()) {
    std::fprintf(stderr, "execution failed\n");
    return 1;
  }
  double bestTemplate = 1e300;
  double bestCopy = 1e300;
  std::size_t bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    html_test::CountingSink sink;
    auto start = Clock::now();
    auto t = html::Template::parse(html_test::kBoard, "board.tmpl");
    if (!t.ok() || !t->execute({{"alerts", html::Value::list(list)}}, sink).ok()) {
      return 1;
    }
    bestTemplate = std::min(bestTemplate, millisSince(start));
    bytes = sink.bytes;

    // The reference copies each piece into a buffer as a writer would.
    std::vector<char> buffer(64 * 1024);
    start = Clock::now();
    for (const std::string& piece : kept.pieces) {
      std::memcpy(buffer.data(), piece.data(), std::min(piece.size(), buffer.size()));
      asm volatile("" : : "r"(buffer.data()) : "memory");
    }
    bestCopy = std::min(bestCopy, millisSince(start));
  }
  std::printf("records %zu, bytes %zu: template %.1f ms (%.0f MB/s), copy %.2f ms, ratio %.1f\n",
              records, bytes, bestTemplate, static_cast<double>(bytes) / bestTemplate / 1e3,
              bestCopy, bestTemplate / std::max(bestCopy, 1e-6));
  return 0;
}
