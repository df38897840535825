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

CaptureStdout::~CaptureStdout() {
  std::fflush(stdout);
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
  ::unlink(path_.c_str());
}

std::string CaptureStdout::text() const {
  std::ifstream in(path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace testing_support
