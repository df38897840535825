#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// Whether something accepts TCP connections on 127.0.0.1:port.
bool portOpen(std::uint16_t port);

// The service binary as a child process. A thread of its own reads the
// child's standard output as it comes, so the child never blocks on a full
// pipe however many lines it prints.
class ServiceProcess {
 public:
  struct Options {
    std::string binary;
    std::vector<std::string> env;  // the whole environment; PATH is added
    std::string cwd;
    rlim_t maxOpenFiles = 0;  // RLIMIT_NOFILE of the child; 0 inherits ours
  };

  explicit ServiceProcess(Options options);
  ~ServiceProcess();  // kills the child if it still runs
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until the output holds `text` as a whole line; false when the
  // deadline passes or the output ends without it.
  bool waitForLine(const std::string& text, int timeoutMs = 20000);
  // Waits for "Serving" and then for the listener on port.
  bool waitServing(std::uint16_t port, int timeoutMs = 20000);
  // Waits for the process to end; returns its exit status, 128 + the signal
  // that ended it, or -1 when it still runs at the deadline.
  int waitExit(int timeoutMs = 20000);
  bool running();
  // Everything printed so far, once the output has been quiet for a moment.
  std::string output();
  // The child's resident memory in KiB (VmRSS), or -1.
  long residentKiB() const;
  // The most it has been resident so far, in KiB (VmHWM), or -1.
  long peakResidentKiB() const;
  // The child's thread count, or -1.
  long threadCount() const;
  // Whether every thread of the child sleeps, waiting for work (none runs
  // or is ready to run).
  bool allThreadsWaiting() const;
  // TCP connections on local port whose socket the service holds open.
  long heldConnections(std::uint16_t port) const;
  // Bytes that have arrived on those connections and the service has not
  // read yet, or -1.
  long unreadBytes(std::uint16_t port) const;

 private:
  struct Sockets {
    long held = 0;
    long unread = 0;
  };
  Sockets sockets(std::uint16_t port) const;
  void readLoop(int fd);
  bool reap(int options);
  bool hasLine(const std::string& text) const;  // call with mutex_ held

  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;  // guarded by mutex_
  bool eof_ = false;    // guarded by mutex_
  bool stop_ = false;   // guarded by mutex_
  std::thread reader_;
};

}  // namespace testing_support
