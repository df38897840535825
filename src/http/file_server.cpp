#include "http/file_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/byte_ranges.h"
#include "http/conditional.h"
#include "http/fd.h"
#include "http/mime_types.h"
#include "http/path.h"
#include "http/plain_answer.h"
#include "http/redirect.h"
#include "http/sniff.h"
#include "output.h"
#include "result.h"
#include "text/html_escape.h"
#include "text/percent.h"

namespace http {
namespace {

constexpr std::string_view kIndexPage = "/index.html";

using FileDescriptor = Fd;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool isHead(const Request& request) { return request.method == "HEAD"; }

// A relative URL reference for a path: percent-encoded, and with "./" in
// front when a colon in the first segment would read as a scheme.
std::string relativeReference(std::string_view path) {
  std::string escaped = text::percentEncode(path, text::kFileNamePath);
  std::size_t colon = escaped.find(':');
  if (colon != std::string::npos && escaped.find('/') > colon) {
    escaped.insert(0, "./");
  }
  return escaped;
}

// The last element of a slash path, as a redirect names it.
std::string_view baseName(std::string_view path) {
  while (!path.empty() && path.back() == '/') {
    path.remove_suffix(1);
  }
  if (path.empty()) {
    return "/";
  }
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The file server's redirects carry a query on only when it is plain
// visible characters, and no body.
void localRedirect(const Request& request, ResponseWriter& response, std::string location) {
  sendRedirect(request, response, std::move(location),
               {301, QueryEcho::kVisible, RedirectBody::kNone});
}

void sendOpenError(ResponseWriter& response, int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      writePlainAnswer(response, 404, "404 page not found");
      return;
    case EACCES:
    case EPERM:
      writePlainAnswer(response, 403, "403 Forbidden");
      return;
    default:
      writePlainAnswer(response, 500, "500 Internal Server Error");
  }
}

void sendNotModified(ResponseWriter& response) {
  response.removeHeader("Content-Type");
  response.removeHeader("Content-Length");
  response.setStatus(304);
}

// The extension of the last element: from its final dot, or "".
std::string_view extensionOf(std::string_view name) {
  for (std::size_t i = name.size(); i > 0; --i) {
    if (name[i - 1] == '/') {
      break;
    }
    if (name[i - 1] == '.') {
      return name.substr(i - 1);
    }
  }
  return {};
}

// Reads up to n bytes from the start of fd, the file called name.
Result<std::string> readPrefix(int fd, std::size_t n, std::string_view name) {
  std::string buf(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf.data() + got, n - got, static_cast<off_t>(got));
    if (r < 0) {
      const int error = errno;
      if (error == EINTR) {
        continue;
      }
      return Error{"http: reading " + std::string(name) + ": " + std::strerror(error)};
    }
    if (r == 0) {
      break;
    }
    got += static_cast<std::size_t>(r);
  }
  buf.resize(got);
  return buf;
}

void serveContent(const Request& request, ResponseWriter& response, int fd, const struct stat& st,
                  std::string_view name) {
  std::string type = contentTypeForExtension(extensionOf(name));
  if (type.empty()) {
    Result<std::string> head = readPrefix(fd, kSniffLength, name);
    if (!head.ok()) {
      printLine(head.error().text);
      writePlainAnswer(response, 500, "500 Internal Server Error");
      return;
    }
    type = sniffContentType(head.value());
  }
  const std::time_t modified = st.st_mtim.tv_sec;
  const std::int64_t size = st.st_size;
  setLastModified(response, modified);

  switch (checkPreconditions(request, modified)) {
    case Precondition::kNotModified:
      sendNotModified(response);
      return;
    case Precondition::kFailed:
      response.setStatus(412);
      return;
    case Precondition::kProceed:
      break;
  }

  RangeRequest ranges;
  if (auto range = request.header("Range");
      range && !range->empty() && checkIfRange(request, modified) != Condition::kFalse) {
    ranges = parseRanges(*range, size);
  }

  response.setHeader("Accept-Ranges", "bytes");
  if (ranges.kind == RangeRequest::kUnsatisfiable) {
    response.setHeader("Content-Range", "bytes */" + std::to_string(size));
    writePlainAnswer(response, 416, "invalid range: failed to overlap");
    return;
  }
  const bool head = isHead(request);
  if (ranges.kind == RangeRequest::kWhole) {
    response.setHeader("Content-Type", type);
    response.setHeader("Content-Length", std::to_string(size));
    response.setStatus(200);
    if (!head && size > 0) {
      response.sendFile(fd, 0, static_cast<std::size_t>(size));
    }
    return;
  }
  response.setStatus(206);
  if (ranges.ranges.size() == 1) {
    const ByteRange& r = ranges.ranges.front();
    response.setHeader("Content-Type", type);
    response.setHeader("Content-Range", r.contentRange(size));
    response.setHeader("Content-Length", std::to_string(r.length));
    if (!head) {
      response.sendFile(fd, r.start, static_cast<std::size_t>(r.length));
    }
    return;
  }
  // Several ranges: each part's head is known in advance, so the length of
  // the whole body is too and the parts can go out by sendfile.
  const std::string boundary = randomBoundary();
  std::vector<std::string> partHeads;
  std::int64_t total = 0;
  for (const ByteRange& r : ranges.ranges) {
    std::string h = partHeads.empty() ? "" : "\r\n";
    h.append("--").append(boundary).append("\r\nContent-Range: ").append(r.contentRange(size));
    h.append("\r\nContent-Type: ").append(type).append("\r\n\r\n");
    total += static_cast<std::int64_t>(h.size()) + r.length;
    partHeads.push_back(std::move(h));
  }
  const std::string closing = "\r\n--" + boundary + "--\r\n";
  total += static_cast<std::int64_t>(closing.size());
  response.setHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
  response.setHeader("Content-Length", std::to_string(total));
  if (head) {
    return;
  }
  for (std::size_t i = 0; i < ranges.ranges.size(); ++i) {
    const ByteRange& r = ranges.ranges[i];
    if (!response.write(partHeads[i]) ||
        !response.sendFile(fd, r.start, static_cast<std::size_t>(r.length))) {
      return;
    }
  }
  response.write(closing);
}

struct ListEntry {
  std::string name;
  bool directory;
};

// The entries of an open directory, "." and ".." left out; takes the fd.
Result<std::vector<ListEntry>> readDirectory(FileDescriptor fd, std::string_view name) {
  auto failure = [name](int error) {
    return Error{"http: error reading directory " + std::string(name) + ": " +
                 std::strerror(error)};
  };
  DirHandle dir(::fdopendir(fd.get()));
  if (!dir) {
    return failure(errno);
  }
  fd.release();  // the DIR owns it now
  std::vector<ListEntry> entries;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) {
        return failure(errno);
      }
      break;
    }
    std::string_view entry = e->d_name;
    if (entry == "." || entry == "..") {
      continue;
    }
    bool directory = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      directory = ::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(entry), directory});
  }
  return entries;
}

