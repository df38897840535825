#include "fiber/fiber.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/context/fiber.hpp>  // forced_unwind, in either implementation
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "output.h"

#if defined(__SANITIZE_ADDRESS__)
#define QM_LEAK_ROOTS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QM_LEAK_ROOTS 1
#endif
#endif
#if defined(QM_LEAK_ROOTS)
#include <sanitizer/lsan_interface.h>
#endif

namespace fiber {
namespace {

// LeakSanitizer scans thread stacks, not fiber stacks: a stack in use is
// one of its root regions, so that what a suspended fiber points to is not
// taken for a leak.
void leakRoot(char* low, std::size_t size, bool on) {
#if defined(QM_LEAK_ROOTS)
  if (on) {
    __lsan_register_root_region(low, size);
  } else {
    __lsan_unregister_root_region(low, size);
  }
#else
  static_cast<void>(low);
  static_cast<void>(size);
  static_cast<void>(on);
#endif
}

thread_local Reactor* runningReactor = nullptr;

std::size_t roundUp(std::size_t n, std::size_t page) { return (n + page - 1) / page * page; }

constexpr unsigned char kPaint = 0xA5;
std::atomic<bool> painting{false};
std::atomic<std::size_t> deepest{0};

// Bytes from the top of a painted usable region down to the lowest one
// that no longer holds the pattern.
std::size_t usedDepth(const char* low, std::size_t usable) {
  std::size_t i = 0;
  while (i < usable && static_cast<unsigned char>(low[i]) == kPaint) {
    ++i;
  }
  return usable - i;
}

// An idle mark watches this much of the stack below its frame: the wait that
// follows it (asio's initiation and the switch away from the fiber) must fit
// in it, or the mark's stack is not trimmed while it waits. A connection's
// wait for its next request uses none of it; fiber::wait about 1.8 KiB.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kWatchedBytes = 8192;  // instrumented frames are larger
#else
constexpr std::size_t kWatchedBytes = 2048;
#endif
// Left unwatched just below the frame of the function that paints: its own
// frame and the few bytes a call takes.
constexpr std::size_t kWatchGap = 256;
// Kept below the lowest word the wait changed, in case the word under it
// happened to hold the pattern already.
constexpr std::size_t kWatchMargin = 128;
constexpr std::uint64_t kPaintWord = 0x0101010101010101ULL * kPaint;

// Fills the watched range below the caller with the pattern, a word at a
// time (it runs at every request); writes below the stack pointer, where
// nothing lives once the caller returns, so the sanitizers are kept out of
// it. Its range is [*low, *high), within the stack that starts at stackLow.
__attribute__((noinline, no_sanitize("address", "thread"))) void watchBelow(const char* stackLow,
                                                                            char** low,
                                                                            char** high) {
  char* frame = static_cast<char*>(__builtin_frame_address(0));
  *low = *high = nullptr;
  if (stackLow == nullptr || frame < stackLow + kWatchGap + kWatchedBytes + 8) {
    return;
  }
  char* end = frame - kWatchGap;
  end -= reinterpret_cast<std::uintptr_t>(end) % 8;
  char* begin = end - kWatchedBytes;
  for (char* at = begin; at != end; at += 8) {
    *reinterpret_cast<volatile std::uint64_t*>(at) = kPaintWord;
  }
  *low = begin;
  *high = end;
}

// The lowest word of [low, high) that no longer holds the pattern, high when
// none, null when the lowest itself changed (what changed it may lie below).
__attribute__((no_sanitize("address", "thread"))) const char* lowestChanged(const char* low,
                                                                            const char* high) {
  auto word = [](const char* at) { return *reinterpret_cast<const volatile std::uint64_t*>(at); };
  if (word(low) != kPaintWord) {
    return nullptr;
  }
  const char* at = low;
  while (at != high && word(at) == kPaintWord) {
    at += 8;
  }
  return at;
}

// The fiber, if any, whose stack holds the caller's frame. The frame address
// is taken rather than a local's, which AddressSanitizer may move to a heap
// "fake stack".
FiberRecord* currentFiber(const void* frame) {
  Reactor* reactor = runningReactor;
  return reactor == nullptr ? nullptr : reactor->stacks().find(frame);
}

std::error_code pollWait(int fd, Direction direction) {
  if (fd < 0) {  // poll(2) would skip it and wait for ever
    return std::make_error_code(std::errc::bad_file_descriptor);
  }
  pollfd p{fd, static_cast<short>(direction == Direction::kRead ? POLLIN : POLLOUT), 0};
  for (;;) {
    int n = ::poll(&p, 1, -1);
    if (n > 0) {
      if ((p.revents & POLLNVAL) != 0) {
        return std::make_error_code(std::errc::bad_file_descriptor);
      }
      return {};
    }
    if (n < 0 && errno != EINTR) {
      return std::error_code(errno, std::generic_category());
    }
  }
}

}  // namespace

StackPool::StackPool(std::size_t usable)
    : page_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))), usable_(roundUp(usable, page_)) {}

