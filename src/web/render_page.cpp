#include "web/render_page.h"

#include <algorithm>
#include <charconv>

#include "http/sniff.h"
#include "output.h"
#include "text/ascii.h"

namespace web {
namespace {

class ResponseSink : public html::Sink {
 public:
  explicit ResponseSink(http::ResponseWriter& response) : response_(response) {}
  bool write(std::string_view data) override { return response_.write(data); }

 private:
  http::ResponseWriter& response_;
};

// Holds the first `limit` bytes of a page and says "enough" at the first
// byte past them, which stops the template there.
class FirstBytesSink : public html::Sink {
 public:
  explicit FirstBytesSink(std::size_t limit) : limit_(limit) {}
  bool write(std::string_view data) override {
    const std::size_t room = limit_ - bytes_.size();
    bytes_.append(data.substr(0, room));
    if (data.size() > room) {
      full_ = true;
      return false;
    }
    return true;
  }
  const std::string& bytes() const { return bytes_; }
  // Whether the page went on past the limit.
  bool full() const { return full_; }

 private:
  std::size_t limit_;
  std::string bytes_;
  bool full_ = false;
};

bool allDigits(std::string_view s) {
  if (s.empty()) {
    return false;
  }
  for (char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

}  // namespace

void renderPage(http::ResponseWriter& response, const std::string& path,
                const html::Bindings& data) {
  Result<html::Template> parsed = html::Template::parseFile(path);
  if (!parsed.ok()) {
    printLine(parsed.error().text);
    return;
  }
  ResponseSink sink(response);
  if (Status failed = parsed->execute(data, sink); !failed.ok()) {
    printLine(failed.error().text);
    // What was written stays sent, but the page must not read as whole.
    response.cutShort();
  }
}

std::optional<std::size_t> firstBytesAsked(const http::Request& request) {
  if (request.method != "GET" || request.header("If-Range")) {
    return std::nullopt;
  }
  const std::vector<std::string_view> values = request.headerValues("Range");
  if (values.size() != 1) {
    return std::nullopt;
  }
  constexpr std::string_view kFromStart = "bytes=0-";
  std::string_view value = values.front();
  if (value.size() <= kFromStart.size() ||
      !text::equalsIgnoreCase(value.substr(0, kFromStart.size()), kFromStart)) {
    return std::nullopt;
  }
  const std::string_view last = value.substr(kFromStart.size());
  std::size_t end = 0;
  if (!allDigits(last) ||
      std::from_chars(last.data(), last.data() + last.size(), end).ec != std::errc() ||
      end >= kMaxFirstBytes) {
    return std::nullopt;
  }
  return end + 1;
}

void renderPageStart(http::ResponseWriter& response, const std::string& path,
                     const html::Bindings& data, std::size_t first) {
  Result<html::Template> parsed = html::Template::parseFile(path);
  if (!parsed.ok()) {
    printLine(parsed.error().text);
    return;
  }
  // One byte more than the part tells a page that goes on from one that ends
  // there. A part is given the type its whole page would be sniffed as, so
  // a short one keeps the bytes the sniffing looks at.
  FirstBytesSink sink(std::max(first + 1, http::kSniffLength));
  const Status made = parsed->execute(data, sink);
  // Stopped by the sink: the part asked for is all there, and nothing failed.
  if (!made.ok() && !sink.full()) {
    printLine(made.error().text);
    response.write(sink.bytes());
    response.cutShort();
    return;
  }
  std::string_view body = sink.bytes();
  if (body.size() > first) {
    response.setStatus(206);
    response.setHeader("Content-Range", "bytes 0-" + std::to_string(first - 1) + "/*");
    response.setHeader("Content-Type", http::sniffContentType(body));
    body = body.substr(0, first);
  }
  response.setHeader("Content-Length", std::to_string(body.size()));
  response.write(body);
}

}  // namespace web