void serveListing(const Request& request, ResponseWriter& response, FileDescriptor fd,
                  const struct stat& st, std::string_view name) {
  const std::time_t modified = st.st_mtim.tv_sec;
  if (checkIfModifiedSince(request, modified) == Condition::kFalse) {
    setLastModified(response, modified);
    sendNotModified(response);
    return;
  }
  Result<std::vector<ListEntry>> entries = readDirectory(std::move(fd), name);
  if (!entries.ok()) {
    printLine(entries.error().text);
    writePlainAnswer(response, 500, "Error reading directory");
    return;
  }
  // Byte-wise order: std::string compares as unsigned char.
  std::sort(entries->begin(), entries->end(),
            [](const ListEntry& a, const ListEntry& b) { return a.name < b.name; });
  std::string body = "<pre>\n";
  for (const ListEntry& e : *entries) {
    std::string shown = e.directory ? e.name + "/" : e.name;
    body += "<a href=\"" + text::htmlEscape(relativeReference(shown)) + "\">" +
            text::htmlEscape(shown) + "</a>\n";
  }
  body += "</pre>\n";
  setLastModified(response, modified);
  response.setHeader("Content-Type", "text/html; charset=utf-8");
  response.setStatus(200);
  response.write(body);
}

FileDescriptor openPath(const std::string& path) {
  // O_NONBLOCK keeps a FIFO in the tree from stalling the connection's
  // thread; regular files and directories ignore it.
  return FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
}

}  // namespace

FileServer::FileServer(std::string root) : root_(std::move(root)) {
  if (root_.empty()) {
    root_ = ".";
  }
  while (root_.size() > 1 && root_.back() == '/') {
    root_.pop_back();
  }
}

std::string FileServer::underRoot(const std::string& name) const {
  return root_ == "/" ? name : root_ + name;
}

void FileServer::serve(const Request& request, ResponseWriter& response) const {
  const std::string url = request.path.starts_with('/') ? request.path : "/" + request.path;
  // Cleaning is what keeps every name under the root: ".." cannot climb
  // above "/", and the decoded path is cleaned, so encoded dots and slashes
  // are cleaned too.
  const std::string name = cleanPath(url);
  // A NUL cannot name a file; the file system would cut the name at it. It
  // is answered 500, not 404, as clients and the tests expect of this tree.
  if (name.find('\0') != std::string::npos) {
    writePlainAnswer(response, 500, "500 Internal Server Error");
    return;
  }
  if (url.ends_with(kIndexPage)) {
    localRedirect(request, response, "./");
    return;
  }
  // The file system is asked without the trailing slash, which it would
  // refuse for a plain file; the redirects below handle the slash.
  std::string fsName = name;
  if (fsName.size() > 1 && fsName.ends_with('/')) {
    fsName.pop_back();
  }
  FileDescriptor fd = openPath(underRoot(fsName));
  if (fd.get() < 0) {
    sendOpenError(response, errno);
    return;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    sendOpenError(response, errno);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    if (!url.ends_with('/')) {
      localRedirect(request, response, relativeReference(baseName(url)) + "/");
      return;
    }
    std::string index = fsName == "/" ? std::string(kIndexPage) : fsName + std::string(kIndexPage);
    FileDescriptor indexFd = openPath(underRoot(index));
    struct stat indexSt {};
    if (indexFd.get() >= 0 && ::fstat(indexFd.get(), &indexSt) == 0 && S_ISREG(indexSt.st_mode)) {
      serveContent(request, response, indexFd.get(), indexSt, index);
      return;
    }
    serveListing(request, response, std::move(fd), st, name);
    return;
  }
  if (url.ends_with('/')) {
    localRedirect(request, response,
                  "../" + text::percentEncode(baseName(url), text::kFileNamePath));
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    // A FIFO, socket or device has no length to send.
    writePlainAnswer(response, 500, "500 Internal Server Error");
    return;
  }
  serveContent(request, response, fd.get(), st, name);
}

}  // namespace http
