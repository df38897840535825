#include "http/path.h"

namespace http {

std::string cleanPath(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 1);
  out.push_back('/');
  // Segments are copied one at a time; a ".." cuts the output back to the
  // slash before its last segment, and never past the leading slash.
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    std::string_view segment = path.substr(i, end - i);
    i = end;
    if (segment == ".") {
      continue;
    }
    if (segment == "..") {
      if (out.size() > 1) {
        std::size_t slash = out.rfind('/', out.size() - 2);
        out.resize(slash + 1);
      }
      continue;
    }
    out.append(segment);
    out.push_back('/');
  }
  bool trailingSlash = !path.empty() && path.back() == '/';
  if (out.size() > 1 && !trailingSlash) {
    out.pop_back();
  }
  return out;
}

std::string escapePath(std::string_view s) { return text::percentEncode(s, text::kSlashPath); }

}  // namespace http
