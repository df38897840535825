// Submissions from many crews at once while the database server restarts:
// a crew told "stored" (302) must find its alert stored exactly once, and a
// crew told "NOT stored" must not find a silent copy, unless the service
// reported that the connection broke after the statement was sent.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "load/load_support.h"
#include "support/test_support.h"

using namespace load;

namespace {

constexpr int kClients = 100;
constexpr int kPerClient = 20;
constexpr int kRoundMs = 300;            // each client starts one submission per round
constexpr int kRestartAfter = 500;       // answered submissions before the database goes down
constexpr int kAnswerTimeoutMs = 30000;  // per submission; a restart takes a few seconds
constexpr int kRestartTriggerWaitMs = 60000;

struct Outcome {
  std::string marker;
  Answer answer;
  double startedAt = 0;  // seconds since the run began
};

// Error lines that say the connection broke after the statement may have
// reached the server: only then may a refused submission have a row.
int ambiguousLines(const std::string& output) {
  int count = 0;
  for (const char* text : {"Lost connection", "gone away"}) {
    for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1))
      ++count;
  }
  return count;
}

}  // namespace

TEST(DatabaseRestart, EverySubmissionToldStoredIsStoredOnceAndNoneToldNotStoredIsSilentlyKept) {
  testing_support::runSql("quillmarsh", "DELETE FROM Alert WHERE BackgroundInfo LIKE 'restart-%'");
  auto service = startService();
  ASSERT_TRUE(service);

  std::vector<Outcome> outcomes(kClients * kPerClient);
  std::atomic<int> answered{0};
  const auto begin = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int n = 0; n < kPerClient; ++n) {
        // Clients are spread over the round so the load is steady.
        std::this_thread::sleep_until(
            begin + std::chrono::milliseconds(n * kRoundMs + c * kRoundMs / kClients));
        Outcome& o = outcomes[static_cast<size_t>(c * kPerClient + n)];
        o.marker = "restart-" + std::to_string(c) + "-" + std::to_string(n);
        o.startedAt = secondsSince(begin);
        o.answer = ask(submission(o.marker), kAnswerTimeoutMs);
        ++answered;
      }
    });
  }

  double downAt = -1, upAt = -1;
  std::thread restarter([&] {
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kRestartTriggerWaitMs);
    while (answered < kRestartAfter && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    downAt = secondsSince(begin);
    stopDatabase();
    startDatabase();
    upAt = secondsSince(begin);
  });
  for (auto& t : clients) t.join();
  restarter.join();
  const double runSeconds = secondsSince(begin);

  ASSERT_TRUE(service->running()) << service->output();
  std::map<std::string, int> rows = rowsByBackground("restart-");
  const std::string output = service->output();

  int stored = 0, refused = 0, unanswered = 0, refusedWithRow = 0, storedAfterRestart = 0;
  int startedAfterRestart = 0;
  for (const Outcome& o : outcomes) {
    const int count = rows.count(o.marker) ? rows[o.marker] : 0;
    if (o.startedAt > upAt) ++startedAfterRestart;
    if (storedAnswer(o.answer)) {
      ++stored;
      if (o.startedAt > upAt) ++storedAfterRestart;
      EXPECT_EQ(count, 1) << o.marker << " was answered 302";
    } else if (notStoredAnswer(o.answer)) {
      ++refused;
      EXPECT_LE(count, 1) << o.marker;
      if (count == 1) ++refusedWithRow;
    } else {
      ++unanswered;
      ADD_FAILURE() << o.marker
                    << " got neither 302 nor a NOT stored page: " << o.answer.raw.substr(0, 200);
    }
  }
  // Every row belongs to a submission of this test.
  int rowTotal = 0;
  for (const auto& [marker, count] : rows) rowTotal += count;
  EXPECT_EQ(rowTotal, stored + refusedWithRow);

  // Each refusal is reported by a line, and a refused submission with a row
  // by a line saying the connection broke mid-statement.
  EXPECT_GE(errorLines(output), refused) << output;
  EXPECT_LE(refusedWithRow, ambiguousLines(output)) << output;
  // The restart really hit submissions, and once the database was back
  // every submission was stored.
  EXPECT_GT(refused, 0);
  EXPECT_GT(startedAfterRestart, 0);
  EXPECT_EQ(storedAfterRestart, startedAfterRestart);

  figure("restart_submissions", std::to_string(outcomes.size()));
  figure("restart_stored_302", std::to_string(stored));
  figure("restart_not_stored", std::to_string(refused));
  figure("restart_not_stored_with_row", std::to_string(refusedWithRow));
  figure("restart_unanswered", std::to_string(unanswered));
  figure("restart_error_lines", std::to_string(errorLines(output)));
  std::map<std::string, int> kinds;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) ++kinds[line];
  for (const auto& [line, count] : kinds) figure("restart_line x" + std::to_string(count), line);
  figure("restart_database_down_at_seconds", std::to_string(downAt));
  figure("restart_database_up_at_seconds", std::to_string(upAt));
  figure("restart_run_seconds", std::to_string(runSeconds));
}
