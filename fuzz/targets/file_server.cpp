// Range and conditional headers, and request paths, through the static file
// service, on a tree of files with a fixed modification time. Every answer
// must be a well-formed response whose body is the bytes it claims: the
// whole file, the one range named by Content-Range, or multipart/byteranges
// parts each holding the bytes its own Content-Range names. No path reaches
// the file beside the tree's root, and no file name is markup in a listing.
#include "http/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "http/path.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "support/fuzz_support.h"

namespace {

// The last check of the entry point spells this time out as header text, so the two must change
// together.
constexpr std::time_t kModified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
constexpr std::size_t kFileSize = 1000;
constexpr std::string_view kIndex = "<p>index</p>\n";
// File content is lower-case letters only, so a served file cannot hold this text by chance.
constexpr std::string_view kSecret = "QM-SECRET-OUTSIDE-THE-ROOT";
// The name holds the characters that HTML text and attributes must escape. The entry point looks
// for its raw "<c>" in the body.
constexpr std::string_view kMarkupName = "<c>&\"q\" 'x'.txt";

constexpr std::array<std::string_view, 5> kMethods = {"GET", "HEAD", "POST", "PUT", "DELETE"};
// "/dir" holds an index.html and "/list" does not, so one path is answered from a file and the
// other has only its entries to show. "/f.txt/" puts a slash after a regular file and has no
// expected bytes, so a 206 or 416 for it fails.
constexpr std::array<std::string_view, 6> kPaths = {"/f.txt", "/data",  "/empty.txt",
                                                    "/dir/",  "/list/", "/f.txt/"};
// "Range" stands twice so that two of the seven remainders pick it.
constexpr std::array<std::string_view, 7> kHeaders = {
    "Range", "If-Range", "If-Match", "If-None-Match", "If-Modified-Since", "If-Unmodified-Since",
    "Range"};

std::string fileContent() {
  std::string s(kFileSize, '\0');
  // Neighbouring bytes differ by 7 or 8 letters modulo 26, so a range shifted by one byte never
  // compares equal. Byte 0 is 'a', byte 1 'h', and byte 26 is (182 + 1) % 26 = 1, 'b', so the
  // second row does not repeat the first. The pattern starts again after 676 bytes.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

// base/secret.txt beside base/root, which is served.
struct Tree {
  std::string base;
  std::string root;
  // Initialised before the constructor body runs, which writes it to two files; later it is what
  // answers are compared with.
  std::string content = fileContent();

  Tree() {
    // mkdtemp replaces the X characters in place, so this must be a writable array, and base is
    // copied from it only afterwards.
    char pattern[] = "/tmp/qm-fuzz-files.XXXXXX";
    fuzz::check(::mkdtemp(pattern) != nullptr, "a temporary directory can be made");
    base = pattern;
    root = base + "/root";
    std::filesystem::create_directory(root);
    // The path goes through root and back up to base, so root must already exist for it to
    // resolve.
    write("/../secret.txt", kSecret);
    write("/f.txt", content);
    write("/data", content);
    write("/empty.txt", "");
    std::filesystem::create_directory(root + "/dir");
    write("/dir/index.html", kIndex);
    std::filesystem::create_directory(root + "/list");
    write("/list/a.txt", "a");
    write("/list/" + std::string(kMarkupName), "m");
    std::filesystem::create_directory(root + "/list/sub dir");
    // Times are set last because creating an entry in a directory changes that directory's
    // modification time. The entries inside "/list" keep their real times.
    for (std::string_view name :
         {"/f.txt", "/data", "/empty.txt", "/dir/index.html", "/dir", "/list"}) {
      timespec times[2] = {{kModified, 0}, {kModified, 0}};
      ::utimensat(AT_FDCWD, (root + std::string(name)).c_str(), times, 0);
    }
  }
  ~Tree() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }
  // The name is appended to root as it stands, so it must start with a slash. A short write counts
  // as a failure and is not continued.
  void write(std::string_view name, std::string_view data) const {
    int fd =
        ::open((root + std::string(name)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    fuzz::check(fd >= 0, "a tree file can be written");
    fuzz::check(::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()),
                "a tree file is written whole");
    ::close(fd);
  }
};

const Tree& tree() {
  static const Tree t;
  return t;
}

// "bytes FIRST-LAST/SIZE" checked against the file; the range it names.
std::optional<std::pair<std::size_t, std::size_t>> parseContentRange(std::string_view v,
                                                                     std::size_t fileSize) {
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  std::size_t dash = v.find('-');
  std::size_t slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return std::nullopt;
  auto number = [](std::string_view s) -> std::optional<std::size_t> {
    // Eighteen digits always fit in 64 bits, so stoull cannot throw for range. The digit test also
    // refuses the signs and leading spaces that stoull would accept.
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    return std::stoull(std::string(s));
  };
  auto first = number(v.substr(0, dash));
  auto last = number(v.substr(dash + 1, slash - dash - 1));
  auto total = number(v.substr(slash + 1));
  if (!first || !last || !total || *total != fileSize || *first > *last || *last >= fileSize)
    return std::nullopt;
  // Gives offset and length, not first and last. The last position is inclusive, so "bytes
  // 0-99/1000" becomes {0, 100}.
  return std::pair{*first, *last - *first + 1};
}

void checkPartial(const fuzz::Response& r, std::string_view content) {
  std::string_view type = r.header("Content-Type").value_or("");
  constexpr std::string_view kMultipart = "multipart/byteranges; boundary=";
  if (!type.starts_with(kMultipart)) {
    auto range = parseContentRange(r.header("Content-Range").value_or(""), content.size());
    fuzz::check(range.has_value(), "a single range names a part of the file");
    fuzz::check(r.body == content.substr(range->first, range->second),
                "a single range carries its bytes");
    return;
  }
  // All that follows "boundary=" is taken as the boundary, so a quoted value or a further
  // parameter would fail the match below.
  std::string dash = "--" + std::string(type.substr(kMultipart.size()));
  std::string_view body = r.body;
  std::size_t parts = 0;
  std::size_t total = 0;
  for (;;) {
    // The line end before a boundary belongs to the delimiter, not to the part's bytes; the first
    // boundary opens the body without one.
    if (parts > 0) {
      fuzz::check(body.starts_with("\r\n"), "parts are separated by a line end");
      body.remove_prefix(2);
    }
    fuzz::check(body.starts_with(dash), "every part starts at the boundary");
    body.remove_prefix(dash.size());
    // The closing mark must be all that is left, so text after the last boundary fails the next
    // check.
    if (body == "--\r\n") break;
    fuzz::check(body.starts_with("\r\n"), "a boundary line ends");
    body.remove_prefix(2);
    std::size_t end = body.find("\r\n\r\n");
    fuzz::check(end != std::string_view::npos, "a part head ends");
    std::string_view head = body.substr(0, end);
    body.remove_prefix(end + 4);
    std::size_t at = head.find("Content-Range: ");
    fuzz::check(at != std::string_view::npos, "every part names its range");
    std::string_view value = head.substr(at + 15);
    // The head was cut before its final line end, so when this is its last header find gives npos
    // and substr keeps the whole rest.
    value = value.substr(0, value.find("\r\n"));
    auto range = parseContentRange(value, content.size());
    // The size is compared first because substr would silently shorten a part that is cut off.
    fuzz::check(range && body.size() >= range->second,
                "a part's range lies in the file and the body");
    fuzz::check(body.substr(0, range->second) == content.substr(range->first, range->second),
                "a part carries the bytes of its range");
    // The part's length comes from its range, not from a search for the next boundary, so file
    // bytes are never scanned for delimiters.
    body.remove_prefix(range->second);
    total += range->second;
    ++parts;
  }
  fuzz::check(parts >= 2, "a multipart answer has several parts");
  // Overlapping ranges can each be valid and still fail here: 0-599 and 300-899 sum to 1200 of
  // 1000 bytes.
  fuzz::check(total <= content.size(), "the parts ask no more than the file holds");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Called before the server is constructed, so at exit the server is destroyed first and the
  // directory removed after it.
  const Tree& files = tree();
  static const http::FileServer server(files.root);
  fuzz::Input in(data, size);
  std::string method(kMethods[in.byte() % kMethods.size()]);
  // Selectors past the fixed paths take the request target from the first
  // line; its answers are checked for what holds for any path.
  std::uint8_t selector = in.byte() % (kPaths.size() + 2);
  // With six fixed paths the selector runs from 0 to 7, and 6 and 7 take a line. For a fixed path
  // no line is consumed, so the first one is already a header.
  bool fixed = selector < kPaths.size();
  std::string path(fixed ? kPaths[selector] : in.line());
  std::vector<http::Header> headers;
  while (!in.empty()) {
    std::string_view line = in.line();
    if (line.empty()) continue;
    // The first byte picks the header and the rest is its value: 'F' is 70, 70 % 7 = 0, so
    // "Fbytes=0-9" sends "Range: bytes=0-9". The cast keeps bytes above 127 from giving a negative
    // index.
    headers.push_back({std::string(kHeaders[static_cast<unsigned char>(line[0]) % kHeaders.size()]),
                       std::string(line.substr(1))});
  }
  http::Request request = http::Request::make(method, path, std::move(headers));
  fuzz::StringTransport transport;
  {
    http::ResponseWriter writer(transport, request, true);
    server.serve(request, writer);
    writer.finish();
  }

  std::string_view raw = transport.out;
  std::optional<fuzz::Response> r = fuzz::takeResponse(raw, method == "HEAD");
  // takeResponse moves raw past what it parsed, so anything left over is output after the
  // response.
  fuzz::check(r.has_value() && raw.empty(), "the answer is one well-formed response");
  bool head = method == "HEAD";
  fuzz::check(r->body.find(kSecret) == std::string::npos,
              "no path reaches a file outside the root");
  fuzz::check(r->body.find("<c>") == std::string::npos, "a file name is never markup in a listing");
  // The bytes each path serves; the listing's are not checked.
  std::string name = fixed ? path : http::cleanPath(request.path);
  // Unset means the expected bytes are unknown and body comparisons are skipped. This differs from
  // the set but empty view for "/empty.txt", which is still compared.
  std::optional<std::string_view> content;
  if (name == "/f.txt" || name == "/data") content = files.content;
  if (name == "/empty.txt") content = "";
  if (name == "/dir/" || name == "/dir/index.html") content = kIndex;
  switch (r->status) {
    case 200:
      if (content && !head)
        fuzz::check(r->body == *content, "a whole answer carries the whole file");
      break;
    case 206:
      fuzz::check(!fixed || (content && !content->empty()),
                  "only a non-empty file is answered in parts");
      if (content && !head) checkPartial(*r, *content);
      break;
    case 416:
      fuzz::check(!fixed || (content && r->header("Content-Range") ==
                                            "bytes */" + std::to_string(content->size())),
                  "an unsatisfiable range names the file's length");
      break;
    case 304:
    case 412:
      fuzz::check(r->body.empty(), "a refused condition carries no body");
      break;
    case 301:
      fuzz::check(r->header("Location").has_value(), "a redirect names its target");
      break;
    case 403:
    case 404:
    case 500:
      fuzz::check(!fixed, "every fixed path names something that can be served");
      break;
    default:
      fuzz::check(false, "the file service answers 200, 206, 301, 304, 403, 404, 412, 416 or 500");
  }
  // "/list/" is exempt from the check on the fixed time; HEAD answers are not.
  if (fixed && (r->status == 304 || r->status == 200 || r->status == 206))
    if (path != "/list/")
      fuzz::check(r->header("Last-Modified") == "Sun, 06 Nov 1994 08:49:37 GMT",
                  "the fixed time is the last modification");
  return 0;
}