StackPool::~StackPool() {
  // A stack still in use here belongs to a fiber that was never unwound;
  // its memory is left alone rather than pulled from under it.
  for (char* base : free_) {
    ::munmap(base, usable_ + page_);
  }
}

boost::context::stack_context StackPool::allocate() {
  char* base = nullptr;
  if (!free_.empty()) {
    base = free_.back();
    free_.pop_back();
  } else {
    void* mapped = ::mmap(nullptr, usable_ + page_, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mapped == MAP_FAILED) {
      throw std::bad_alloc();
    }
    base = static_cast<char*>(mapped);
    if (::mprotect(base, page_, PROT_NONE) != 0) {
      ::munmap(base, usable_ + page_);
      throw std::bad_alloc();
    }
  }
  char* top = base + page_ + usable_;
  if (painting.load(std::memory_order_relaxed)) {
    std::memset(base + page_, kPaint, usable_);
  }
  inUse_.emplace(top, InUse{base, nullptr, painting.load(std::memory_order_relaxed)});
  leakRoot(base + page_, usable_, true);
  boost::context::stack_context stack;
  stack.sp = top;
  stack.size = usable_ + page_;
  return stack;
}

void StackPool::deallocate(boost::context::stack_context& stack) noexcept {
  char* top = static_cast<char*>(stack.sp);
  auto it = inUse_.find(top);
  assert(it != inUse_.end());
  if (it == inUse_.end()) {
    return;
  }
  char* base = it->second.base;
  if (it->second.painted) {
    std::size_t used = usedDepth(base + page_, usable_);
    std::size_t seen = deepest.load(std::memory_order_relaxed);
    while (used > seen && !deepest.compare_exchange_weak(seen, used, std::memory_order_relaxed)) {
    }
  }
  inUse_.erase(it);
  leakRoot(base + page_, usable_, false);
  if (free_.size() < kMaxFree) {
    if (usable_ > kKeptTop) {
      ::madvise(base + page_, usable_ - kKeptTop, MADV_DONTNEED);
    }
    free_.push_back(base);
  } else {
    ::munmap(base, usable_ + page_);
  }
}

void StackPool::setPainting(bool on) { painting.store(on, std::memory_order_relaxed); }

std::size_t StackPool::deepestUse() { return deepest.load(std::memory_order_relaxed); }

void StackPool::resetDeepestUse() { deepest.store(0, std::memory_order_relaxed); }

StackPool::InUse* StackPool::holding(const void* address) {
  char* at = static_cast<char*>(const_cast<void*>(address));
  auto it = inUse_.upper_bound(at);  // the lowest top above address
  if (it == inUse_.end() || at < it->second.base) {
    return nullptr;
  }
  return &it->second;
}

void StackPool::trimBelow(const void* address) noexcept {
  InUse* stack = holding(address);
  if (stack == nullptr) {
    return;
  }
  // The page that holds address stays; the calls made from there on
  // touch again what they need.
  char* low = stack->base + page_;
  // The page boundary at or below address, found within the stack's own
  // range so no pointer is made from an integer.
  const char* here = static_cast<const char*>(address);
  if (here <= low) {
    return;
  }
  char* end = low + static_cast<std::size_t>(here - low) / page_ * page_;
  if (end > low) {
    ::madvise(low, static_cast<std::size_t>(end - low), MADV_DONTNEED);
  }
}

const char* StackPool::usableLow(const void* address) {
  InUse* stack = holding(address);
  return stack == nullptr ? nullptr : stack->base + page_;
}

FiberRecord* StackPool::find(const void* address) {
  InUse* stack = holding(address);
  return stack == nullptr ? nullptr : stack->fiber;
}

