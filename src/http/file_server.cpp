#include "http/file_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/fd.h"
#include "http/mime_types.h"
#include "http/path.h"
#include "http/plain_answer.h"
#include "http/sniff.h"
#include "http/text.h"
#include "output.h"
#include "result.h"

namespace http {
namespace {

constexpr std::string_view kIndexPage = "/index.html";
// Ranges honoured in one Range header; more are ignored (whole file) so that
// a short header cannot ask for a multipart answer of thousands of parts.
constexpr std::size_t kMaxRanges = 100;
// Random bytes in a multipart boundary; hex-encoded it is 60 characters.
constexpr std::size_t kBoundaryBytes = 30;

using FileDescriptor = Fd;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool isHead(const Request& request) { return request.method == "HEAD"; }

// ---- HTTP dates -----------------------------------------------------------

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string twoDigits(int v) {
  return std::string{static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
}

// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT". Written by hand so the
// process locale can never change it.
std::string httpDate(std::time_t t) {
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) {
    return {};
  }
  std::string out(kDays[static_cast<std::size_t>(tm.tm_wday)]);
  out += ", " + twoDigits(tm.tm_mday) + " ";
  out += kMonths[static_cast<std::size_t>(tm.tm_mon)];
  out += " " + std::to_string(tm.tm_year + 1900) + " " + twoDigits(tm.tm_hour) + ":" +
         twoDigits(tm.tm_min) + ":" + twoDigits(tm.tm_sec) + " GMT";
  return out;
}

// A cursor over a date string; every step fails once anything is off.
class DateScanner {
 public:
  explicit DateScanner(std::string_view s) : s_(s) {}
  bool literal(std::string_view lit) {
    if (!s_.starts_with(lit)) {
      return false;
    }
    s_.remove_prefix(lit.size());
    return true;
  }
  // Exactly n digits.
  bool digits(std::size_t n, int& out) {
    if (s_.size() < n) {
      return false;
    }
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (s_[i] < '0' || s_[i] > '9') {
        return false;
      }
      out = out * 10 + (s_[i] - '0');
    }
    s_.remove_prefix(n);
    return true;
  }
  template <std::size_t N>
  bool name(const std::array<std::string_view, N>& names, int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool clock(std::tm& tm) {
    return digits(2, tm.tm_hour) && literal(":") && digits(2, tm.tm_min) && literal(":") &&
           digits(2, tm.tm_sec);
  }
  bool done() const { return s_.empty(); }

 private:
  std::string_view s_;
};

// Converts broken-down UTC time, refusing fields out of range (31 Feb, 25:00).
std::optional<std::time_t> toTime(std::tm tm) {
  if (tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60 || tm.tm_mday < 1) {
    return std::nullopt;
  }
  std::tm given = tm;
  std::time_t t = ::timegm(&tm);
  if (tm.tm_mday != given.tm_mday || tm.tm_mon != given.tm_mon) {
    return std::nullopt;
  }
  return t;
}

// The three forms of HTTP-date: IMF-fixdate, RFC 850 and asctime.
std::optional<std::time_t> parseHttpDate(std::string_view s) {
  int ignored = 0;
  {
    DateScanner in(s);
    std::tm tm{};
    int year = 0;
    if (in.name(kDays, ignored) && in.literal(", ") && in.digits(2, tm.tm_mday) &&
        in.literal(" ") && in.name(kMonths, tm.tm_mon) && in.literal(" ") && in.digits(4, year) &&
        in.literal(" ") && in.clock(tm) && in.literal(" GMT") && in.done()) {
      tm.tm_year = year - 1900;
      return toTime(tm);
    }
  }
  {
    DateScanner in(s);
    std::tm tm{};
    int year = 0;
    if (in.name(kLongDays, ignored) && in.literal(", ") && in.digits(2, tm.tm_mday) &&
        in.literal("-") && in.name(kMonths, tm.tm_mon) && in.literal("-") && in.digits(2, year) &&
        in.literal(" ") && in.clock(tm) && in.literal(" GMT") && in.done()) {
      tm.tm_year = year < 69 ? year + 100 : year;
      return toTime(tm);
    }
  }
  {
    DateScanner in(s);
    std::tm tm{};
    int year = 0;
    if (in.name(kDays, ignored) && in.literal(" ") && in.name(kMonths, tm.tm_mon) &&
        in.literal(" ") &&
        (in.digits(2, tm.tm_mday) || (in.literal(" ") && in.digits(1, tm.tm_mday))) &&
        in.literal(" ") && in.clock(tm) && in.literal(" ") && in.digits(4, year) && in.done()) {
      tm.tm_year = year - 1900;
      return toTime(tm);
    }
  }
  return std::nullopt;
}

// ---- Conditional requests (RFC 9110 section 13.2.2) -------------------------

enum class Condition { kNone, kTrue, kFalse };

// Every field line of a list header joined, as a recipient may combine them.
std::optional<std::string> listHeader(const Request& request, std::string_view name) {
  std::vector<std::string_view> values = request.headerValues(name);
  if (values.empty()) {
    return std::nullopt;
  }
  std::string joined;
  for (std::string_view v : values) {
    if (!joined.empty()) {
      joined += ',';
    }
    joined += v;
  }
  return joined;
}

// Splits the first entity tag off s: the tag (empty when s does not start
// with a valid one) and the rest.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  s = trimSpace(s);
  std::size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') {
    return {};
  }
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      return {s.substr(0, i + 1), s.substr(i + 1)};
    }
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) {
      return {};
    }
  }
  return {};
}

