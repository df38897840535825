/*
 * Picks waiting connections across the reactors and closes them, to free descriptors for new
 * clients. A round passes through each reactor twice: the first pass takes snapshots of waiting
 * connections, the accepting thread merges and ranks them, and the second pass closes those whose
 * snapshot still holds. Lists and connections are touched only in tasks posted to their own
 * reactor, so they need no lock. The accepting thread blocks on a latch after each pass.
 */
#include "http/shedding.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <mutex>
#include <tuple>

namespace http {

void ConnectionList::add(Sheddable& connection) {
  connection.prev_ = nullptr;
  connection.next_ = head_;
  if (head_ != nullptr) {
    head_->prev_ = &connection;
  }
  head_ = &connection;
}

void ConnectionList::remove(Sheddable& connection) {
  // A null prev_ means either the head or a connection not in the list; comparing with head_ tells
  // them apart, so removing an unlisted one changes nothing.
  if (connection.prev_ != nullptr) {
    connection.prev_->next_ = connection.next_;
  } else if (head_ == &connection) {
    head_ = connection.next_;
  }
  if (connection.next_ != nullptr) {
    connection.next_->prev_ = connection.prev_;
  }
  connection.prev_ = connection.next_ = nullptr;
}

void chooseToShed(std::vector<SheddingCandidate>& candidates, std::size_t n) {
  // Idle sorts before any head, whatever the order values: from idle 9, head 3 and idle 4 with n =
  // 2, idle 4 and then idle 9 remain.
  auto key = [](const SheddingCandidate& c) {
    return std::make_tuple(c.waiting == Waiting::kIdle ? 0 : 1, c.order);
  };
  n = std::min(n, candidates.size());
  std::partial_sort(
      candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(n), candidates.end(),
      [&](const SheddingCandidate& a, const SheddingCandidate& b) { return key(a) < key(b); });
  candidates.resize(n);
}

std::string describeShedding(const ShedRound& round, const std::string& why) {
  std::string line = "http: accept: " + why + "; closed ";
  if (round.idle > 0) {
    line += std::to_string(round.idle) + " idle connection" + (round.idle == 1 ? "" : "s") +
            " (longest idle first)";
  }
  if (round.heads > 0) {
    line += std::string(round.idle > 0 ? " and " : "") + std::to_string(round.heads) +
            " with an incomplete request head (least progress first)";
  }
  return line + " to serve new connections";
}

Shedder::Shedder(fiber::Reactors& reactors) : reactors_(reactors), lists_(reactors.size()) {}

namespace {

// Counts the reactors that have answered, for the accepting thread to wait on.
class Latch {
 public:
  explicit Latch(std::size_t count) : left_(count) {}
  void done() {
    // Notifying under the mutex keeps the waiter from returning and destroying the latch while
    // notify_all still uses cv_.
    std::lock_guard<std::mutex> lock(mutex_);
    if (--left_ == 0) {
      cv_.notify_all();
    }
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return left_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t left_;
};

// Whether bytes the connection has not read yet wait in its socket: it is
// about to go on (a new connection whose request is there, a head that grew),
// so it is not judged by what it had shown before.
bool hasUnreadBytes(Sheddable& connection) {
  // A failed ioctl counts as no unread bytes, so the connection stays a candidate.
  int unread = 0;
  return ::ioctl(connection.socketFd(), FIONREAD, &unread) == 0 && unread > 0;
}

}  // namespace

ShedRound Shedder::shed() {
  const std::size_t count = reactors_.size();
  // Each reactor lists its waiting connections on its own thread.
  std::vector<std::vector<SheddingCandidate>> found(count);
  {
    // The tasks hold references to found and listed, so this thread must wait before either goes
    // out of scope.
    Latch listed(count);
    for (std::size_t r = 0; r < count; ++r) {
      boost::asio::post(reactors_.at(r).context(), [this, r, &found, &listed] {
        lists_[r].forEach([&](Sheddable& c) {
          if (c.waiting == Waiting::kBusy || hasUnreadBytes(c)) {
            return;
          }
          found[r].push_back(SheddingCandidate{
              c.waiting, c.waiting == Waiting::kIdle ? c.idleSince : c.progress, r, &c, c.changes});
        });
        listed.done();
      });
    }
    listed.wait();
  }
  std::vector<SheddingCandidate> all;
  for (auto& list : found) {
    all.insert(all.end(), list.begin(), list.end());
  }
  chooseToShed(all, kPerRound);

  // Each reactor closes its chosen ones that have not moved on meanwhile.
  std::vector<std::vector<SheddingCandidate>> chosen(count);
  for (const SheddingCandidate& c : all) {
    chosen[c.reactor].push_back(c);
  }
  std::vector<ShedRound> closed(count);
  Latch shut(count);
  for (std::size_t r = 0; r < count; ++r) {
    boost::asio::post(reactors_.at(r).context(), [this, r, &chosen, &closed, &shut] {
      for (const SheddingCandidate& c : chosen[r]) {
        // The connection may have been destroyed since the first pass, so its pointer is only
        // compared with listed addresses until a match proves it live.
        bool stillThere = false;
        lists_[r].forEach([&](Sheddable& live) {
          stillThere = stillThere || (&live == c.connection && live.changes == c.changes);
        });
        if (stillThere) {
          // Called after the walk has ended, so the list is not being traversed if shed() alters
          // it.
          c.connection->shed();
          // Each reactor writes only its own element of closed, which is read after the latch
          // opens.
          ++(c.waiting == Waiting::kIdle ? closed[r].idle : closed[r].heads);
        }
      }
      shut.done();
    });
  }
  shut.wait();
  ShedRound round;
  for (const ShedRound& r : closed) {
    round.idle += r.idle;
    round.heads += r.heads;
  }
  return round;
}

}  // namespace http
