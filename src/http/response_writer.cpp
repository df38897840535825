#include "http/response_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "http/http_date.h"
#include "http/plain_answer.h"
#include "http/sniff.h"
#include "http/tokens.h"
#include "text/ascii.h"

namespace http {

namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";
constexpr std::string_view kBadRequestBody = "400 Bad Request";

std::optional<std::size_t> parseLength(std::string_view s) {
  std::size_t v = 0;
  if (s.empty()) {
    return std::nullopt;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

void appendNumber(std::string& out, std::size_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  (void)ec;
  out.append(digits, end);
}

// Header values go out on one line: a CR, LF or NUL a handler let through
// would split the head, so each becomes a space.
void appendValue(std::string& out, std::string_view value) {
  for (char c : value) {
    out.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
  }
}

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  appendValue(out, value);
  out.append(kCrlf);
}

// Room for a chunk-size line: the hex digits of a size_t and CRLF.
constexpr std::size_t kChunkLineRoom = 2 * sizeof(std::size_t) + 2;

// The line that opens a chunk of size bytes, written into line.
std::string_view chunkSizeLine(std::size_t size, char (&line)[kChunkLineRoom]) {
  auto [end, ec] = std::to_chars(line, line + kChunkLineRoom - 2, size, 16);
  (void)ec;  // the line has room for every size_t
  end[0] = '\r';
  end[1] = '\n';
  return {line, static_cast<std::size_t>(end + 2 - line)};
}

// Reads up to n bytes of fd at offset, for sniffing or buffering a short file.
std::size_t readAt(int fd, off_t offset, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, offset + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r <= 0) {
      break;
    }
    got += static_cast<std::size_t>(r);
  }
  return got;
}

}  // namespace

