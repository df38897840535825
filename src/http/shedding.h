#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fiber/fiber.h"

namespace http {

// Closing connections that wait for their clients when the process runs out
// of descriptors, so that a new client is served, as a busy web server does
// when it runs out of connections: first those idle between requests (or
// after their last answer), longest idle first, then those whose request
// head is incomplete, least progress first. Nothing is timed: the order is
// that of events, and shedding happens only when accept(2) finds no
// descriptor.

// What a connection is waiting for, as shedding sees it.
enum class Waiting {
  kBusy,  // anything else: a request being served, a body being read
  kIdle,  // the first byte of its next request, or the client's close after an answer
  kHead,  // the rest of a request head it has begun
};

// A connection that can be shed. Its fields are read and written on its
// reactor's thread only.
class Sheddable {
 public:
  virtual ~Sheddable() = default;
  Sheddable(const Sheddable&) = delete;
  Sheddable& operator=(const Sheddable&) = delete;

  // Closes the connection's socket at once; the fiber serving it finds it
  // closed when it resumes.
  virtual void shed() = 0;
  // The socket, to see whether bytes wait in it unread.
  virtual int socketFd() = 0;

  Waiting waiting = Waiting::kBusy;
  std::uint64_t idleSince = 0;  // the order in which connections became idle
  std::size_t progress = 0;     // bytes of the request head received so far
  std::uint64_t changes = 0;    // counts changes of the above

 protected:
  Sheddable() = default;

 private:
  friend class ConnectionList;
  Sheddable* prev_ = nullptr;
  Sheddable* next_ = nullptr;
};

// The connections of one reactor, a list touched on its thread only.
class ConnectionList {
 public:
  void add(Sheddable& connection);
  void remove(Sheddable& connection);
  template <class F>
  void forEach(F f) {
    for (Sheddable* c = head_; c != nullptr; c = c->next_) {
      f(*c);
    }
  }

 private:
  Sheddable* head_ = nullptr;
};

// One connection that shedding may close, as seen on its reactor.
struct SheddingCandidate {
  Waiting waiting;
  std::uint64_t order;  // idleSince for idle ones, progress for heads
  std::size_t reactor;
  Sheddable* connection;
  std::uint64_t changes;  // as seen: a connection that changed since is spared
};

// Puts the first n to close at the front, in the order they are closed, and
// drops the rest.
void chooseToShed(std::vector<SheddingCandidate>& candidates, std::size_t n);

struct ShedRound {
  std::size_t idle = 0;
  std::size_t heads = 0;
  std::size_t total() const { return idle + heads; }
};

// The line printed for one round of shedding, after why accept failed.
std::string describeShedding(const ShedRound& round, const std::string& why);

// The connections of every reactor of the server.
class Shedder {
 public:
  // Connections closed in one round: the new connection and what its
  // request may open (a database connection, a template or a file), for the
  // few clients that wait in the listen queue behind it.
  static constexpr std::size_t kPerRound = 16;

  explicit Shedder(fiber::Reactors& reactors);
  ConnectionList& list(std::size_t reactor) { return lists_.at(reactor); }
  // The next mark in the order of becoming idle.
  std::uint64_t idleStamp() { return clock_.fetch_add(1, std::memory_order_relaxed) + 1; }

  // Closes up to kPerRound waiting connections, in shedding order, each on
  // its reactor; waits until they are closed. From the accepting thread
  // only (a reactor would wait for itself).
  ShedRound shed();

 private:
  fiber::Reactors& reactors_;
  std::vector<ConnectionList> lists_;
  std::atomic<std::uint64_t> clock_{0};
};

}  // namespace http