// Outcome of walking a tag list where the service has issued no tag: "*"
// matches any current representation, a listed tag never matches.
enum class TagList { kAny, kNoMatch };

TagList walkTagList(std::string_view list) {
  for (;;) {
    list = trimSpace(list);
    if (list.empty()) {
      break;
    }
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') {
      return TagList::kAny;
    }
    auto [tag, rest] = scanETag(list);
    if (tag.empty()) {
      break;
    }
    list = rest;
  }
  return TagList::kNoMatch;
}

Condition checkIfMatch(const Request& request) {
  std::optional<std::string> value = listHeader(request, "If-Match");
  if (!value) {
    return Condition::kNone;
  }
  return walkTagList(*value) == TagList::kAny ? Condition::kTrue : Condition::kFalse;
}

Condition checkIfNoneMatch(const Request& request) {
  std::optional<std::string> value = listHeader(request, "If-None-Match");
  if (!value) {
    return Condition::kNone;
  }
  return walkTagList(*value) == TagList::kAny ? Condition::kFalse : Condition::kTrue;
}

// A modification time of the epoch itself stands for "unknown".
bool knownTime(std::time_t modified) { return modified != 0; }

Condition checkIfUnmodifiedSince(const Request& request, std::time_t modified) {
  auto value = request.header("If-Unmodified-Since");
  if (!value || value->empty() || !knownTime(modified)) {
    return Condition::kNone;
  }
  std::optional<std::time_t> t = parseHttpDate(*value);
  if (!t) {
    return Condition::kNone;
  }
  return modified <= *t ? Condition::kTrue : Condition::kFalse;
}

Condition checkIfModifiedSince(const Request& request, std::time_t modified) {
  if (request.method != "GET" && request.method != "HEAD") {
    return Condition::kNone;
  }
  auto value = request.header("If-Modified-Since");
  if (!value || value->empty() || !knownTime(modified)) {
    return Condition::kNone;
  }
  std::optional<std::time_t> t = parseHttpDate(*value);
  if (!t) {
    return Condition::kNone;
  }
  return modified <= *t ? Condition::kFalse : Condition::kTrue;
}

// Whether a Range may be honoured: a tag never matches (none is issued), a
// date must equal Last-Modified exactly.
Condition checkIfRange(const Request& request, std::time_t modified) {
  auto value = request.header("If-Range");
  if (!value || value->empty()) {
    return Condition::kNone;
  }
  if (!scanETag(*value).first.empty()) {
    return Condition::kFalse;
  }
  if (!knownTime(modified)) {
    return Condition::kFalse;
  }
  std::optional<std::time_t> t = parseHttpDate(trimSpace(*value));
  return t && *t == modified ? Condition::kTrue : Condition::kFalse;
}

void setLastModified(ResponseWriter& response, std::time_t modified) {
  if (!knownTime(modified)) {
    return;
  }
  if (std::string date = httpDate(modified); !date.empty()) {
    response.setHeader("Last-Modified", date);
  }
}

enum class Precondition { kProceed, kNotModified, kFailed };

Precondition checkPreconditions(const Request& request, std::time_t modified) {
  Condition c = checkIfMatch(request);
  if (c == Condition::kNone) {
    c = checkIfUnmodifiedSince(request, modified);
  }
  if (c == Condition::kFalse) {
    return Precondition::kFailed;
  }
  switch (checkIfNoneMatch(request)) {
    case Condition::kFalse:
      if (request.method == "GET" || request.method == "HEAD") {
        return Precondition::kNotModified;
      }
      return Precondition::kFailed;
    case Condition::kNone:
      if (checkIfModifiedSince(request, modified) == Condition::kFalse) {
        return Precondition::kNotModified;
      }
      break;
    case Condition::kTrue:
      break;
  }
  return Precondition::kProceed;
}

