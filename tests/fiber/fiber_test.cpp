#include "fiber/fiber.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace {

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    ::close(read);
    ::close(write);
  }
};

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Whether the kernel can read one byte at address: a PROT_NONE page cannot
// be read, and the raw system call says so with EFAULT instead of a signal
// (the interceptors of the sanitizers are not involved).
bool kernelCanRead(const char* address) {
  Pipe p;
  long n = ::syscall(SYS_write, p.write, address, 1);
  return n == 1;
}

TEST(StackPool, EveryStackHasAnUnreadableGuardPageBelowItsUsableRange) {
  fiber::StackPool pool(64 * 1024);
  boost::context::stack_context a = pool.allocate();
  boost::context::stack_context b = pool.allocate();
  for (auto* stack : {&a, &b}) {
    char* top = static_cast<char*>(stack->sp);
    char* bottom = top - stack->size;
    std::size_t page = pool.pageSize();
    ASSERT_EQ(stack->size, pool.usableSize() + page);
    EXPECT_FALSE(kernelCanRead(bottom));
    EXPECT_FALSE(kernelCanRead(bottom + page - 1));
    EXPECT_TRUE(kernelCanRead(bottom + page));
    EXPECT_TRUE(kernelCanRead(top - 1));
  }
  pool.deallocate(a);
  pool.deallocate(b);
}

TEST(StackPool, FreedStacksAreReusedNewestFirstAndOnlyAFewAreKept) {
  fiber::StackPool pool(16 * 1024);
  boost::context::stack_context first = pool.allocate();
  boost::context::stack_context second = pool.allocate();
  void* firstTop = first.sp;
  void* secondTop = second.sp;
  pool.deallocate(first);
  pool.deallocate(second);
  EXPECT_EQ(pool.freeCount(), 2u);
  EXPECT_EQ(pool.allocate().sp, secondTop);
  EXPECT_EQ(pool.allocate().sp, firstTop);
  EXPECT_EQ(pool.inUseCount(), 2u);

  std::vector<boost::context::stack_context> many;
  for (std::size_t i = 0; i < fiber::StackPool::kMaxFree + 10; ++i) {
    many.push_back(pool.allocate());
  }
  for (auto& stack : many) {
    pool.deallocate(stack);
  }
  EXPECT_EQ(pool.freeCount(), fiber::StackPool::kMaxFree);
}

// Touching the lowest byte of a frame larger than the whole stack: with
// stack-clash protection the frame is probed page by page from the top and
// the probe hits the guard page, so the process dies of SIGSEGV rather than
// writing past the stack into whatever lies below.
[[maybe_unused]] __attribute__((noinline)) void overflow(std::size_t size) {
  char* frame = static_cast<char*>(__builtin_alloca(size));
  frame[0] = 1;
  asm volatile("" : : "r"(frame) : "memory");
}

TEST(StackPool, RunningOffAFibersStackFaultsOnTheGuardPage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers report the fault themselves";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        fiber::Reactor reactor(64 * 1024);
        reactor.spawn([](fiber::Yield) { overflow(256 * 1024); });
        reactor.spawn([&reactor](fiber::Yield) { reactor.stop(); });
        reactor.run();
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
#endif
}

// Touches depth bytes of stack below the caller and returns the lowest
// address touched.
__attribute__((noinline)) std::uintptr_t goDeep(std::size_t depth) {
  char* volatile block = static_cast<char*>(__builtin_alloca(depth));
  for (std::size_t i = 0; i < depth; i += 512) block[i] = 1;
  return reinterpret_cast<std::uintptr_t>(block);
}

// Polls until pred holds or timeoutMs passes; returns whether it held.
template <class Pred>
bool eventually(Pred pred, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool resident(std::uintptr_t address) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  unsigned char in = 0;
  if (::mincore(reinterpret_cast<void*>(address / page * page), 1, &in) != 0) return true;
  return (in & 1) != 0;
}

// One fiber alone on its reactor, far below the count at which idle fibers
// shed their pages at once: after a deep call it waits, idle, and the pages
// that call left are given back while it waits; woken, it goes on with its
// own frames intact.
TEST(IdleMark, AFewIdleFibersGiveBackWhatADeepCallLeftAndResumeIntact) {
  fiber::Reactors reactors(1);
  reactors.start();
  Pipe p;
  std::atomic<std::uintptr_t> deepest{0};
  std::atomic<bool> done{false};
  std::atomic<bool> intact{false};
  reactors.at(0).spawn([&](fiber::Yield) {
    const std::string kept(200, 'k');  // lives across the wait, in a frame above it
    deepest = goDeep(48 * 1024);
    {
      fiber::IdleMark idle;
      EXPECT_TRUE(idle.trimming());
      EXPECT_FALSE(fiber::waitReadable(p.read));
    }
    char c = 0;
    intact = ::read(p.read, &c, 1) == 1 && c == 'w' && kept == std::string(200, 'k') &&
             goDeep(48 * 1024) != 0;
    done = true;
  });
  ASSERT_TRUE(eventually([&] { return deepest != 0; }, 10000));
  EXPECT_TRUE(eventually([&] { return !resident(deepest); }, 20000))
      << "the deep call's pages stayed resident while the fiber waited";
  ASSERT_EQ(::write(p.write, "w", 1), 1);
  ASSERT_TRUE(eventually([&] { return done.load(); }, 10000));
  EXPECT_TRUE(intact);
  reactors.stop();
  reactors.join();
}

