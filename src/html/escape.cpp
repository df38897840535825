#include "html/escape.h"

#include <array>
#include <charconv>

#include "text/ascii.h"
#include "text/html_escape.h"
#include "text/percent.h"

namespace html {

bool Output::flush() {
  const std::size_t size = static_cast<std::size_t>(pos_ - begin_);
  if (size != 0 && !failed_ && !sink_.write(std::string_view(begin_, size))) {
    failed_ = true;
  }
  flushed_ += size;
  pos_ = begin_;
  return !failed_;
}

void Output::appendSlow(std::string_view s) {
  while (!s.empty()) {
    if (pos_ == end_) {
      flush();
    }
    std::size_t room = static_cast<std::size_t>(end_ - pos_);
    if (pos_ == begin_ && s.size() >= room) {
      // Large enough to go out as it is, without a copy.
      if (!failed_ && !sink_.write(s)) {
        failed_ = true;
      }
      flushed_ += s.size();
      return;
    }
    std::size_t n = s.size() < room ? s.size() : room;
    std::memcpy(pos_, s.data(), n);
    pos_ += n;
    s.remove_prefix(n);
  }
}

namespace {

using Table = text::ByteReplacements;

// The replacements of HTML text, RCDATA and quoted attribute values: those
// of every page of the service.
constexpr Table makeHtmlTable() { return text::kHtmlReplacements; }

// Unquoted attribute values also lose everything that could end them.
constexpr Table makeUnquotedTable() {
  Table t = makeHtmlTable();
  t['\t'] = "&#9;";
  t['\n'] = "&#10;";
  t['\v'] = "&#11;";
  t['\f'] = "&#12;";
  t['\r'] = "&#13;";
  t[' '] = "&#32;";
  t['='] = "&#61;";
  t['`'] = "&#96;";
  return t;
}

constexpr Table kHtmlTable = makeHtmlTable();
constexpr Table kUnquotedTable = makeUnquotedTable();

constexpr Table makeJsTable() {
  Table t{};
  constexpr std::string_view kControls[32] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
  for (int i = 0; i < 32; ++i) {
    t[static_cast<std::size_t>(i)] = kControls[i];
  }
  t['\\'] = "\\\\";
  t['"'] = "\\u0022";
  t['\''] = "\\u0027";
  t['<'] = "\\u003c";
  t['>'] = "\\u003e";
  t['&'] = "\\u0026";
  // Neither can end a template literal or open a substitution in one.
  t['`'] = "\\u0060";
  t['$'] = "\\u0024";
  // An escaped slash cannot end a regular expression the value was wrongly
  // believed to be outside of.
  t['/'] = "\\/";
  return t;
}

constexpr Table kJsTable = makeJsTable();

// Appends s to w, replacing the bytes the table names.
template <class W>
void replaceOnto(std::string_view s, const Table& table, W& w) {
  text::replaceBytesTo(s, table, w);
}

struct RawWriter {
  Output& out;
  void append(std::string_view s) { out.append(s); }
};

template <bool kUnquoted>
struct HtmlWriter {
  Output& out;
  void append(std::string_view s) { replaceOnto(s, kUnquoted ? kUnquotedTable : kHtmlTable, out); }
};

// After a bare "&" of the template: a letter or "#" first would go on with
// it as a character reference, so that one is written as a reference of
// its own, which a browser decodes back to it.
template <bool kUnquoted>
struct AfterAmpWriter {
  Output& out;
  bool first = true;
  void append(std::string_view s) {
    if (first && !s.empty()) {
      first = false;
      const char c = s[0];
      if (text::isAlpha(c) || c == '#') {
        char digits[8] = {'&', '#'};
        auto end = std::to_chars(digits + 2, digits + sizeof digits - 1, static_cast<int>(c)).ptr;
        *end++ = ';';
        out.append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
        s.remove_prefix(1);
      }
    }
    HtmlWriter<kUnquoted>{out}.append(s);
  }
};

template <class W>
void jsBody(std::string_view s, W& w) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::string_view r = kJsTable[b];
    std::size_t length = 1;
    if (b == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
      // U+2028 and U+2029 end a line, and so a string, in older engines.
      const auto third = static_cast<unsigned char>(s[i + 2]);
      if (third == 0xA8) {
        r = "\\u2028";
      }
      if (third == 0xA9) {
        r = "\\u2029";
      }
      if (!r.empty()) {
        length = 3;
      }
    }
    if (r.empty()) {
      continue;
    }
    w.append(s.substr(run, i - run));
    w.append(r);
    run = i + length;
    i += length - 1;
  }
  w.append(s.substr(run));
}

// A URL in a srcset, where "," and white space split candidates.
constexpr text::PercentSet kSrcsetUrl{":/?#[]@!$&'()*+;=", true};

template <class W>
void appendInteger(std::int64_t n, W& w) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  w.append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

