// A hundred connections at a time send the costliest input of each kind and
// keep their connections open; the service's resident memory must stay
// within the bound of docs/reliability.md: per connection, a constant plus
// what the request itself may take (its head, its form), each within its
// limit.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/form.h"
#include "http/server.h"
#include "load/load_support.h"
#include "support/test_support.h"

using namespace load;

namespace {

constexpr int kConnections = 100;
constexpr int kSenderThreads = 8;
// What a connection holds whatever it sends: its fiber's stack, its read
// buffer and bookkeeping.
constexpr long kConnectionConstantKiB = 512;
constexpr long kHeadKiB = static_cast<long>(http::kDefaultLimits.maxRequestHead / 1024) + 1;
constexpr long kStoredHeadKiB = static_cast<long>(http::kDefaultLimits.maxStoredHead / 1024) + 1;
constexpr long kFormKiB = static_cast<long>(http::kDefaultLimits.maxUrlencodedBody / 1024);
constexpr int kHeldWaitMs = 20000;      // for the service's connections to come and go
constexpr int kAnswerTimeoutMs = 5000;  // for the 400 of framing that never ends

const std::string kSubmissionHead =
    "POST /paramedicForm HTTP/1.1\r\nHost: localhost:3333\r\n"
    "Content-Type: application/x-www-form-urlencoded\r\n";

struct Kind {
  const char* name;
  std::string bytes;  // sent on each connection, which then stays open
  long boundKiB;      // per connection, beside kConnectionConstantKiB
  bool refused;       // answered 400 and closed by the service
};

// Whether the service has taken in every byte sent on sockets: none waits
// on the client's side or in the service's receive queues. Measured any
// earlier, memory would be under-counted.
bool takenIn(const testing_support::ServiceProcess& service, const std::vector<Socket>& sockets) {
  for (const Socket& s : sockets)
    if (s.unsent() != 0) return false;
  return service.unreadBytes(kServicePort) == 0;
}

// Whether every socket has its answer (or the service's close) waiting.
bool allAnswered(std::vector<Socket>& sockets) {
  for (Socket& s : sockets)
    if (!s.readable(0)) return false;
  return true;
}

// n connections to the service; fewer when one could not be made.
std::vector<Socket> connectAll(int n) {
  std::vector<Socket> sockets;
  for (int i = 0; i < n; ++i) {
    Socket s = Socket::connect(kServicePort, 5000);
    if (!s.valid()) break;
    sockets.push_back(std::move(s));
  }
  return sockets;
}

// Sends bytes on every socket from kSenderThreads threads, which the caller joins.
void sendOnAll(std::vector<Socket>& sockets, const std::string& bytes,
               std::vector<std::thread>& senders, std::atomic<int>& failures) {
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  for (int t = 0; t < kSenderThreads; ++t) {
    senders.emplace_back([&sockets, &bytes, &failures, next] {
      for (std::size_t i = (*next)++; i < sockets.size(); i = (*next)++)
        if (!sockets[i].send(bytes, 20000)) ++failures;
    });
  }
}

std::vector<Kind> kinds() {
  const std::string endless(4u << 20, 'e');  // no line end in it
  std::string tinyFields = kSubmissionHead + "Content-Length: 10\r\n";
  // The most tiny fields the head's cost allows.
  const std::size_t fields =
      (http::kDefaultLimits.maxStoredHead - 4096) / (1 + http::kHeaderFieldCost);
  for (std::size_t i = 0; i < fields; ++i) tinyFields += "a:\r\n";
  tinyFields += "\r\n";
  std::string bigHead = kSubmissionHead + "Content-Length: 10\r\nX-Fill: ";
  bigHead +=
      std::string(http::kDefaultLimits.maxRequestHead - bigHead.size() - 4, 'f') + "\r\n\r\n";
  std::string emptyPairs;
  emptyPairs.reserve(http::kDefaultLimits.maxUrlencodedBody);
  while (emptyPairs.size() + 2 <= http::kDefaultLimits.maxUrlencodedBody) emptyPairs += "a&";
  emptyPairs.resize(http::kDefaultLimits.maxUrlencodedBody, 'a');
  // All of the body but its last byte: the service holds the rest, waiting.
  std::string heldForm = kSubmissionHead + "Content-Length: " + std::to_string(emptyPairs.size()) +
                         "\r\n\r\n" + emptyPairs.substr(0, emptyPairs.size() - 1);
  const std::string chunked = kSubmissionHead + "Transfer-Encoding: chunked\r\n\r\n";
  // The costliest first: memory freed after one kind may stay with the
  // process, and the kinds after it reuse it.
  return {
      {"urlencoded body of empty pairs, all but its last byte", heldForm, kFormKiB, false},
      {"head of tiny fields, body never sent", tinyFields, kStoredHeadKiB + kHeadKiB, false},
      {"head at the byte limit, body never sent", bigHead, 2 * kHeadKiB, false},
      {"chunk-size line that never ends", chunked + "1;" + endless, 0, true},
      {"trailer section that never ends", chunked + "0\r\nX: " + endless, 0, true},
  };
}

}  // namespace

