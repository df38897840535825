/*
 * Runs a service binary as a child process and observes it from outside. A reader thread collects
 * the child's standard output in output_ under mutex_ and signals changed_, on which
 * waitForLine(), output() and waitExit() wait. The exit status is fetched once, by reap(), and
 * kept. Memory, threads and connections are read from the child's entries in /proc, so the service
 * needs no support for being measured.
 */
#include "support/service_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace testing_support {

namespace {

constexpr int kQuietMs = 50;           // output silent this long counts as complete
constexpr int kMaxQuietWaitMs = 5000;  // bounds output() against a child that never goes quiet
constexpr int kEofAfterExitMs = 1000;  // time for the last bytes to arrive once the child ended
constexpr int kListenerTries = 250;    // polls for the listener after "Serving"
constexpr int kListenerPollMs = 20;

// Reads one number from /proc/<pid>/status, or -1 if the process or the field is not there. For
// "VmRSS:    1234 kB" atol() skips the blanks and stops at the unit, giving 1234.
long statusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

}  // namespace

// The probe is a real connection, closed at once, so the service may see a client that sends
// nothing.
bool portOpen(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

ServiceProcess::ServiceProcess(Options options) {
  // Everything the child needs is built before fork: between fork and execve
  // a child of a threaded process may only make plain system calls.
  std::vector<std::string> env = std::move(options.env);
  // The child gets only options.env and this PATH; nothing is inherited from the test's own
  // environment.
  env.push_back("PATH=/usr/bin:/bin");
  std::vector<char*> envp;
  // envp points into the strings of env, so env must not change from here until execve().
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {options.binary.data(), nullptr};
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // The hard limit too: the service raises its soft limit to the hard one.
  if (options.maxOpenFiles != 0)
    files.rlim_cur = files.rlim_max = std::min(options.maxOpenFiles, files.rlim_max);

  int fds[2];
  // Both ends close by themselves at execve(), but the copy that dup2() puts on standard output
  // does not carry the flag and stays open. A write end leaked into another child would hold back
  // the end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    // No reader thread will run to set this, and without it waitForLine() would sit out its whole
    // timeout.
    eof_ = true;
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test that dies leaves no service behind holding its ports. (The
    // signal follows the thread that forked, so services are started from
    // threads that outlive them.)
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(fds[1], STDOUT_FILENO);
    // Setup failures in the child appear to the test as exit status 127. _exit() skips the exit
    // handlers and stdio buffers copied from the parent.
    if (::chdir(options.cwd.c_str()) != 0) ::_exit(127);
    if (options.maxOpenFiles != 0 && ::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(127);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid_ < 0) {
    ::close(fds[0]);
    eof_ = true;
    return;
  }
  // The thread owns the read end from here on and closes it when its loop ends.
  reader_ = std::thread([this, fd = fds[0]] { readLoop(fd); });
}

ServiceProcess::~ServiceProcess() {
  // Until it is reaped, a dead child keeps its process id, so the signal cannot reach an unrelated
  // process.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The end of file alone might not come, since a process started by the child may still hold
    // the pipe open.
    stop_ = true;
  }
  if (reader_.joinable()) reader_.join();
}

void ServiceProcess::readLoop(int fd) {
  char buf[4096];
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) break;
    }
    pollfd p{fd, POLLIN, 0};
    // The wait is cut into 100 ms pieces so that stop_ is noticed even when no output arrives.
    int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mutex_);
    output_.append(buf, static_cast<size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard<std::mutex> lock(mutex_);
  // Set however the loop ended, so that waiters wake up instead of waiting for output that cannot
  // come.
  eof_ = true;
  changed_.notify_all();
}

// The caller must hold mutex_. The added line breaks make only whole lines match: "Serving" is
// found in "Serving\n" but not in "Serving on\n", nor before its line break has arrived.
bool ServiceProcess::hasLine(const std::string& text) const {
  return ("\n" + output_).find("\n" + text + "\n") != std::string::npos;
}

bool ServiceProcess::waitForLine(const std::string& text, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                    [&] { return eof_ || hasLine(text); });
  // Checked again because the wait also ends at end of file or on timeout, and the line may be
  // among the last output.
  return hasLine(text);
}

