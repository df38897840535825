#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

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

CaptureStdout::~CaptureStdout() { stop(); }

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
  std::ifstream in(path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace testing_support