FiberRecord** StackPool::attach(const void* address, FiberRecord* record) {
  InUse* stack = holding(address);
  if (stack == nullptr) {
    return nullptr;
  }
  stack->fiber = record;
  return &stack->fiber;
}

namespace detail {

Registration::Registration(Reactor& reactor, const Yield& yield)
    : record_{&yield, std::this_thread::get_id()},
      slot_(reactor.stacks().attach(__builtin_frame_address(0), &record_)) {
  // Every fiber spawned by a Reactor runs on a stack of its pool.
  assert(slot_ != nullptr);
}

Registration::~Registration() {
  // A reactor destroyed after its thread ended unwinds its fibers on the
  // destroying thread; that is the one move allowed.
  assert(std::uncaught_exceptions() > 0 || record_.thread == std::this_thread::get_id());
  if (slot_ != nullptr) {
    *slot_ = nullptr;
  }
}

void reportEscaped(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::context::detail::forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    printLine(std::string("a connection's fiber ended by an exception: ") + e.what());
  } catch (...) {
    printLine("a connection's fiber ended by an exception of unknown type");
  }
}

}  // namespace detail

Reactor::Reactor(std::size_t stackSize) : stacks_(stackSize), context_(1), idleTimer_(context_) {
  // Asio opens the descriptors of its reactor with the first object that
  // waits on one; that is done here, so that a reactor made while
  // descriptors are plenty does not fail later when they have run out.
  boost::asio::posix::stream_descriptor first(context_);
}

Reactor::~Reactor() = default;

void Reactor::run() {
  Reactor* outer = runningReactor;
  runningReactor = this;
  // While a fiber runs, the sanitizers take its stack for the thread's, and
  // LeakSanitizer would not scan the thread's own, where the reactor keeps
  // its queue of ready handlers: that stack is a root region too.
  char* ownLow = nullptr;
  std::size_t ownSize = 0;
#if defined(QM_LEAK_ROOTS)
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
    void* low = nullptr;
    if (::pthread_attr_getstack(&attr, &low, &ownSize) == 0) {
      ownLow = static_cast<char*>(low);
      leakRoot(ownLow, ownSize, true);
    }
    ::pthread_attr_destroy(&attr);
  }
#endif
  auto work = boost::asio::make_work_guard(context_);
  context_.run();
  if (ownLow != nullptr) {
    leakRoot(ownLow, ownSize, false);
  }
  runningReactor = outer;
}

void Reactor::stop() { context_.stop(); }

void Reactor::addIdle(IdleMark& mark) {
  mark.older_ = idleNewest_;
  mark.newer_ = nullptr;
  (idleNewest_ != nullptr ? idleNewest_->newer_ : idleOldest_) = &mark;
  idleNewest_ = &mark;
  mark.listed_ = true;
  try {
    armIdleTimer();
  } catch (...) {
    // The mark is not made, so its destructor will not unlist it.
    removeIdle(mark);
    throw;
  }
}

void Reactor::removeIdle(IdleMark& mark) noexcept {
  if (!mark.listed_) {
    return;
  }
  (mark.older_ != nullptr ? mark.older_->newer_ : idleOldest_) = mark.newer_;
  (mark.newer_ != nullptr ? mark.newer_->older_ : idleNewest_) = mark.older_;
  mark.older_ = mark.newer_ = nullptr;
  mark.listed_ = false;
}

void Reactor::trimIdleUpTo(std::chrono::steady_clock::time_point cutoff) noexcept {
  // Runs between fibers, never in one: every listed mark's fiber is
  // suspended in its wait.
  while (idleOldest_ != nullptr && idleOldest_->since_ <= cutoff) {
    IdleMark* mark = idleOldest_;
    removeIdle(*mark);
    mark->trimWhileSuspended();
  }
}

void Reactor::armIdleTimer() {
  if (idleTimerArmed_ || idleOldest_ == nullptr) {
    return;
  }
  idleTimer_.expires_at(idleOldest_->since_ + kIdleTrimAfter);
  idleTimer_.async_wait([this](const boost::system::error_code& ec) {
    idleTimerArmed_ = false;
    if (ec) {
      return;
    }
    trimIdleUpTo(std::chrono::steady_clock::now() - kIdleTrimAfter);
    armIdleTimer();
  });
  idleTimerArmed_ = true;
}