bool ServiceProcess::waitServing(std::uint16_t port, int timeoutMs) {
  if (!waitForLine("Serving", timeoutMs)) return false;
  // The probing can add 250 * 20 ms, about 5 seconds, to timeoutMs.
  for (int i = 0; i < kListenerTries; ++i) {
    if (portOpen(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(kListenerPollMs));
  }
  return false;
}

// Collects the exit status if the child has ended; options go to waitpid(), so WNOHANG makes this
// a mere check. It also returns true when there is nothing left to reap or no child was ever
// started.
bool ServiceProcess::reap(int options) {
  if (exited_ || pid_ <= 0) return true;
  int status = 0;
  if (::waitpid(pid_, &status, options) != pid_) return false;
  exited_ = true;
  // Death by a signal is reported the way shells do it: SIGKILL, number 9, gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

// Returns the exit status, or -1 if the child never started or is still running at the deadline.
int ServiceProcess::waitExit(int timeoutMs) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (reap(WNOHANG)) {
      std::unique_lock<std::mutex> lock(mutex_);
      // The child can be gone before the reader has taken its last bytes from the pipe, so a short
      // wait lets output_ become complete.
      changed_.wait_for(lock, std::chrono::milliseconds(kEofAfterExitMs), [&] { return eof_; });
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool ServiceProcess::running() { return pid_ > 0 && !reap(WNOHANG); }

// Returns the output once it has settled: each round waits for new bytes, and a round without any
// ends the wait, as do end of file and the overall deadline.
std::string ServiceProcess::output() {
  std::unique_lock<std::mutex> lock(mutex_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMaxQuietWaitMs);
  while (!eof_ && std::chrono::steady_clock::now() < deadline) {
    size_t before = output_.size();
    if (!changed_.wait_for(lock, std::chrono::milliseconds(kQuietMs),
                           [&] { return eof_ || output_.size() != before; }))
      break;
  }
  return output_;
}

long ServiceProcess::residentKiB() const { return pid_ > 0 ? statusField(pid_, "VmRSS") : -1; }

long ServiceProcess::peakResidentKiB() const { return pid_ > 0 ? statusField(pid_, "VmHWM") : -1; }

long ServiceProcess::threadCount() const { return pid_ > 0 ? statusField(pid_, "Threads") : -1; }

// True if every thread whose state could be read is in interruptible sleep, state S. It is a
// snapshot taken thread by thread, so a thread may wake after it was looked at.
bool ServiceProcess::allThreadsWaiting() const {
  if (pid_ <= 0) return false;
  const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return false;
  bool waiting = true;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // "tid (comm) state ...": the state follows the last parenthesis.
    std::ifstream in(tasks + "/" + entry->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;  // ended meanwhile
    if (stat[close + 2] != 'S') waiting = false;
  }
  ::closedir(dir);
  return waiting;
}

long ServiceProcess::heldConnections(std::uint16_t port) const {
  return pid_ > 0 ? sockets(port).held : -1;
}

long ServiceProcess::unreadBytes(std::uint16_t port) const {
  return pid_ > 0 ? sockets(port).unread : -1;
}

// Counts the service's connections on a local port and the received bytes it has not read yet, by
// matching the socket inodes in its descriptor table against the kernel's TCP tables.
ServiceProcess::Sockets ServiceProcess::sockets(std::uint16_t port) const {
  const std::string proc = "/proc/" + std::to_string(pid_);
  // The inodes of the service's sockets, from its descriptor table.
  std::set<std::string> inodes;
  if (DIR* dir = ::opendir((proc + "/fd").c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      char target[64];
      const std::string link = proc + "/fd/" + entry->d_name;
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string text(target, static_cast<size_t>(n));
      // "socket:[12345]" has 14 characters, so 14 - 9 = 5 of them are taken from position 8,
      // giving "12345".
      if (text.rfind("socket:[", 0) == 0) inodes.insert(text.substr(8, text.size() - 9));
    }
    ::closedir(dir);
  }
  // Lines of /proc/net/tcp*: "sl local rem st tx_queue:rx_queue ... uid
  // timeout inode", the queues in hexadecimal.
  char localPort[8];
  // The tables write ports as four uppercase hexadecimal digits: 3306 becomes ":0CEA".
  std::snprintf(localPort, sizeof localPort, ":%04X", port);
  Sockets found;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    // The table under the process's own directory shows its network namespace, which need not be
    // that of the test.
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      // Only the local port is compared, so connections the service itself makes to this port
      // elsewhere do not count.
      const bool onPort = local.size() > 5 && local.compare(local.size() - 5, 5, localPort) == 0;
      if (!onPort || state == "0A" || inodes.count(inode) == 0) continue;  // 0A: listening
      ++found.held;
      // The receive queue is the part after the colon: "00000000:0000001A" adds 26 bytes.
      if (const std::size_t colon = queues.find(':'); colon != std::string::npos)
        found.unread += std::strtol(queues.c_str() + colon + 1, nullptr, 16);
    }
  }
  return found;
}

}  // namespace testing_support