TEST(Reactor, AnExceptionEscapingAFiberIsOneLineAndTheReactorGoesOn) {
  fiber::Reactor reactor;
  bool after = false;
  testing_support::CaptureStdout capture;
  reactor.spawn([](fiber::Yield) { throw std::runtime_error("the handler broke"); });
  reactor.spawn([&](fiber::Yield) {
    after = true;
    reactor.stop();
  });
  reactor.run();
  std::string out = capture.stop();
  EXPECT_EQ(out, "a connection's fiber ended by an exception: the handler broke\n");
  EXPECT_TRUE(after);
  EXPECT_EQ(reactor.liveFibers(), 0u);
  EXPECT_EQ(reactor.stacks().inUseCount(), 0u);
  EXPECT_EQ(reactor.stacks().freeCount(), 1u) << "the second fiber reused the first one's stack";
}

// One fiber waits on a pipe that only a second fiber on the same reactor
// thread fills: the wait must suspend the fiber, not the thread.
TEST(FiberWait, SuspendsOnlyTheFiberAndLeavesTheDescriptorOpen) {
  fiber::Reactor reactor;
  Pipe p;
  std::vector<std::string> steps;
  reactor.spawn([&](fiber::Yield) {
    steps.push_back(fiber::inFiber() ? "waiting in a fiber" : "waiting outside");
    std::error_code ec = fiber::waitReadable(p.read);
    steps.push_back(ec ? "wait failed" : "readable");
    char c = 0;
    steps.push_back(::read(p.read, &c, 1) == 1 && c == 'x' ? "read x" : "read failed");
    reactor.stop();
  });
  reactor.spawn([&](fiber::Yield) {
    steps.push_back("writing");
    EXPECT_FALSE(fiber::waitWritable(p.write));
    EXPECT_EQ(::write(p.write, "x", 1), 1);
  });
  reactor.run();
  EXPECT_EQ(steps,
            (std::vector<std::string>{"waiting in a fiber", "writing", "readable", "read x"}));
  EXPECT_TRUE(isOpen(p.read));
  EXPECT_TRUE(isOpen(p.write));
  EXPECT_FALSE(fiber::inFiber());
}

// Outside fibers the same call blocks in poll: in main, and on a thread
// that runs a reactor but not inside one of its fibers.
TEST(FiberWait, OutsideAFiberPollsAndReportsABadDescriptor) {
  Pipe p;
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(::write(p.write, "y", 1), 1);
  });
  EXPECT_FALSE(fiber::waitReadable(p.read));
  writer.join();
  char c = 0;
  EXPECT_EQ(::read(p.read, &c, 1), 1);
  EXPECT_EQ(fiber::waitReadable(-1), std::make_error_code(std::errc::bad_file_descriptor));

  fiber::Reactor reactor;
  bool polled = false;
  boost::asio::post(reactor.context(), [&] {
    polled = !fiber::inFiber() && !fiber::waitWritable(p.write);
    reactor.stop();
  });
  reactor.run();
  EXPECT_TRUE(polled);
}

TEST(FiberWait, InAFiberReportsADescriptorThatCannotBeWaitedOn) {
  fiber::Reactor reactor;
  std::error_code ec;
  reactor.spawn([&](fiber::Yield) {
    ec = fiber::waitReadable(-1);
    reactor.stop();
  });
  reactor.run();
  EXPECT_TRUE(ec);
}

// New fibers go to the reactor with the fewest live ones; a fiber counts
// until it ends.
TEST(Reactors, LeastLoadedCountsLiveFibersPerReactor) {
  fiber::Reactors reactors(3);
  reactors.start();
  Pipe release[4];
  std::atomic<int> started{0};
  std::vector<fiber::Reactor*> chosen;
  for (int i = 0; i < 4; ++i) {
    fiber::Reactor& r = reactors.leastLoaded();
    chosen.push_back(&r);
    r.spawn([&, fd = release[i].read](fiber::Yield) {
      ++started;
      EXPECT_FALSE(fiber::waitReadable(fd));
    });
  }
  EXPECT_EQ(chosen, (std::vector<fiber::Reactor*>{&reactors.at(0), &reactors.at(1), &reactors.at(2),
                                                  &reactors.at(0)}));
  EXPECT_EQ(reactors.at(0).liveFibers(), 2u);
  for (int i = 0; i < 200 && started < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(started, 4);
  for (Pipe& p : release) {
    ASSERT_EQ(::write(p.write, "z", 1), 1);
  }
  for (int i = 0; i < 200 && (reactors.at(0).liveFibers() + reactors.at(1).liveFibers() +
                              reactors.at(2).liveFibers()) != 0;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(reactors.at(0).liveFibers() + reactors.at(1).liveFibers() + reactors.at(2).liveFibers(),
            0u);
  EXPECT_EQ(&reactors.leastLoaded(), &reactors.at(0));
  reactors.stop();
  reactors.join();
}

// A reactor destroyed while a fiber still waits unwinds that fiber: its
// destructors run, and the descriptor it waited on stays open.
TEST(Reactor, DestroyedWhileAFiberWaitsUnwindsIt) {
  Pipe p;
  bool unwound = false;
  {
    fiber::Reactor reactor;
    struct Flag {
      bool& set;
      ~Flag() { set = true; }
    };
    reactor.spawn([&](fiber::Yield) {
      Flag flag{unwound};
      (void)fiber::waitReadable(p.read);
      ADD_FAILURE() << "the pipe never becomes readable";
    });
    reactor.spawn([&](fiber::Yield) { reactor.stop(); });
    reactor.run();
    EXPECT_FALSE(unwound);
  }
  EXPECT_TRUE(unwound);
  EXPECT_TRUE(isOpen(p.read));
}

}  // namespace
