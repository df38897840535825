#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/test_support.h"

namespace testing_support {

CaptureStdout::CaptureStdout() {
  char tmpl[] = "/tmp/qmstdout.XXXXXX";
  int fd = ::mkstemp(tmpl);
  path_ = tmpl;
  std::fflush(stdout);
  saved_ = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
}

// A test that an assertion ended before stop() would lose what it printed,
// the test framework's own failure messages among it: those go to stderr.
CaptureStdout::~CaptureStdout() {
  if (saved_ < 0) return;
  const std::string rest = stop();
  std::fputs(rest.c_str(), stderr);
}

std::string CaptureStdout::stop() {
  if (saved_ < 0) return {};
  std::fflush(stdout);
  std::string captured = text();
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
  saved_ = -1;
  ::unlink(path_.c_str());
  return captured;
}

std::string CaptureStdout::text() const {
  // Read through standard output itself, which is the file while it is
  // captured: a test that used up its descriptors can still read it.
  if (saved_ < 0) return {};
  std::fflush(stdout);
  std::string text;
  char chunk[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(STDOUT_FILENO, chunk, sizeof chunk, at);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

}  // namespace testing_support