// ---- Byte ranges ------------------------------------------------------------

struct ByteRange {
  std::int64_t start;
  std::int64_t length;
  std::string contentRange(std::int64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
           std::to_string(size);
  }
};

struct RangeRequest {
  enum Kind { kWhole, kPartial, kUnsatisfiable } kind = kWhole;
  std::vector<ByteRange> ranges;
};

// 1*DIGIT, saturating so that a huge number is simply past the end.
std::optional<std::int64_t> parseDigits(std::string_view s) {
  if (s.empty()) {
    return std::nullopt;
  }
  std::int64_t v = 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  for (char c : s) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    int d = c - '0';
    v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
  }
  return v;
}

// A malformed header is ignored (the whole file), as RFC 9110 allows.
RangeRequest parseRanges(std::string_view header, std::int64_t size) {
  RangeRequest whole;
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) {
    return whole;
  }
  header.remove_prefix(kUnit.size());
  RangeRequest out;
  bool noOverlap = false;
  std::size_t specs = 0;
  while (true) {
    std::size_t comma = header.find(',');
    std::string_view spec = trimSpace(header.substr(0, comma));
    if (!spec.empty()) {
      if (++specs > kMaxRanges) {
        return whole;
      }
      std::size_t dash = spec.find('-');
      if (dash == std::string_view::npos) {
        return whole;
      }
      std::string_view first = trimSpace(spec.substr(0, dash));
      std::string_view last = trimSpace(spec.substr(dash + 1));
      if (first.empty()) {
        std::optional<std::int64_t> suffix = parseDigits(last);
        if (!suffix) {
          return whole;
        }
        if (*suffix == 0 || size == 0) {
          noOverlap = true;
        } else {
          std::int64_t length = std::min(*suffix, size);
          out.ranges.push_back({size - length, length});
        }
      } else {
        std::optional<std::int64_t> start = parseDigits(first);
        if (!start) {
          return whole;
        }
        std::optional<std::int64_t> end;
        if (!last.empty()) {
          end = parseDigits(last);
          if (!end || *end < *start) {
            return whole;
          }
        }
        if (*start >= size) {
          noOverlap = true;
        } else {
          std::int64_t stop = end ? std::min(*end, size - 1) : size - 1;
          out.ranges.push_back({*start, stop - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) {
      break;
    }
    header.remove_prefix(comma + 1);
  }
  if (out.ranges.empty()) {
    // Nothing of an empty file can be asked for; answering it whole serves
    // clients that add a Range to every request.
    if (noOverlap && size > 0) {
      out.kind = RangeRequest::kUnsatisfiable;
    } else {
      return whole;
    }
    return out;
  }
  std::int64_t total = 0;
  for (const ByteRange& r : out.ranges) {
    total += r.length;
    if (total > size) {
      return whole;
    }
  }
  out.kind = RangeRequest::kPartial;
  return out;
}

std::string randomBoundary() {
  std::array<unsigned char, kBoundaryBytes> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n <= 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got < bytes.size()) {
    // Without the kernel's generator a clock-seeded one still keeps the
    // boundary unlikely to occur inside the file.
    std::mt19937_64 gen(
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (unsigned char& b : bytes) {
      b = static_cast<unsigned char>(gen());
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

// ---- Answers ----------------------------------------------------------------

// Percent-encodes a path for a URL: everything but unreserved characters
// and the sub-delimiters a path may hold ("$&+,/:;=@") is escaped.
std::string escapeUrlPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  constexpr std::string_view kKept = "-_.~$&+,/:;=@";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kKept.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

// A relative URL reference for a path: percent-encoded, and with "./" in
// front when a colon in the first segment would read as a scheme.
std::string relativeReference(std::string_view path) {
  std::string escaped = escapeUrlPath(path);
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

// The query may only be echoed into Location as plain visible characters.
bool safeForHeader(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f;
  });
}

void localRedirect(const Request& request, ResponseWriter& response, std::string location) {
  if (!request.query.empty() && safeForHeader(request.query)) {
    location += "?" + request.query;
  }
  response.setHeader("Location", location);
  response.setStatus(301);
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
    body +=
        "<a href=\"" + htmlEscape(relativeReference(shown)) + "\">" + htmlEscape(shown) + "</a>\n";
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
    localRedirect(request, response, "../" + escapeUrlPath(baseName(url)));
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