TEST(MemoryBound, AHundredConnectionsOfTheCostliestInputStayWithinTheBound) {
  if (kSanitized) GTEST_SKIP() << "AddressSanitizer holds freed memory back and pads every block";
  testing_support::runSql(
      "quillmarsh", "DELETE FROM Alert WHERE CONCAT(MedicalOrTrauma, Age, BackgroundInfo) = ''");
  auto service = startService();
  ASSERT_TRUE(service);
  // Once the connection that saw it serving has ended.
  ASSERT_TRUE(eventually([&] { return service->heldConnections(kServicePort) == 0; }, kHeldWaitMs));
  const long baseKiB = service->residentKiB();
  figure("memory_bound_base_rss_kib", std::to_string(baseKiB));

  long worstPerConnectionKiB = 0;
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    std::vector<Socket> sockets = connectAll(kConnections);
    ASSERT_EQ(sockets.size(), static_cast<std::size_t>(kConnections));
    std::vector<std::thread> senders;
    std::atomic<int> sendFailures{0};
    sendOnAll(sockets, kind.bytes, senders, sendFailures);
    for (std::thread& t : senders) t.join();
    if (kind.refused) {
      // What it held for them is measured once it has refused them all.
      ASSERT_TRUE(eventually([&] { return allAnswered(sockets); }, kHeldWaitMs));
    } else {
      EXPECT_EQ(sendFailures, 0);
      ASSERT_TRUE(eventually([&] { return service->heldConnections(kServicePort) >= kConnections; },
                             kHeldWaitMs));
      ASSERT_TRUE(eventually([&] { return takenIn(*service, sockets); }, kHeldWaitMs))
          << service->unreadBytes(kServicePort) << " bytes not yet read by the service";
    }
    const long heldKiB = service->residentKiB();
    const long perConnectionKiB = (heldKiB - baseKiB) / kConnections;
    worstPerConnectionKiB = std::max(worstPerConnectionKiB, perConnectionKiB);
    EXPECT_LE(heldKiB, baseKiB + kConnections * (kConnectionConstantKiB + kind.boundKiB))
        << heldKiB << " KiB resident while held";
    figure(std::string("memory_bound_rss_kib: ") + kind.name, std::to_string(heldKiB));
    figure(std::string("memory_bound_per_connection_kib: ") + kind.name,
           std::to_string(perConnectionKiB));

    if (kind.refused) {
      int answered400 = 0;
      for (Socket& s : sockets)
        if (testing_support::parseResponse(s.readUntilClosed(kAnswerTimeoutMs)).status == 400)
          ++answered400;
      EXPECT_EQ(answered400, kConnections);
    }
    sockets.clear();
    ASSERT_TRUE(
        eventually([&] { return service->heldConnections(kServicePort) == 0; }, kHeldWaitMs))
        << service->heldConnections(kServicePort) << " connections still held";
  }
  const long peakKiB = service->peakResidentKiB();
  figure("memory_bound_peak_rss_kib", std::to_string(peakKiB));
  figure("memory_bound_worst_per_connection_kib", std::to_string(worstPerConnectionKiB));
  EXPECT_LE(peakKiB, baseKiB + kConnections * (kConnectionConstantKiB +
                                               std::max(kFormKiB, kStoredHeadKiB + kHeadKiB)));
  // The service goes on serving, and nothing of the refused input was stored.
  EXPECT_TRUE(storedAnswer(ask(submission("memory-bound-after"))));
  EXPECT_EQ(rowsByBackground("memory-bound-"),
            (std::map<std::string, int>{{"memory-bound-after", 1}}));
  EXPECT_EQ(
      testing_support::runSql(
          "quillmarsh",
          "SELECT COUNT(*) FROM Alert WHERE CONCAT(MedicalOrTrauma, Age, BackgroundInfo) = ''"),
      "0\n");
  EXPECT_TRUE(service->running());
  EXPECT_EQ(errorLines(service->output()), 0) << service->output();
}

namespace {

constexpr int kWaiting = 30;        // complete submissions held by a locked table
constexpr int kLockWaitMs = 60000;  // for all of them to wait on the lock

// A session of the database client that holds the Alert table locked for
// writing until it is released.
class TableLock {
 public:
  TableLock() {
    const char* sock = std::getenv("QM_TEST_DB_SOCKET");
    std::string cmd = std::string("mariadb --no-defaults -uroot --socket=") + (sock ? sock : "") +
                      " quillmarsh >/dev/null 2>&1";
    session_ = ::popen(cmd.c_str(), "w");
    if (session_ != nullptr) {
      std::fputs("LOCK TABLES Alert WRITE;\n", session_);
      std::fflush(session_);
    }
  }
  ~TableLock() { release(); }
  bool held() {
    return testing_support::runSql("quillmarsh",
                                   "SHOW OPEN TABLES FROM quillmarsh WHERE `Table` = 'Alert' AND "
                                   "In_use > 0")
               .find("Alert") != std::string::npos;
  }
  void release() {
    if (session_ == nullptr) return;
    std::fputs("UNLOCK TABLES;\n", session_);
    ::pclose(session_);
    session_ = nullptr;
  }

