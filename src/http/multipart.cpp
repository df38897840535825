#include "http/multipart.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include "http/tokens.h"
#include "text/ascii.h"

namespace http {
namespace {

// Bytes asked of the body per read; bounds the buffer a body streams through.
constexpr std::size_t kMultipartReadChunk = 64u << 10;
constexpr std::size_t kMaxBoundary = 70;  // longest boundary RFC 2046 allows

constexpr std::string_view kCrlf = "\r\n";

// The errors of a limit passed; their kinds tell them apart.
constexpr std::string_view kTooManyParts = "multipart: too many parts";
constexpr std::string_view kTextTooLarge = "multipart: text fields too large";
constexpr std::string_view kTooManyHeaders = "multipart: too many part headers";
constexpr std::string_view kValuesTooLarge = "multipart: the values asked for are too large";

bool isControl(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7f;
}

// bchars of RFC 2046 section 5.1.1; a space may not end the boundary.
bool validBoundary(std::string_view b) {
  if (b.empty() || b.size() > kMaxBoundary || b.back() == ' ') {
    return false;
  }
  return std::all_of(b.begin(), b.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (std::isalnum(u) && u < 0x80) ||
           std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
  });
}

using Parameters = std::vector<std::pair<std::string, std::string>>;

// Parses the parameters that follow a media type or disposition type:
// *( OWS ";" OWS [ name "=" ( token / quoted-string ) ] ) as RFC 9110 gives
// them. Names are lower-cased. A name given twice is a fault: which one a
// sender meant cannot be known.
std::optional<Parameters> parseParameters(std::string_view s) {
  Parameters out;
  std::size_t i = 0;
  auto skipSpace = [&] {
    while (i < s.size() && isOws(s[i])) {
      ++i;
    }
  };
  for (;;) {
    skipSpace();
    if (i == s.size()) {
      return out;
    }
    if (s[i] != ';') {
      return std::nullopt;
    }
    ++i;
    skipSpace();
    if (i == s.size() || s[i] == ';') {
      continue;
    }
    std::size_t nameStart = i;
    while (i < s.size() && isTokenChar(s[i])) {
      ++i;
    }
    if (i == nameStart) {
      return std::nullopt;
    }
    std::string name = text::lowerAscii(s.substr(nameStart, i - nameStart));
    skipSpace();
    if (i == s.size() || s[i] != '=') {
      return std::nullopt;
    }
    ++i;
    skipSpace();
    std::string value;
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\') {
          if (i == s.size()) {
            return std::nullopt;
          }
          c = s[i++];
        }
        if (isControl(c)) {
          return std::nullopt;
        }
        value.push_back(c);
      }
      if (!closed) {
        return std::nullopt;
      }
    } else {
      std::size_t valueStart = i;
      while (i < s.size() && isTokenChar(s[i])) {
        ++i;
      }
      if (i == valueStart) {
        return std::nullopt;
      }
      value = std::string(s.substr(valueStart, i - valueStart));
    }
    for (const auto& [seen, unused] : out) {
      if (seen == name) {
        return std::nullopt;
      }
    }
    out.emplace_back(std::move(name), std::move(value));
  }
}

const std::string* findParameter(const Parameters& params, std::string_view name) {
  for (const auto& [key, value] : params) {
    if (key == name) {
      return &value;
    }
  }
  return nullptr;
}

// The field name of a part whose Content-Disposition makes it a text field:
// form-data with a non-empty name and no filename. Anything else, including
// a disposition that does not parse, is a part to drop.
std::optional<std::string> textFieldName(const std::optional<std::string>& disposition) {
  if (!disposition) {
    return std::nullopt;
  }
  std::string_view d = *disposition;
  std::size_t semi = d.find(';');
  if (!text::equalsIgnoreCase(trimSpace(d.substr(0, semi)), "form-data")) {
    return std::nullopt;
  }
  std::optional<Parameters> params =
      parseParameters(semi == std::string_view::npos ? std::string_view() : d.substr(semi));
  if (!params) {
    return std::nullopt;
  }
  // filename* (RFC 5987 form) marks a file as surely as filename does.
  if (findParameter(*params, "filename") || findParameter(*params, "filename*")) {
    return std::nullopt;
  }
  const std::string* name = findParameter(*params, "name");
  if (name == nullptr || name->empty()) {
    return std::nullopt;
  }
  return *name;
}

