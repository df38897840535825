#pragma once

// Fibers on a set of reactors: one io_context per core, each run by exactly
// one thread, and stackful coroutines (boost::asio::spawn on Boost.Context)
// that never leave the reactor they were spawned on.
//
// How the server uses this. http::Server::listen builds one Reactors (one
// per core) and start()s it before the listener opens. The acceptor takes each new connection and
// hands it to reactors.leastLoaded().spawn(fn), moving the socket into fn; fn runs as a fiber on
// that reactor's thread and gets a yield_context for asio's own calls on objects bound to
// reactor.context() (async_read_some(buf, yield[ec]), async_wait, async_write). A socket the fiber
// serves should be opened on, or moved to, the reactor's context(). Code that waits on a descriptor
// asio does not own (the database client's socket) calls fiber::waitReadable/waitWritable, which
// suspend only the calling fiber and fall back to poll(2) elsewhere, so the same code runs on plain
// threads too. An exception escaping a fiber is printed as one line and the reactor goes on. Its
// one timer gives long-idle fibers' stack pages back (IdleMark); nothing in the service times out.
//
// How the current fiber is found: from the stack it runs on. Every fiber
// spawned here runs on a stack of its reactor's StackPool, which knows the
// fiber that owns each stack it handed out; wait() looks up the stack holding
// its own frame on the calling thread's reactor. So nothing has to be kept
// right across suspensions (a fiber may also suspend through asio directly),
// and a call from main, a plain thread, or a coroutine not spawned here finds
// no fiber and polls instead.
//
// A fiber never moves between threads: asio resumes it through its own
// io_context only. Debug builds assert it after each wait here and when the
// fiber ends.
//
// Rules for fiber code: never suspend inside a catch block (Boost 1.81 keeps
// one exception state per thread, not per fiber: wait() polls instead when it
// sees one), and never swallow boost::context::detail::forced_unwind, which
// unwinds a fiber whose reactor is destroyed while it is suspended.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/stack_context.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace fiber {

using Yield = boost::asio::yield_context;

// The usable stack of each fiber. Measured on the release build by
// tests/fiber/stack_depth_test.cpp (painted stacks): serving a stylesheet
// touches 12 KiB, the landing page, the form, a multipart submission and a
// board of 500 rows 22-24 KiB, and a template nested as deep as templates
// may be (32 blocks) 41 KiB, the deepest path there is. 128 KiB leaves three
// times that; only the pages a fiber touches become resident, so the room
// costs address space only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Instrumented frames are several times larger.
inline constexpr std::size_t kDefaultStackSize = std::size_t{512} * 1024;
#else
inline constexpr std::size_t kDefaultStackSize = std::size_t{128} * 1024;
#endif

// Fibers live on one reactor above which idle fibers give back the stack
// pages their deeper calls left resident at once, when they go idle (a
// request served touches 12-41 KiB; an idle connection needs one page).
inline constexpr std::size_t kTrimAboveFibers = 1024;

// Below that count an idle fiber gives those pages back once it has waited
// this long. A keep-alive client between the requests of a burst comes back
// sooner and finds its pages still there (faulting them in again would cost
// every request); one that stays idle keeps a page, at any count.
inline constexpr std::chrono::milliseconds kIdleTrimAfter{1000};

// What a fiber's stack records about the fiber running on it.
struct FiberRecord {
  const Yield* yield = nullptr;
  std::thread::id thread;  // the thread it started on, and must stay on
};

// A reactor's own stacks: each an mmap'd region whose lowest page is a guard
// page (PROT_NONE), so running off the end faults instead of writing into a
// neighbour. Freed stacks go on a free list, newest reused first, up to
// kMaxFree; beyond that they are unmapped. Used from its reactor's thread
// only (or after that thread has ended).
class StackPool {
 public:
  static constexpr std::size_t kMaxFree = 64;
  // What a freed stack keeps resident at its top for its next fiber; the
  // pages below are given back, so a deep request once does not cost a
  // parked stack its full depth for ever.
  static constexpr std::size_t kKeptTop = std::size_t{16} * 1024;

  // usable is rounded up to whole pages; one guard page is added below it.
  explicit StackPool(std::size_t usable = kDefaultStackSize);
  ~StackPool();
  StackPool(const StackPool&) = delete;
  StackPool& operator=(const StackPool&) = delete;

