// A stream of random bytes, cut-off requests and connections reset in the
// middle of a body: the service keeps answering real requests throughout and
// gives back the memory it took.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "load/load_support.h"
#include "support/test_support.h"

using namespace load;

namespace {

constexpr int kWorkers = 12;                    // threads sending faulty traffic at once
constexpr long kMaxActionsPerWorker = 2000000;  // bounds a worker's loop beside the clock
constexpr int kProbeIntervalMs = 200;           // between two landing-page probes
// A probe fails by its answer, not by its time: this only ends one that
// would otherwise wait for good.
constexpr int kProbeBoundMs = 60000;
constexpr int kSettleWaitMs = 60000;  // for connections to end after the phase
// The service runs with glibc's own allocator settings: with one reactor
// thread per core it has few arenas, and what they keep after the phase is a
// few MiB (docs/reliability.md). QM_LOAD_MALLOC_TUNABLES sets GLIBC_TUNABLES
// for a comparison run.
constexpr const char* kMallocTunables = "";
// What the allocator still keeps after the phase is a few MiB; a leak of one
// request head, body or connection per faulty exchange would pass this
// margin within seconds.
constexpr long kMemoryMarginKiB = 20 * 1024;

const std::vector<std::string>& validRequests() {
  static const std::vector<std::string> requests = {
      getRequest("/"),
      getRequest("/paramedic"),
      getRequest("/styles/site.css"),
      "GET /images/mark.svg HTTP/1.1\r\nHost: localhost:3333\r\nRange: bytes=0-10,20-30\r\n\r\n",
      "GET /styles/ HTTP/1.1\r\nHost: localhost:3333\r\nIf-Modified-Since: Sun, 06 Nov 1994 "
      "08:49:37 GMT\r\n\r\n",
      "POST /paramedicForm HTTP/1.1\r\nHost: localhost:3333\r\nTransfer-Encoding: chunked\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n\r\n5\r\neta=1\r\n0\r\n\r\n",
      "POST /paramedicForm HTTP/1.1\r\nHost: localhost:3333\r\nContent-Type: multipart/form-data; "
      "boundary=XyZ\r\n"
      "Content-Length: 65\r\n\r\n--XyZ\r\nContent-Disposition: form-data; "
      "name=\"eta\"\r\n\r\n2\r\n--XyZ--\r\n",
  };
  return requests;
}

// One faulty exchange with the service, picked at random.
class Mischief {
 public:
  explicit Mischief(unsigned seed) : rng_(seed) {}

  void once() {
    using Action = void (Mischief::*)();
    static constexpr Action kActions[] = {
        &Mischief::randomBytes,       &Mischief::truncatedRequest, &Mischief::resetMidBody,
        &Mischief::resetMidMultipart, &Mischief::garbledHead,      &Mischief::pipelinedThenReset,
        &Mischief::oversizedHead,     &Mischief::validThenGone,
    };
    (this->*kActions[pick(std::size(kActions))])();
  }
  long unconnected() const { return unconnected_; }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  Socket connect() {
    Socket s = Socket::connect(kServicePort, 2000);
    if (!s.valid()) ++unconnected_;
    return s;
  }
  std::string bytes(size_t n) {
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(pick(256));
    return out;
  }
  // Ends the connection one of three ways: at once, with a reset, or after
  // reading whatever the service answers.
  void finish(Socket& s) {
    switch (pick(3)) {
      case 0:
        s.close();
        break;
      case 1:
        s.reset();
        break;
      default:
        s.shutdownWrite();
        s.readUntilClosed(1000);
    }
  }