bool Transport::writeParts(const std::string_view* parts, std::size_t count, bool /*more*/) {
  for (std::size_t i = 0; i < count; ++i) {
    if (!parts[i].empty() && !writeAll(parts[i])) {
      return false;
    }
  }
  return true;
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

ResponseWriter::ResponseWriter(Transport& transport, const Request& request, bool keepAlive)
    : transport_(transport),
      isHead_(request.method == "HEAD"),
      http10_(request.versionMajor < 1 || (request.versionMajor == 1 && request.versionMinor == 0)),
      keepAlive_(keepAlive) {}

ResponseWriter::~ResponseWriter() {
  // The destructor may run while an exception (such as bad_alloc while the
  // body was drained) unwinds; finishing again must not throw a second one.
  try {
    finish();
  } catch (...) {
    fail();
  }
}

void ResponseWriter::setStatus(int status) {
  if (headSent()) {
    return;
  }
  status_ = status >= 100 && status <= 999 ? status : 500;
}

void ResponseWriter::setHeader(std::string_view name, std::string_view value) {
  if (headSent()) {
    return;
  }
  for (auto it = headers_.begin(); it != headers_.end(); ++it) {
    if (text::equalsIgnoreCase(it->name, name)) {
      it->value.assign(value);
      headers_.erase(
          std::remove_if(it + 1, headers_.end(),
                         [&](const Header& h) { return text::equalsIgnoreCase(h.name, name); }),
          headers_.end());
      return;
    }
  }
  headers_.push_back(Header{std::string(name), std::string(value)});
}

void ResponseWriter::addHeader(std::string_view name, std::string_view value) {
  if (headSent()) {
    return;
  }
  headers_.push_back(Header{std::string(name), std::string(value)});
}

void ResponseWriter::removeHeader(std::string_view name) {
  if (headSent()) {
    return;
  }
  headers_.erase(
      std::remove_if(headers_.begin(), headers_.end(),
                     [&](const Header& h) { return text::equalsIgnoreCase(h.name, name); }),
      headers_.end());
}

bool ResponseWriter::hasHeader(std::string_view name) const {
  return std::any_of(headers_.begin(), headers_.end(),
                     [&](const Header& h) { return text::equalsIgnoreCase(h.name, name); });
}

bool ResponseWriter::bodyAllowed() const {
  return status_ >= 200 && status_ != 204 && status_ != 304;
}

bool ResponseWriter::fail() {
  failed_ = true;
  keepAlive_ = false;
  held_.clear();
  return false;
}

bool ResponseWriter::write(std::string_view data) {
  if (failed_ || finished_) {
    return false;
  }
  if (framing_ == Framing::kFixedLength) {
    std::size_t room = declaredLength_ - std::min(declaredLength_, bodySent_ + buffered_);
    if (data.size() > room) {
      data = data.substr(0, room);
      excess_ = true;
    }
  }
  if (buffered_ + data.size() <= kBufferSize) {
    // An empty view may hold a null pointer, which memcpy must not get.
    if (!data.empty()) {
      std::memcpy(buffer_ + buffered_, data.data(), data.size());
    }
    buffered_ += data.size();
    return !excess_;
  }
  return flush(data, Stage::kWriting, FileAhead{});
}

bool ResponseWriter::sendFile(int fd, off_t offset, std::size_t length) {
  if (failed_ || finished_) {
    return false;
  }
  // A short file without a declared length is buffered like written bytes,
  // so that it goes out with a Content-Length.
  if (!headSent() && !hasHeader("Content-Length") && buffered_ + length <= kBufferSize) {
    std::size_t got = readAt(fd, offset, buffer_ + buffered_, length);
    buffered_ += got;
    return got == length || fail();
  }
  if (!flush({}, Stage::kWriting, FileAhead{.fd = fd, .offset = offset, .length = length})) {
    return false;
  }
  if (framing_ == Framing::kDiscard) {
    bodySent_ += length;
    return true;
  }
  if (framing_ == Framing::kFixedLength) {
    std::size_t room = declaredLength_ - std::min(declaredLength_, bodySent_);
    if (length > room) {
      length = room;
      excess_ = true;
    }
  }
  if (length == 0) {
    return !excess_;
  }
  bool ok;
  if (framing_ == Framing::kChunked) {
    char sizeLine[kChunkLineRoom];
    std::string_view chunkHead = chunkSizeLine(length, sizeLine);
    ok = transport_.writeParts(&chunkHead, 1, true) && transport_.sendFile(fd, offset, length);
    // The chunk's end waits for what comes next, the last chunk at least.
    held_.append(kCrlf);
  } else {
    ok = transport_.sendFile(fd, offset, length);
  }
  if (!ok) {
    return fail();
  }
  bodySent_ += length;
  return !excess_;
}

void ResponseWriter::abandon() {
  // What had left the buffer goes out, as it would have without holding
  // back; nothing after it.
  if (!failed_ && !finished_ && !held_.empty() && !send(nullptr, 0, false)) {
    fail();
  }
  finished_ = true;
  keepAlive_ = false;
}

void ResponseWriter::cutShort() {
  if (finished_) {
    return;
  }
  // Sent as a response still being written: with no length known, the
  // head announces chunks, and the final chunk never comes.
  keepAlive_ = false;
  if (!failed_) {
    flush({}, Stage::kCut, FileAhead{});
  }
  finished_ = true;
}

bool ResponseWriter::finish() {
  if (finished_) {
    return !failed_;
  }
  // Marked first: when the flush throws, the response is over all the same
  // and the connection ends with it.
  finished_ = true;
  bool ok = false;
  try {
    ok = failed_ ? false : flush({}, Stage::kLast, FileAhead{});
  } catch (...) {
    fail();
    throw;
  }
  // A body shorter than the length the handler declared leaves the peer
  // waiting for bytes that never come: only closing ends that response.
  if (framing_ == Framing::kFixedLength && bodySent_ < declaredLength_) {
    keepAlive_ = false;
  }
  return ok;
}

void ResponseWriter::buildHead(Stage stage, std::string_view more, const FileAhead& file) {
  std::string& head = held_;
  HeadHook::Verdict verdict =
      hook_ != nullptr ? hook_->beforeHead() : HeadHook::Verdict::kKeepAlive;
  if (verdict != HeadHook::Verdict::kKeepAlive) {
    keepAlive_ = false;
  }
  // The request itself was faulty: what the handler made of it is not sent,
  // unless the handler refused the request already and says why.
  if (verdict == HeadHook::Verdict::kBadRequest && status_ < 400) {
    head.append(closingPlainAnswer(400, kBadRequestBody));
    status_ = 400;
    framing_ = Framing::kDiscard;
    return;
  }

  bool allowed = bodyAllowed();
  head.append("HTTP/1.1 ");
  appendNumber(head, static_cast<std::size_t>(status_));
  head.push_back(' ');
  head.append(reasonPhrase(status_));
  head.append(kCrlf);

  bool haveType = false;
  bool haveDate = false;
  std::optional<std::size_t> declared;
  for (const Header& h : headers_) {
    if (!isToken(h.name)) {
      continue;
    }
    if (text::equalsIgnoreCase(h.name, "Content-Length")) {
      if (auto n = parseLength(h.value); n && status_ != 204 && status_ >= 200) {
        declared = n;
      }
      continue;
    }
    // Framing and connection handling belong to the writer alone.
    if (text::equalsIgnoreCase(h.name, "Transfer-Encoding")) {
      continue;
    }
    if (text::equalsIgnoreCase(h.name, "Connection")) {
      if (listHasToken(h.value, "close")) {
        keepAlive_ = false;
      }
      continue;
    }
    if (text::equalsIgnoreCase(h.name, "Content-Type")) {
      haveType = true;
    }
    if (text::equalsIgnoreCase(h.name, "Date")) {
      haveDate = true;
    }
    appendHeader(head, h.name, h.value);
  }

  std::size_t total = buffered_ + more.size();
  if (allowed && !haveType && (total > 0 || file.fd >= 0)) {
    head.append("Content-Type: ");
    if (buffered_ >= kSniffLength || (file.fd < 0 && more.empty())) {
      head.append(sniffContentType(std::string_view(buffer_, buffered_)));
    } else {
      char first[kSniffLength];
      std::size_t n = buffered_;
      std::memcpy(first, buffer_, n);
      std::size_t take = std::min(more.size(), kSniffLength - n);
      if (take > 0) {
        std::memcpy(first + n, more.data(), take);
      }
      n += take;
      if (file.fd >= 0) {
        n += readAt(file.fd, file.offset, first + n, kSniffLength - n);
      }
      head.append(n > 0 ? sniffContentType(std::string_view(first, n))
                        : "application/octet-stream");
    }
    head.append(kCrlf);
  }
  if (!haveDate) {
    head.append("Date: ");
    appendHttpDate(head);
    head.append(kCrlf);
  }

  Framing framing = Framing::kDiscard;
  if (declared) {
    head.append("Content-Length: ");
    appendNumber(head, *declared);
    head.append(kCrlf);
    framing = Framing::kFixedLength;
    declaredLength_ = *declared;
  } else if (allowed && stage == Stage::kLast) {
    // For HEAD, nothing written may mean the handler skipped the body, so
    // no length is claimed then.
    if (total > 0 || !isHead_) {
      head.append("Content-Length: ");
      appendNumber(head, total);
      head.append(kCrlf);
    }
    framing = Framing::kFixedLength;
    declaredLength_ = total;
  } else if (allowed && !isHead_) {
    // The body outgrew the buffer: HTTP/1.1 gets chunks, HTTP/1.0 the end
    // of the connection. (1xx, 204, 304 and HEAD answers frame no body.)
    if (http10_) {
      keepAlive_ = false;
      framing = Framing::kCloseDelimited;
    } else {
      head.append("Transfer-Encoding: chunked\r\n");
      framing = Framing::kChunked;
    }
  }

  if (!keepAlive_) {
    head.append("Connection: close\r\n");
  } else if (http10_) {
    head.append("Connection: keep-alive\r\n");
  }
  head.append(kCrlf);
  framing_ = isHead_ || !allowed ? Framing::kDiscard : framing;
}

bool ResponseWriter::send(const std::string_view* parts, std::size_t count, bool hold) {
  constexpr std::size_t kMaxParts = 5;  // a chunk's size line, body, more, end, last chunk
  assert(count <= kMaxParts);
  std::string_view all[kMaxParts + 1] = {held_};
  std::copy_n(parts, count, all + 1);
  bool ok = transport_.writeParts(all, count + 1, hold);
  held_.clear();
  return ok;
}

bool ResponseWriter::flush(std::string_view more, Stage stage, const FileAhead& file) {
  if (!headSent()) {
    buildHead(stage, more, file);
  }
  std::string_view body(buffer_, buffered_);
  buffered_ = 0;
  if (framing_ == Framing::kDiscard) {
    bodySent_ += body.size() + more.size();
    body = more = {};
  } else if (framing_ == Framing::kFixedLength) {
    std::size_t room = declaredLength_ - std::min(declaredLength_, bodySent_);
    if (body.size() > room) {
      body = body.substr(0, room);
      excess_ = true;
    }
    room -= body.size();
    if (more.size() > room) {
      more = more.substr(0, room);
      excess_ = true;
    }
  }
  std::size_t payload = body.size() + more.size();
  char sizeLine[kChunkLineRoom];
  std::string_view chunkHead;
  std::string_view chunkTail;
  if (framing_ == Framing::kChunked && payload > 0) {
    chunkHead = chunkSizeLine(payload, sizeLine);
    chunkTail = kCrlf;
  }
  std::string_view last =
      framing_ == Framing::kChunked && stage == Stage::kLast ? kLastChunk : std::string_view();
  if (framing_ != Framing::kDiscard) {
    bodySent_ += payload;
  }
  std::string_view parts[] = {chunkHead, body, more, chunkTail, last};
  std::size_t framed = chunkHead.size() + payload + chunkTail.size();
  if (stage == Stage::kWriting && file.length == 0 && held_.size() + framed <= kSendBatch) {
    for (std::string_view part : parts) {
      held_.append(part);
    }
    return !excess_;
  }
  // The kernel may keep a short tail back for the file (MSG_MORE) only
  // when file bytes really go out next.
  bool hold = file.length > 0 && framing_ != Framing::kDiscard &&
              (framing_ != Framing::kFixedLength || declaredLength_ > bodySent_);
  if (!send(parts, std::size(parts), hold)) {
    return fail();
  }
  return !excess_;
}

}  // namespace http