  // Throws std::bad_alloc when no memory can be mapped.
  boost::context::stack_context allocate();
  void deallocate(boost::context::stack_context& stack) noexcept;

  std::size_t usableSize() const { return usable_; }
  std::size_t pageSize() const { return page_; }
  std::size_t freeCount() const { return free_.size(); }
  std::size_t inUseCount() const { return inUse_.size(); }

  // Measuring how deep fibers go: while painting is on, every stack handed
  // out is first filled with a pattern, and each one given back is searched
  // for the lowest byte that changed. Painting makes every page of a stack
  // resident: for tests and measurement only.
  static void setPainting(bool on);
  // The most bytes of a stack any fiber used, of those freed while painting.
  static std::size_t deepestUse();
  static void resetDeepestUse();

  // Gives back the pages of the stack in use that holds address which lie
  // wholly below address, less one page: a fiber about to wait long can
  // shed what a deep call left resident. Nothing when no stack holds it.
  void trimBelow(const void* address) noexcept;

  // The lowest usable byte of the stack in use that holds address, or null.
  const char* usableLow(const void* address);
  // The record of the stack in use that holds address, or null.
  FiberRecord* find(const void* address);
  // Names record as the fiber on the stack in use that holds address; the
  // returned slot is cleared by the caller before the stack is freed. Null
  // when no stack of this pool holds address.
  FiberRecord** attach(const void* address, FiberRecord* record);

 private:
  struct InUse {
    char* base;  // the guard page
    FiberRecord* fiber = nullptr;
    bool painted = false;
  };
  std::size_t page_;
  std::size_t usable_;
  std::vector<char*> free_;       // bases; back is newest
  std::map<char*, InUse> inUse_;  // keyed by the top of the stack

  InUse* holding(const void* address);
};

// Boost.Context's stack allocator concept over a StackPool.
class StackAllocator {
 public:
  explicit StackAllocator(StackPool& pool) : pool_(&pool) {}
  boost::context::stack_context allocate() { return pool_->allocate(); }
  void deallocate(boost::context::stack_context& stack) noexcept { pool_->deallocate(stack); }

 private:
  StackPool* pool_;
};

class Reactor;
class IdleMark;

namespace detail {
// Ties a fiber's record to its stack for as long as its function runs.
class Registration {
 public:
  Registration(Reactor& reactor, const Yield& yield);
  ~Registration();
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  FiberRecord record_;
  FiberRecord** slot_;
};

// Prints an exception that ended a fiber as one line.
void reportEscaped(const std::exception_ptr& error);
}  // namespace detail

// One io_context with concurrency hint 1, run by one thread, and the fibers
// on it.
class Reactor {
 public:
  explicit Reactor(std::size_t stackSize = kDefaultStackSize);
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;
  ~Reactor();

  boost::asio::io_context& context() { return context_; }
  // Fibers spawned here and not yet finished (those still waiting to start
  // included).
  std::size_t liveFibers() const { return live_.load(std::memory_order_relaxed); }
  StackPool& stacks() { return stacks_; }

  // Runs fn(Yield) as a new fiber on this reactor. Safe from any thread: the
  // fiber and its stack are made on the reactor's own thread.
  template <class Fn>
  void spawn(Fn fn) {
    live_.fetch_add(1, std::memory_order_relaxed);
    boost::asio::post(context_, [this, fn = std::move(fn)]() mutable { launch(std::move(fn)); });
  }

  // Runs the io_context on the calling thread until stop(); used by Reactors
  // for its threads, and by tests that drive a reactor themselves.
  void run();
  void stop();

 private:
  // Called with the exception that escaped the fiber, if any.
  struct Finished {
    Reactor* reactor;
    void operator()(const std::exception_ptr& error) const {
      reactor->live_.fetch_sub(1, std::memory_order_relaxed);
      if (error) {
        detail::reportEscaped(error);
      }
    }
  };

  friend class IdleMark;

  // The idle marks of this reactor's fibers whose stacks have not been
  // trimmed yet, oldest first.
  void addIdle(IdleMark& mark);
  void removeIdle(IdleMark& mark) noexcept;
  // Trims the stacks of the idle marks made at or before cutoff.
  void trimIdleUpTo(std::chrono::steady_clock::time_point cutoff) noexcept;
  void armIdleTimer();

