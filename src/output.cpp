#include "output.h"

#include <unistd.h>

#include <cerrno>
#include <string>

void printLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  // A pipe takes up to PIPE_BUF bytes atomically; longer lines are still one
  // call unless the kernel returns a short write.
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}