  void randomBytes() {
    Socket s = connect();
    if (!s.valid()) return;
    s.send(bytes(1 + pick(8192)), 1000);
    finish(s);
  }
  void truncatedRequest() {
    const std::string& whole = validRequests()[pick(validRequests().size())];
    std::string cut = whole.substr(0, pick(whole.size()));
    Socket s = connect();
    if (!s.valid()) return;
    s.send(cut, 1000);
    finish(s);
  }
  void resetMidBody() {
    Socket s = connect();
    if (!s.valid()) return;
    s.send(
        "POST /paramedicForm HTTP/1.1\r\nHost: localhost:3333\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 1000000\r\n\r\nage=4" +
            std::string(pick(65536), '2'),
        1000);
    s.reset();
  }
  void resetMidMultipart() {
    Socket s = connect();
    if (!s.valid()) return;
    std::string part =
        "--b0undary\r\nContent-Disposition: form-data; name=\"interventions\"\r\n\r\n" +
        std::string(pick(32768), 'x') + "\r\n";
    s.send(
        "POST /paramedicForm HTTP/1.1\r\nHost: localhost:3333\r\n"
        "Content-Type: multipart/form-data; boundary=b0undary\r\nTransfer-Encoding: "
        "chunked\r\n\r\n" +
            [&] {
              char size[32];
              std::snprintf(size, sizeof size, "%zx\r\n", part.size());
              return std::string(size) + part + "\r\n";
            }(),
        1000);
    s.reset();
  }
  void garbledHead() {
    std::string head = "GET /" + bytes(pick(64)) + " HTTP/1.1\r\nHost: localhost:3333\r\n";
    for (size_t i = pick(20); i > 0; --i)
      head += bytes(1 + pick(40)) + ": " + bytes(pick(200)) + "\r\n";
    head += "\r\n";
    Socket s = connect();
    if (!s.valid()) return;
    s.send(head, 1000);
    finish(s);
  }
  void pipelinedThenReset() {
    std::string many;
    for (size_t i = 1 + pick(16); i > 0; --i) {
      std::string request = validRequests()[pick(validRequests().size())];
      const std::string close = "Connection: close\r\n";
      if (size_t at = request.find(close); at != std::string::npos) request.erase(at, close.size());
      many += request;
    }
    Socket s = connect();
    if (!s.valid()) return;
    s.send(many, 1000);
    s.reset();
  }
  void oversizedHead() {
    // Rarer than the rest: each costs the service a buffer of over a MiB.
    if (pick(10) != 0) return randomBytes();
    Socket s = connect();
    if (!s.valid()) return;
    s.send(
        "GET / HTTP/1.1\r\nHost: localhost:3333\r\nX-Long: " + std::string((1u << 20) + 8192, 'a'),
        2000);
    finish(s);
  }
  void validThenGone() {
    Socket s = connect();
    if (!s.valid()) return;
    s.send(validRequests()[pick(validRequests().size())], 1000);
    if (pick(2) == 0) s.readable(500);
    s.reset();
  }

  std::mt19937 rng_;
  long unconnected_ = 0;
};

struct Tally {
  long exchanges = 0;
  long unconnected = 0;  // connections the client could not open
};

// Runs kWorkers threads of mischief for ms milliseconds.
Tally mischief(int ms, unsigned seed) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::atomic<long> actions{0}, unconnected{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      Mischief m(seed + static_cast<unsigned>(w));
      for (long i = 0; i < kMaxActionsPerWorker && std::chrono::steady_clock::now() < deadline;
           ++i) {
        m.once();
        ++actions;
      }
      unconnected += m.unconnected();
    });
  }
  for (auto& t : workers) t.join();
  return Tally{actions, unconnected};
}

// Resident memory once the connections of the traffic have ended and every
// thread of the service is back waiting for work, so that no connection is
// still giving back what it held.
long settledKiB(testing_support::ServiceProcess& service) {
  EXPECT_TRUE(eventually(
      [&] { return service.heldConnections(kServicePort) == 0 && service.allThreadsWaiting(); },
      kSettleWaitMs));
  return service.residentKiB();
}

}  // namespace