Reactors::Reactors(std::size_t count, std::size_t stackSize) {
  if (count == 0) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    count = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0
                ? static_cast<std::size_t>(CPU_COUNT(&cpus))
                : std::thread::hardware_concurrency();
    count = std::max<std::size_t>(1, count);
  }
  reactors_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    reactors_.push_back(std::make_unique<Reactor>(stackSize));
  }
}

Reactors::~Reactors() {
  stop();
  join();
}

Reactor& Reactors::leastLoaded() {
  Reactor* best = reactors_.front().get();
  std::size_t bestLoad = best->liveFibers();
  for (auto& reactor : reactors_) {
    std::size_t load = reactor->liveFibers();
    if (load < bestLoad) {
      best = reactor.get();
      bestLoad = load;
    }
  }
  return *best;
}

void Reactors::start(const std::function<void()>& atStart, const std::function<void()>& atExit) {
  if (!threads_.empty()) {
    return;
  }
  for (auto& reactor : reactors_) {
    threads_.emplace_back([r = reactor.get(), atStart, atExit] {
      if (atStart) {
        atStart();
      }
      r->run();
      if (atExit) {
        atExit();
      }
    });
  }
}

void Reactors::stop() {
  for (auto& reactor : reactors_) {
    reactor->stop();
  }
}

void Reactors::join() {
  for (auto& thread : threads_) {
    thread.join();
  }
  threads_.clear();
}

bool inFiber() { return currentFiber(__builtin_frame_address(0)) != nullptr; }

IdleMark::IdleMark() {
  FiberRecord* fiber = currentFiber(__builtin_frame_address(0));
  if (fiber == nullptr) {
    return;
  }
  trimming_ = true;
  reactor_ = runningReactor;
  // This constructor's own frame lies below its caller's, and is done with
  // once it returns.
  const void* frame = __builtin_frame_address(0);
  if (reactor_->liveFibers() > kTrimAboveFibers) {
    reactor_->stacks().trimBelow(frame);
    return;
  }
  since_ = std::chrono::steady_clock::now();
  reactor_->addIdle(*this);
  // Last, so that what the calls above left below this frame is overwritten.
  watchBelow(reactor_->stacks().usableLow(frame), &watchLow_, &watchHigh_);
}

IdleMark::~IdleMark() {
  if (reactor_ != nullptr) {
    reactor_->removeIdle(*this);
  }
}

void IdleMark::trimWhileSuspended() noexcept {
  if (watchLow_ == nullptr) {
    return;
  }
  const char* lowest = lowestChanged(watchLow_, watchHigh_);
  if (lowest == nullptr) {
    return;  // the wait went deeper than was watched
  }
  lowest = lowest - watchLow_ > static_cast<std::ptrdiff_t>(kWatchMargin) ? lowest - kWatchMargin
                                                                          : watchLow_;
  reactor_->stacks().trimBelow(lowest);
}

std::error_code wait(int fd, Direction direction) {
  FiberRecord* fiber = currentFiber(__builtin_frame_address(0));
  // Suspending while an exception is being handled or unwound would leave
  // its state to whichever fiber runs next on this thread.
  if (fiber == nullptr || std::uncaught_exceptions() != 0 || std::current_exception()) {
    return pollWait(fd, direction);
  }
  Reactor& reactor = *runningReactor;
  boost::asio::posix::stream_descriptor descriptor(reactor.context());
  boost::system::error_code ec;
  descriptor.assign(fd, ec);
  if (ec) {
    return std::error_code(ec.value(), std::generic_category());
  }
  // The descriptor belongs to the caller: it is released, not closed, on
  // every way out, the fiber's unwinding included.
  struct Release {
    boost::asio::posix::stream_descriptor& d;
    ~Release() { d.release(); }
  } release{descriptor};
  descriptor.async_wait(direction == Direction::kRead
                            ? boost::asio::posix::stream_descriptor::wait_read
                            : boost::asio::posix::stream_descriptor::wait_write,
                        (*fiber->yield)[ec]);
  assert(fiber->thread == std::this_thread::get_id());
  // Readiness, an error or a hang-up all end the wait; the caller's own
  // read or write reports what happened.
  if (ec && ec != boost::asio::error::operation_aborted) {
    return std::error_code(ec.value(), std::generic_category());
  }
  return {};
}

}  // namespace fiber