enum class Delimiter { kNext, kClose, kMalformed };

// Streams one multipart body through a buffer of at most one read chunk plus
// a delimiter's length, so neither a file part nor a long preamble is held.
class MultipartReader {
 public:
  MultipartReader(BodyReader& body, std::string_view boundary, const Limits& limits)
      : body_(body), limits_(limits), delimiter_("\r\n--" + std::string(boundary)) {
    // A CRLF in front lets a delimiter on the body's first line be found
    // like every later one; it is part of the preamble and dropped.
    buf_.reserve(kMultipartReadChunk + delimiter_.size() + limits_.maxPartHeaderBytes);
    buf_ = kCrlf;
  }

  Status read(Form& form, std::size_t maxValueBytes) {
    Result<Delimiter> first = skipPreamble();
    if (!first.ok()) {
      return first.error();
    }
    if (*first == Delimiter::kClose) {
      return {};
    }
    std::size_t parts = 0;
    std::size_t headers = 0;
    std::size_t textBytes = 0;
    for (;;) {
      if (++parts > limits_.maxMultipartParts) {
        return Error{std::string(kTooManyParts), ErrorKind::kLimitPassed};
      }
      Result<std::optional<std::string>> disposition = readHeaders(headers);
      if (!disposition.ok()) {
        return disposition.error();
      }
      std::optional<std::string> name = textFieldName(*disposition);
      if (name) {
        std::size_t cost = name->size() + kMultipartFieldOverhead;
        if (cost > limits_.maxMultipartTextBytes - textBytes) {
          return Error{std::string(kTextTooLarge), ErrorKind::kLimitPassed};
        }
        textBytes += cost;
        // Only the first value of a key asked for is kept, read straight
        // into the form; every text field counts against the limit.
        int index = form.slotFor(*name);
        std::string* value = index < 0 ? nullptr : form.firstValue(static_cast<std::size_t>(index));
        Sink sink{value, limits_.maxMultipartTextBytes - textBytes,
                  maxValueBytes - std::min(maxValueBytes, form.valueBytes())};
        if (Status s = readContent(&sink); !s.ok()) {
          return s.error();
        }
        textBytes += sink.taken;
        if (value != nullptr) {
          form.countBytes(value->size());
        }
        form.countField();
      } else if (Status s = readContent(nullptr); !s.ok()) {
        return s.error();
      }
      Result<Delimiter> next = readDelimiter();
      if (!next.ok()) {
        return next.error();
      }
      if (*next == Delimiter::kMalformed) {
        return Error{"multipart: malformed delimiter line"};
      }
      if (*next == Delimiter::kClose) {
        return {};
      }
    }
  }

 private:
  std::size_t available() const { return buf_.size() - pos_; }
  std::string_view pending() const { return std::string_view(buf_).substr(pos_); }

  // Drops consumed bytes and appends one read of the body.
  Status fill() {
    buf_.erase(0, pos_);
    pos_ = 0;
    std::size_t old = buf_.size();
    buf_.resize(old + kMultipartReadChunk);
    Result<std::size_t> got = body_.read(buf_.data() + old, kMultipartReadChunk);
    if (!got.ok()) {
      buf_.resize(old);
      return got.error();
    }
    if (*got > kMultipartReadChunk) {
      return Error{"multipart: body reader overran its buffer"};
    }
    buf_.resize(old + *got);
    if (*got == 0) {
      eof_ = true;
    }
    return {};
  }

  // Reads until n bytes are pending or the body ends.
  Status ensure(std::size_t n) {
    while (available() < n && !eof_) {
      if (Status s = fill(); !s.ok()) {
        return s;
      }
    }
    return {};
  }