TEST(Garbage, RandomBytesCutRequestsAndResetsLeaveTheServiceServingAndItsMemoryWhereItWas) {
  const char* tunablesText = std::getenv("QM_LOAD_MALLOC_TUNABLES");
  const std::string tunables = tunablesText ? tunablesText : kMallocTunables;
  std::vector<std::string> env;
  if (!tunables.empty()) env.push_back("GLIBC_TUNABLES=" + tunables);
  testing_support::runSql("quillmarsh", "DELETE FROM Alert WHERE BackgroundInfo LIKE 'garbage-%'");
  auto service = startService(0, env);
  ASSERT_TRUE(service);
  const long startKiB = service->residentKiB();
  // QM_LOAD_SEED repeats a run's choices (the timing of threads still differs).
  const char* seedText = std::getenv("QM_LOAD_SEED");
  const unsigned seed = seedText ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10))
                                 : std::random_device{}();
  figure("garbage_seed", std::to_string(seed));

  std::atomic<bool> done{false};
  int probes = 0, probeFailures = 0, submissions = 0, submissionFailures = 0;
  int answeredDuringMischief = 0;  // probes whose answer came before the traffic ended
  double slowestProbe = 0;
  std::thread prober([&] {
    for (int i = 0; !done && i < 100000; ++i) {
      Answer landing = ask(getRequest("/"), kProbeBoundMs);
      ++probes;
      slowestProbe = std::max(slowestProbe, landing.seconds);
      if (landing.status != 200 || landing.raw.find("Send an alert") == std::string::npos)
        ++probeFailures;
      else if (!done)
        ++answeredDuringMischief;
      if (i % 5 == 0) {
        Answer stored = ask(submission("garbage-probe-" + std::to_string(i)), kProbeBoundMs);
        ++submissions;
        if (!storedAnswer(stored)) ++submissionFailures;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kProbeIntervalMs));
    }
  });
  const int seconds = loadSeconds();
  const Tally tally = mischief(seconds * 1000, seed);
  done = true;
  prober.join();
  const long threadsAtEnd = service->threadCount();
  const long afterKiB = settledKiB(*service);

  ASSERT_TRUE(service->running()) << service->output();
  EXPECT_GT(answeredDuringMischief, 0) << "no probe was answered while the traffic ran";
  EXPECT_EQ(probeFailures, 0) << "of " << probes << " landing-page probes";
  EXPECT_EQ(submissionFailures, 0) << "of " << submissions << " submissions";
  std::map<std::string, int> rows = rowsByBackground("garbage-probe-");
  EXPECT_EQ(static_cast<int>(rows.size()), submissions - submissionFailures);
  for (const auto& [marker, count] : rows) EXPECT_EQ(count, 1) << marker;
  // Faulty requests are answered, not reported as errors of the service;
  // the only line they may cause is for a page whose reader left.
  int lines = 0, undelivered = 0;
  std::istringstream output(service->output());
  for (std::string line; std::getline(output, line); ++lines) {
    if (lines < 2) continue;  // the start-up lines
    const std::string gone = ": the output could not be delivered";
    if (line.size() > gone.size() &&
        line.compare(line.size() - gone.size(), gone.size(), gone) == 0)
      ++undelivered;
    else
      ADD_FAILURE() << "unexpected line: " << line;
  }

  if (kSanitized) {
    // AddressSanitizer holds freed memory back in quarantine by design.
    figure("garbage_memory_check", "skipped under AddressSanitizer");
  } else {
    EXPECT_LE(afterKiB, startKiB + kMemoryMarginKiB)
        << "resident " << afterKiB << " KiB after, " << startKiB << " KiB before";
  }
  figure("garbage_seconds", std::to_string(seconds));
  figure("garbage_workers", std::to_string(kWorkers));
  figure("garbage_exchanges", std::to_string(tally.exchanges));
  figure("garbage_connects_failed", std::to_string(tally.unconnected));
  figure("garbage_probes", std::to_string(probes));
  figure("garbage_slowest_probe_seconds", std::to_string(slowestProbe));
  figure("garbage_probe_submissions", std::to_string(submissions));
  figure("garbage_undelivered_page_lines", std::to_string(undelivered));
  figure("garbage_malloc_tunables", tunables.empty() ? "glibc defaults" : tunables);
  figure("garbage_threads_at_end", std::to_string(threadsAtEnd));
  figure("garbage_rss_start_kib", std::to_string(startKiB));
  figure("garbage_rss_after_kib", std::to_string(afterKiB));
  std::string emptyRows =
      testing_support::runSql("quillmarsh", "SELECT COUNT(*) FROM Alert WHERE BackgroundInfo = ''");
  figure("garbage_empty_rows", emptyRows.substr(0, emptyRows.find('\n')));
  // The whole posts among the traffic (eta=1, eta=2, nothing else) are
  // stored as they should be, as rows without a background; they are this
  // test's own. A body cut short or reset is refused and leaves no row.
  testing_support::runSql("quillmarsh", "DELETE FROM Alert WHERE BackgroundInfo = ''");
}