  template <class Fn>
  void launch(Fn fn) {
    if (liveFibers() == kTrimAboveFibers + 1) {
      trimIdleUpTo(std::chrono::steady_clock::time_point::max());
    }
    boost::asio::spawn(
        context_, std::allocator_arg, StackAllocator(stacks_),
        [fn = std::move(fn), this](Yield yield) mutable {
          detail::Registration registration(*this, yield);
          fn(yield);
        },
        Finished{this});
  }

  // Declared before the io_context: fibers still suspended when it is
  // destroyed unwind and give their stacks back here.
  StackPool stacks_;
  std::atomic<std::size_t> live_{0};
  IdleMark* idleOldest_ = nullptr;
  IdleMark* idleNewest_ = nullptr;
  boost::asio::io_context context_;
  // Declared after the io_context, so it is cancelled before the context
  // goes; armed while idle marks wait to be trimmed.
  boost::asio::steady_timer idleTimer_;
  bool idleTimerArmed_ = false;
};

// A reactor per thread, started and stopped together.
class Reactors {
 public:
  // count 0 means one per core the process may run on (its CPU affinity).
  explicit Reactors(std::size_t count = 0, std::size_t stackSize = kDefaultStackSize);
  ~Reactors();  // stops and joins
  Reactors(const Reactors&) = delete;
  Reactors& operator=(const Reactors&) = delete;

  std::size_t size() const { return reactors_.size(); }
  Reactor& at(std::size_t index) { return *reactors_.at(index); }
  // The reactor with the fewest live fibers, the first of those on a tie.
  Reactor& leastLoaded();

  // One thread per reactor, each running until stop(). atStart runs on each
  // thread before its reactor does, atExit after it has stopped.
  void start(const std::function<void()>& atStart = {}, const std::function<void()>& atExit = {});
  void stop();
  void join();

 private:
  std::vector<std::unique_ptr<Reactor>> reactors_;
  std::vector<std::thread> threads_;
};

enum class Direction { kRead, kWrite };

// Waits until fd is ready for the direction (or has an error or hang-up,
// which the caller's next read or write reports). Inside a fiber of this
// module only that fiber is suspended and fd is registered with its reactor
// for the wait alone, never closed; anywhere else the thread blocks in
// poll(2). An error means fd itself is unusable (not open, not pollable),
// or that another fiber of the same reactor is waiting on it already: one
// waiter per descriptor and reactor at a time.
std::error_code wait(int fd, Direction direction);
inline std::error_code waitReadable(int fd) { return wait(fd, Direction::kRead); }
inline std::error_code waitWritable(int fd) { return wait(fd, Direction::kWrite); }

// Whether the caller runs in a fiber spawned by a Reactor.
bool inFiber();

// Marks the calling fiber idle for its lifetime: it is about to wait for a
// peer, perhaps for long, and nothing of its stack below the caller's frame
// is in use but the wait's own few frames. The stack pages below are given
// back: at once while the reactor has more than kTrimAboveFibers fibers,
// otherwise once the mark has lasted kIdleTrimAfter. Outside a fiber it does
// nothing. Made and destroyed on the fiber, never moved.
class IdleMark {
 public:
  // Throws only what arming the reactor's timer may (std::bad_alloc).
  IdleMark();
  ~IdleMark();
  IdleMark(const IdleMark&) = delete;
  IdleMark& operator=(const IdleMark&) = delete;
  // Whether the fiber gives memory back while idle (always, in a fiber), so
  // the caller drops what it holds for the next request too.
  bool trimming() const { return trimming_; }

 private:
  friend class Reactor;
  // Gives back the pages below what the fiber's wait has touched since the
  // mark was made; the reactor calls it while the fiber is suspended.
  void trimWhileSuspended() noexcept;

  bool trimming_ = false;
  Reactor* reactor_ = nullptr;
  // The stack below the mark's frame, filled with a pattern when the mark
  // was made: the lowest word that no longer holds it bounds what the
  // suspended wait uses.
  char* watchLow_ = nullptr;
  char* watchHigh_ = nullptr;
  std::chrono::steady_clock::time_point since_;
  IdleMark* older_ = nullptr;
  IdleMark* newer_ = nullptr;
  bool listed_ = false;
};

}  // namespace fiber