  // Whether the bytes after a delimiter found at offset hit of pending()
  // make it one: "--boundary" followed by padding, a line end or "--".
  // Anything else ("--boundaryX") is content that merely starts alike.
  bool endsDelimiter(std::size_t hit) const {
    std::string_view after = pending().substr(hit + delimiter_.size());
    if (after.empty()) {
      return true;
    }
    char c = after[0];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      return true;
    }
    return c == '-' && after.size() >= 2 && after[1] == '-';
  }

  // Where the content of a text field goes: into value when it is kept,
  // counted in all against room and, when kept, against valueRoom.
  struct Sink {
    std::string* value;
    std::size_t room;
    std::size_t valueRoom;
    std::size_t taken = 0;
  };

  // Moves the next n pending bytes to sink (nullptr drops them uncounted).
  Status take(std::size_t n, Sink* sink) {
    if (sink != nullptr) {
      if (n > sink->room - sink->taken) {
        return Error{std::string(kTextTooLarge), ErrorKind::kLimitPassed};
      }
      if (sink->value != nullptr) {
        if (n > sink->valueRoom - sink->value->size()) {
          return Error{std::string(kValuesTooLarge), ErrorKind::kValuesTooLarge};
        }
        appendGrowing(*sink->value, std::string_view(buf_).substr(pos_, n),
                      std::min(sink->room, sink->valueRoom));
      }
      sink->taken += n;
    }
    pos_ += n;
    return {};
  }

  // Moves the content of a part, or the preamble, to sink and stops at the
  // CRLF of the delimiter that ends it. With onCrlf, pos_ stands on the CRLF
  // that ended the header block (or on the leading CRLF): not content, but
  // also the delimiter's own CRLF when the content is empty.
  Status readContent(Sink* sink, bool onCrlf = true) {
    const std::size_t dlen = delimiter_.size();
    if (onCrlf) {
      if (Status s = ensure(dlen + 2); !s.ok()) {
        return s;
      }
      if (pending().starts_with(delimiter_) && endsDelimiter(0)) {
        return {};
      }
      pos_ += kCrlf.size();
    }
    std::size_t from = 0;
    for (;;) {
      std::size_t hit = pending().find(delimiter_, from);
      if (hit == std::string_view::npos) {
        // Keep a tail that may be the start of a delimiter cut by a read.
        std::size_t safe = available() >= dlen ? available() - (dlen - 1) : 0;
        if (Status s = take(safe, sink); !s.ok()) {
          return s;
        }
        if (eof_) {
          return Error{"multipart: body ends before its close delimiter"};
        }
        if (Status s = fill(); !s.ok()) {
          return s;
        }
        from = 0;
        continue;
      }
      // Two bytes after the boundary are needed to tell "--" from content.
      if (available() - hit - dlen < 2 && !eof_) {
        if (Status s = take(hit, sink); !s.ok()) {
          return s;
        }
        if (Status s = fill(); !s.ok()) {
          return s;
        }
        from = 0;
        continue;
      }
      if (!endsDelimiter(hit)) {
        from = hit + 1;
        continue;
      }
      return take(hit, sink);
    }
  }

  // Consumes a delimiter found by readContent, its transport padding and
  // the line end or "--" after it. A malformed tail is left unconsumed from
  // its first offending byte on.
  Result<Delimiter> readDelimiter() {
    pos_ += delimiter_.size();
    if (Status s = ensure(2); !s.ok()) {
      return s.error();
    }
    bool close = pending().starts_with("--");
    if (close) {
      pos_ += 2;
    }
    for (;;) {
      if (Status s = ensure(1); !s.ok()) {
        return s.error();
      }
      if (available() == 0 || !isOws(buf_[pos_])) {
        break;
      }
      ++pos_;
    }
    if (Status s = ensure(2); !s.ok()) {
      return s.error();
    }
    if (close && available() == 0) {
      return Delimiter::kClose;
    }
    if (!pending().starts_with(kCrlf)) {
      return Delimiter::kMalformed;
    }
    // After the close delimiter comes the epilogue, which is never read.
    if (close) {
      return Delimiter::kClose;
    }
    pos_ += kCrlf.size();
    return Delimiter::kNext;
  }

  // Skips the preamble: everything up to the first well-formed delimiter.
  // Lines there that only resemble one are text like any other.
  Result<Delimiter> skipPreamble() {
    bool onCrlf = true;
    for (;;) {
      if (Status s = readContent(nullptr, onCrlf); !s.ok()) {
        return s.error();
      }
      Result<Delimiter> d = readDelimiter();
      if (!d.ok() || *d != Delimiter::kMalformed) {
        return d;
      }
      // What readDelimiter consumed holds no CR, so no delimiter can start
      // in it: the search goes on from the offending byte.
      onCrlf = false;
    }
  }

  // Reads one header block up to its blank line, whose CRLF is left pending
  // for readContent. Returns the first Content-Disposition value; other
  // headers are checked and counted, then dropped.
  Result<std::optional<std::string>> readHeaders(std::size_t& headers) {
    std::size_t used = 0;
    std::optional<std::string> disposition;
    std::string name;
    std::string value;
    bool open = false;
    auto finish = [&] {
      if (open && !disposition && text::equalsIgnoreCase(name, "Content-Disposition")) {
        disposition = std::string(trimSpace(value));
      }
      open = false;
    };
    for (;;) {
      Result<std::string_view> line = readLine(limits_.maxPartHeaderBytes - used);
      if (!line.ok()) {
        return line.error();
      }
      used += line->size() + kCrlf.size();
      if (line->empty()) {
        finish();
        pos_ -= kCrlf.size();
        return disposition;
      }
      if (std::any_of(line->begin(), line->end(), isControl)) {
        return Error{"multipart: malformed part header"};
      }
      if (isOws(line->front())) {
        // A folded line continues the header before it (RFC 5322 2.2.3).
        if (!open) {
          return Error{"multipart: malformed part header"};
        }
        value += *line;
        continue;
      }
      finish();
      std::size_t colon = line->find(':');
      if (colon == std::string_view::npos || colon == 0 ||
          !std::all_of(line->begin(), line->begin() + static_cast<std::ptrdiff_t>(colon),
                       isTokenChar)) {
        return Error{"multipart: malformed part header"};
      }
      if (++headers > limits_.maxMultipartHeaders) {
        return Error{std::string(kTooManyHeaders), ErrorKind::kLimitPassed};
      }
      name = std::string(line->substr(0, colon));
      value = std::string(line->substr(colon + 1));
      open = true;
    }
  }

  // The next CRLF-terminated line, without its CRLF, when it fits in room
  // bytes with its CRLF. The view lasts until the next read.
  Result<std::string_view> readLine(std::size_t room) {
    for (;;) {
      std::size_t end = pending().find(kCrlf);
      if (end != std::string_view::npos) {
        if (end + kCrlf.size() > room) {
          return Error{"multipart: part header too large"};
        }
        std::string_view line = pending().substr(0, end);
        pos_ += end + kCrlf.size();
        return line;
      }
      if (available() >= room) {
        return Error{"multipart: part header too large"};
      }
      if (eof_) {
        return Error{"multipart: body ends inside part headers"};
      }
      if (Status s = fill(); !s.ok()) {
        return s.error();
      }
    }
  }

  BodyReader& body_;
  const Limits& limits_;
  std::string delimiter_;  // CRLF "--" boundary
  std::string buf_;        // bytes read; those from pos_ on are not yet consumed
  std::size_t pos_ = 0;
  bool eof_ = false;
};

}  // namespace

Status readMultipart(BodyReader& body, std::string_view boundary, Form& form,
                     std::size_t maxValueBytes, const Limits& limits) {
  if (!validBoundary(boundary)) {
    return Error{"multipart: invalid boundary"};
  }
  Status read = MultipartReader(body, boundary, limits).read(form, maxValueBytes);
  if (!read.ok()) {
    form.clear();
  }
  return read;
}

Result<std::string> boundaryParameter(std::string_view contentType) {
  std::size_t semi = contentType.find(';');
  if (semi == std::string_view::npos) {
    return Error{"multipart: no boundary"};
  }
  std::optional<Parameters> params = parseParameters(contentType.substr(semi));
  if (!params) {
    return Error{"multipart: malformed Content-Type parameters"};
  }
  const std::string* boundary = findParameter(*params, "boundary");
  if (boundary == nullptr) {
    return Error{"multipart: no boundary"};
  }
  return *boundary;
}

}  // namespace http