template <Content C, class W>
void printContent(const Value& v, W& w) {
  if (v.kind() == Value::Kind::kInteger) {
    const std::int64_t n = v.asInteger();
    if constexpr (C == Content::kJsValue) {
      // In parentheses a negative number cannot merge with a minus before it.
      if (n < 0) {
        w.append("(");
        appendInteger(n, w);
        w.append(")");
        return;
      }
    }
    appendInteger(n, w);
    return;
  }
  const std::string_view s = v.kind() == Value::Kind::kText ? v.asText() : std::string_view();
  if constexpr (C == Content::kText) {
    w.append(s);
  } else if constexpr (C == Content::kUrlStart) {
    // A scheme that could run script or open a document gives kUnsafeUrl.
    if (hasSafeScheme(s)) {
      text::percentEncodeTo(s, text::kUrlNormalize, w);
    } else {
      w.append(kUnsafeUrl);
    }
  } else if constexpr (C == Content::kUrlPath) {
    text::percentEncodeTo(s, text::kUrlNormalize, w);
  } else if constexpr (C == Content::kUrlAfterSlash) {
    if (!s.empty() && s[0] == '/') {
      w.append("%2F");
      text::percentEncodeTo(s.substr(1), text::kUrlNormalize, w);
    } else {
      text::percentEncodeTo(s, text::kUrlNormalize, w);
    }
  } else if constexpr (C == Content::kSrcsetStart) {
    // An empty value would let the template's text after it be the URL.
    if (!s.empty() && hasSafeScheme(s)) {
      text::percentEncodeTo(s, kSrcsetUrl, w);
    } else {
      w.append(kUnsafeUrl);
    }
  } else if constexpr (C == Content::kUrlQuery) {
    text::percentEncodeTo(s, text::kQueryValue, w);
  } else if constexpr (C == Content::kJsValue) {
    w.append("\"");
    jsBody(s, w);
    w.append("\"");
  } else if constexpr (C == Content::kJsString) {
    jsBody(s, w);
  } else {
    w.append(isSafeCss(s) ? s : kUnsafeCss);
  }
}

template <Content C, Outer O>
void printValue(const Value& v, Output& out) {
  if constexpr (O == Outer::kNone) {
    RawWriter w{out};
    printContent<C>(v, w);
  } else if constexpr (O == Outer::kHtml) {
    HtmlWriter<false> w{out};
    printContent<C>(v, w);
  } else if constexpr (O == Outer::kHtmlAfterAmp || O == Outer::kHtmlUnquotedAfterAmp) {
    AfterAmpWriter<O == Outer::kHtmlUnquotedAfterAmp> w{out};
    printContent<C>(v, w);
  } else {
    const std::uint64_t before = out.produced();
    HtmlWriter<true> w{out};
    printContent<C>(v, w);
    // An empty value at the start of an unquoted attribute would let the
    // next attribute become its value.
    if (O == Outer::kHtmlUnquotedStart && out.produced() == before) {
      out.append(kEmptyUnquoted);
    }
  }
}

template <Content C>
constexpr std::array<PrintFn, 6> printers() {
  return {&printValue<C, Outer::kNone>,         &printValue<C, Outer::kHtml>,
          &printValue<C, Outer::kHtmlUnquoted>, &printValue<C, Outer::kHtmlUnquotedStart>,
          &printValue<C, Outer::kHtmlAfterAmp>, &printValue<C, Outer::kHtmlUnquotedAfterAmp>};
}

// Each content's printers at the content's own index, whatever the order
// the contents are listed in.
template <Content... Cs>
constexpr std::array<std::array<PrintFn, 6>, sizeof...(Cs)> printerTable() {
  std::array<std::array<PrintFn, 6>, sizeof...(Cs)> t{};
  ((t[static_cast<std::size_t>(Cs)] = printers<Cs>()), ...);
  return t;
}

constexpr auto kPrinters =
    printerTable<Content::kText, Content::kUrlStart, Content::kUrlPath, Content::kUrlQuery,
                 Content::kJsValue, Content::kJsString, Content::kCss, Content::kUrlAfterSlash,
                 Content::kSrcsetStart>();

}  // namespace

PrintFn printerFor(Escaper escaper) {
  return kPrinters[static_cast<std::size_t>(escaper.content)]
                  [static_cast<std::size_t>(escaper.outer)];
}

bool hasSafeScheme(std::string_view url) {
  std::size_t begin = 0;
  std::size_t end = url.size();
  while (begin < end && static_cast<unsigned char>(url[begin]) <= 0x20) {
    ++begin;
  }
  while (end > begin && static_cast<unsigned char>(url[end - 1]) <= 0x20) {
    --end;
  }
  char scheme[6];
  std::size_t length = 0;
  bool tooLong = false;
  for (std::size_t i = begin; i < end; ++i) {
    char c = url[i];
    if (c == '\t' || c == '\n' || c == '\r') {
      continue;
    }
    if (c == ':') {
      if (tooLong) {
        return false;
      }
      std::string_view s(scheme, length);
      return s == "http" || s == "https" || s == "mailto";
    }
    // A "/" or "?" first makes a relative URL. A "#" does not end the
    // search, so text that looks like a character reference (&#x6A;) can
    // never hide a scheme.
    if (c == '/' || c == '?') {
      return true;
    }
    if (length == sizeof scheme) {
      tooLong = true;
    } else {
      scheme[length++] = text::toLower(c);
    }
  }
  return true;
}

bool isSafeCss(std::string_view value) {
  for (char c : value) {
    bool ok = text::isAlnum(c) || c == ' ' || c == '#' || c == '.' || c == '%' || c == '-' ||
              c == '_' || c == ',';
    if (!ok) {
      return false;
    }
  }
  return true;
}

}  // namespace html