 private:
  FILE* session_ = nullptr;
};

int sessionsWaitingOnTheLock() {
  return std::atoi(testing_support::runSql("quillmarsh",
                                           "SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                                           "WHERE STATE LIKE 'Waiting for table%'")
                       .c_str());
}

std::string urlencodedSubmission(const std::string& body) {
  return kSubmissionHead + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

struct WaitingKind {
  const char* name;
  std::string bytes;
  long boundKiB;  // per connection, beside kConnectionConstantKiB
};

std::vector<WaitingKind> waitingKinds() {
  // One value that fills the body: read, decoded and kept once.
  std::string oneValue =
      "background=" + std::string(http::kDefaultLimits.maxUrlencodedBody - 11, 'v');
  // Millions of empty pairs before the one key asked for: read in one pass.
  std::string emptyPairs;
  emptyPairs.reserve(http::kDefaultLimits.maxUrlencodedBody);
  for (int i = 0; i < 5242872; ++i) emptyPairs += "a&";
  emptyPairs += "age=5";
  return {
      {"urlencoded body of one 10 MiB value, waiting on a locked table",
       urlencodedSubmission(oneValue), kFormKiB},
      {"urlencoded body of 5,242,872 empty pairs and age=5, waiting on a locked table",
       urlencodedSubmission(emptyPairs), 64},
  };
}

}  // namespace

TEST(MemoryBound, SubmissionsWaitingOnALockedTableHoldOneCopyOfTheirValues) {
  if (kSanitized) GTEST_SKIP() << "AddressSanitizer holds freed memory back and pads every block";
  testing_support::runSql("quillmarsh",
                          "DELETE FROM Alert WHERE Age = '5' AND BackgroundInfo = ''");
  auto service = startService();
  ASSERT_TRUE(service);
  ASSERT_TRUE(eventually([&] { return service->heldConnections(kServicePort) == 0; }, kHeldWaitMs));
  const long baseKiB = service->residentKiB();

  for (const WaitingKind& kind : waitingKinds()) {
    SCOPED_TRACE(kind.name);
    TableLock lock;
    ASSERT_TRUE(eventually([&] { return lock.held(); }, kLockWaitMs));
    std::vector<Socket> sockets = connectAll(kWaiting);
    ASSERT_EQ(sockets.size(), static_cast<std::size_t>(kWaiting));
    std::vector<std::thread> senders;
    std::atomic<int> sendFailures{0};
    sendOnAll(sockets, kind.bytes, senders, sendFailures);
    // The landing page is answered while the bodies are read.
    Answer landing = ask(getRequest("/"));
    for (std::thread& t : senders) t.join();
    EXPECT_EQ(sendFailures, 0);
    EXPECT_EQ(landing.status, 200);
    figure(std::string("memory_bound_landing_page_ms_while_read: ") + kind.name,
           std::to_string(static_cast<int>(landing.seconds * 1000)));
    // Every form read and its insert waiting on the lock: what it holds
    // now is what it keeps until the database answers.
    ASSERT_TRUE(eventually([&] { return sessionsWaitingOnTheLock() >= kWaiting; }, kLockWaitMs))
        << sessionsWaitingOnTheLock() << " waiting";
    const long heldKiB = service->residentKiB();
    const long perConnectionKiB = (heldKiB - baseKiB) / kWaiting;
    EXPECT_LE(heldKiB, baseKiB + kWaiting * (kConnectionConstantKiB + kind.boundKiB))
        << heldKiB << " KiB resident while waiting";
    figure(std::string("memory_bound_rss_kib: ") + kind.name, std::to_string(heldKiB));
    figure(std::string("memory_bound_per_connection_kib: ") + kind.name,
           std::to_string(perConnectionKiB));
    lock.release();
    for (Socket& s : sockets) {
      Answer answer{0, s.readUntilClosed(kAnswerTimeoutMs), 0};
      answer.status = testing_support::parseResponse(answer.raw).status;
      // The long value is refused by its column; the short one is stored.
      EXPECT_TRUE(answer.status == 422 || storedAnswer(answer)) << answer.raw.substr(0, 300);
    }
    sockets.clear();
    ASSERT_TRUE(
        eventually([&] { return service->heldConnections(kServicePort) == 0; }, kHeldWaitMs));
  }
  EXPECT_EQ(testing_support::runSql(
                "quillmarsh", "SELECT COUNT(*) FROM Alert WHERE Age = '5' AND BackgroundInfo = ''"),
            std::to_string(kWaiting) + "\n");
  EXPECT_EQ(testing_support::runSql("quillmarsh",
                                    "SELECT COUNT(*) FROM Alert WHERE "
                                    "BackgroundInfo LIKE 'vvvv%'"),
            "0\n");
  figure("memory_bound_waiting_peak_rss_kib", std::to_string(service->peakResidentKiB()));
  EXPECT_TRUE(service->running());
}
