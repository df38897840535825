// The template engine end to end: lexer, parser, contextual escaper and
// executor on arbitrary template sources, executed with hostile values into
// a sink that stops taking output after a while. A value may never put
// markup of its own into the page: the marker characters every bound text
// carries ("<qm", "\"qm", "'qm") only ever reach the output escaped. The
// page is also read back the way a browser reads it: no "qm" of a value may
// stand in script as code (outside a string, template text or a regular
// expression after an if's condition), and no URL (of an attribute, a
// srcset candidate or a refresh) may get a scheme, or a host after a "/",
// from a value.
#include "html/template.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/alert.h"
#include "support/fuzz_support.h"

namespace {

constexpr std::size_t kMaxOutput = 1u << 20;  // bounds what one input may print
constexpr std::size_t kMaxLoopsForPairs = 8;  // more loops than this iterate lists of one

constexpr std::array<std::string_view, 4> kMarkers = {"<qm", "\"qm", "'qm", "</script"};

using namespace std::literals;

// Every bound text holds the markers and other bytes that escaping treats
// specially, behind a prefix that varies per place. (Written as string_view
// literals: the NUL must not end the first one.)
constexpr std::array<std::string_view, 6> kHostile = {
    "v<qm\"qm'qm&amp;+\x00 </script><!-- --> javascript:alert(1) \xE2\x80\xA8`qm${qm}`["sv,
    "javascript:<qm\"qm'qm",
    " \tJaVaScRiPt:<qm\"qm'qm\\",
    "red;}<qm\"qm'qm/*",
    "jsqm",                             // all scheme letters: a ':' after it would make it a scheme
    "/qm.example/x, javascript:qm 2x",  // a host after a "/"; more srcset candidates
};

// The fields of an alert as the board's records offer them, Id first.
constexpr const auto& kFields = alerts::kFieldNames;

class Texts : public html::List {
 public:
  explicit Texts(std::size_t n) : n_(n) {}
  std::size_t size() const override { return n_; }
  html::Value at(std::size_t i) const override {
    return html::Value::text(kHostile[i % kHostile.size()]);
  }

 private:
  std::size_t n_;
};

class AlertRecord : public html::Record {
 public:
  AlertRecord(std::int64_t id, const html::List& items) : id_(id), items_(items) {}
  int fieldIndex(std::string_view name) const override {
    for (std::size_t i = 0; i < kFields.size(); ++i)
      if (kFields[i] == name) return static_cast<int>(i);
    return name == "Items" ? static_cast<int>(kFields.size()) : -1;
  }
  html::Value field(int index) const override {
    if (index == 0) return html::Value::integer(id_);
    if (index == static_cast<int>(kFields.size())) return html::Value::list(items_);
    return html::Value::text(kHostile[static_cast<std::size_t>(index) % kHostile.size()]);
  }

 private:
  std::int64_t id_;
  const html::List& items_;
};

class Records : public html::List {
 public:
  explicit Records(std::vector<AlertRecord> records) : records_(std::move(records)) {}
  std::size_t size() const override { return records_.size(); }
  html::Value at(std::size_t i) const override { return html::Value::record(records_[i]); }

 private:
  std::vector<AlertRecord> records_;
};

class CappedSink : public html::Sink {
 public:
  bool write(std::string_view data) override {
    if (text.size() + data.size() > kMaxOutput) return false;
    text.append(data);
    return true;
  }
  std::string text;
};

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool startsWithNoCase(std::string_view s, std::size_t at, std::string_view what) {
  if (s.size() - at < what.size()) return false;
  for (std::size_t k = 0; k < what.size(); ++k)
    if (lower(s[at + k]) != what[k]) return false;
  return true;
}

// Character references as a browser decodes them in an attribute value, as
// far as ASCII goes: every numeric one, and the named ones that stand for
// ASCII characters. Others stay as written; what they stand for steers
// neither script nor URLs.
std::string decodeReferences(std::string_view s) {
  struct Named {
    std::string_view name;
    char c;
    bool legacy;  // also decoded without ";"
  };
  static constexpr Named kNamed[] = {
      {"amp", '&', true},
      {"AMP", '&', true},
      {"lt", '<', true},
      {"LT", '<', true},
      {"gt", '>', true},
      {"GT", '>', true},
      {"quot", '"', true},
      {"QUOT", '"', true},
      {"Tab", '\t', false},
      {"NewLine", '\n', false},
      {"excl", '!', false},
      {"num", '#', false},
      {"dollar", '$', false},
      {"percnt", '%', false},
      {"apos", '\'', false},
      {"lpar", '(', false},
      {"rpar", ')', false},
      {"ast", '*', false},
      {"midast", '*', false},
      {"plus", '+', false},
      {"comma", ',', false},
      {"period", '.', false},
      {"sol", '/', false},
      {"colon", ':', false},
      {"semi", ';', false},
      {"equals", '=', false},
      {"quest", '?', false},
      {"commat", '@', false},
      {"lsqb", '[', false},
      {"lbrack", '[', false},
      {"bsol", '\\', false},
      {"rsqb", ']', false},
      {"rbrack", ']', false},
      {"Hat", '^', false},
      {"lowbar", '_', false},
      {"UnderBar", '_', false},
      {"grave", '`', false},
      {"DiacriticalGrave", '`', false},
      {"lcub", '{', false},
      {"lbrace", '{', false},
      {"verbar", '|', false},
      {"vert", '|', false},
      {"VerticalLine", '|', false},
      {"rcub", '}', false},
      {"rbrace", '}', false},
  };
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {
      ++j;
      const bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
      if (hex) ++j;
      std::uint32_t cp = 0;
      std::size_t digits = 0;
      for (; j < s.size(); ++j, ++digits) {
        const char d = lower(s[j]);
        int v = isDigit(d) ? d - '0' : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10 : -1;
        if (v < 0) break;
        cp =
            std::min<std::uint32_t>(cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v), 0x110000);
      }
      if (digits == 0) {
        out.push_back(s[i++]);
        continue;
      }
      if (j < s.size() && s[j] == ';') ++j;
      // Anything past ASCII stands in as one byte that no check looks for.
      out.push_back(cp != 0 && cp < 0x80 ? static_cast<char>(cp) : '\x80');
      i = j;
      continue;
    }
    std::size_t end = j;
    while (end < s.size() && (isAlpha(s[end]) || isDigit(s[end]))) ++end;
    const std::string_view name = s.substr(j, end - j);
    const bool semicolon = end < s.size() && s[end] == ';';
    const Named* found = nullptr;
    for (const Named& n : kNamed)
      if (n.name == name) found = &n;
    if (found && (semicolon || (found->legacy && !(end < s.size() && s[end] == '=')))) {
      out.push_back(found->c);
      i = end + (semicolon ? 1 : 0);
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

// The URLs of a srcset's candidates, split as browsers split them.
void srcsetUrls(std::string_view v, std::vector<std::string>& urls) {
  std::size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && (isSpace(v[i]) || v[i] == ',')) ++i;
    std::size_t start = i;
    while (i < v.size() && !isSpace(v[i])) ++i;
    std::string_view url = v.substr(start, i - start);
    const bool ended = !url.empty() && url.back() == ',';
    while (!url.empty() && url.back() == ',') url.remove_suffix(1);
    if (!url.empty()) urls.emplace_back(url);
    if (ended) continue;
    // The descriptors, up to a "," outside parentheses.
    bool parens = false;
    for (; i < v.size(); ++i) {
      if (parens) {
        parens = v[i] != ')';
      } else if (v[i] == '(') {
        parens = true;
      } else if (v[i] == ',') {
        ++i;
        break;
      }
    }
  }
}

// The URL a <meta http-equiv=refresh> goes to, as browsers find it in its
// content: past the time and a ";" or ",", an optional "url=" and quote.
std::string refreshUrl(std::string_view v) {
  std::size_t i = 0;
  while (i < v.size() && isSpace(v[i])) ++i;
  std::size_t time = i;
  while (i < v.size() && (isDigit(v[i]) || v[i] == '.')) ++i;
  if (i == time || i == v.size() || !(isSpace(v[i]) || v[i] == ';' || v[i] == ',')) return {};
  while (i < v.size() && isSpace(v[i])) ++i;
  if (i < v.size() && (v[i] == ';' || v[i] == ',')) ++i;
  while (i < v.size() && isSpace(v[i])) ++i;
  if (startsWithNoCase(v, i, "url")) {
    std::size_t j = i + 3;
    while (j < v.size() && isSpace(v[j])) ++j;
    if (j < v.size() && v[j] == '=') {
      ++j;
      while (j < v.size() && isSpace(v[j])) ++j;
      i = j;
    }
  }
  std::string_view url = v.substr(i);
  if (!url.empty() && (url[0] == '"' || url[0] == '\'')) {
    const char quote = url[0];
    url.remove_prefix(1);
    url = url.substr(0, url.find(quote));
  }
  return std::string(url);
}

// What a browser runs and follows in a page, as far as the checks need.
struct Page {
  std::vector<std::string> scripts;  // script element bodies and event handlers, decoded
  std::vector<std::string> urls;     // values of URL attributes, decoded
};

bool isUrlAttribute(std::string_view name) {
  static constexpr std::string_view kNames[] = {"href",   "src",        "action",   "formaction",
                                                "poster", "cite",       "data",     "background",
                                                "ping",   "xlink:href", "codebase", "longdesc"};
  for (std::string_view n : kNames)
    if (n == name) return true;
  return false;
}

// Reads the page as a browser's tokenizer would, up to anything it does not
// follow (foreign content, the escaped states of a script body).
Page readPage(std::string_view html) {
  Page page;
  std::size_t i = 0;
  const std::size_t n = html.size();
  while (i < n) {
    if (html[i] != '<' || i + 1 == n) {
      ++i;
      continue;
    }
    const char next = html[i + 1];
    if (html.substr(i, 4) == "<!--") {
      std::size_t j = i + 4;
      if (html.substr(j, 1) == ">") {
        i = j + 1;
      } else if (html.substr(j, 2) == "->") {
        i = j + 2;
      } else {
        std::size_t close = html.find("-->", j);
        std::size_t bang = html.find("--!>", j);
        std::size_t end = std::min(close == std::string_view::npos ? n : close + 3,
                                   bang == std::string_view::npos ? n : bang + 4);
        i = end;
      }
      continue;
    }
    const bool endTag = next == '/';
    if (next == '!' || next == '?' || (endTag && (i + 2 == n || !isAlpha(html[i + 2])))) {
      std::size_t close = html.find('>', i + 2);
      i = close == std::string_view::npos ? n : close + 1;
      continue;
    }
    if (!isAlpha(endTag ? html[i + 2] : next)) {
      ++i;
      continue;
    }
    std::size_t j = i + (endTag ? 2 : 1);
    std::size_t nameStart = j;
    while (j < n && !isSpace(html[j]) && html[j] != '/' && html[j] != '>') ++j;
    const std::string tag = lowered(html.substr(nameStart, j - nameStart));
    if (!endTag && (tag == "svg" || tag == "math")) return page;
    bool closed = false;
    std::string httpEquiv;
    std::string content;
    bool sawEquiv = false;
    bool sawContent = false;
    while (j < n) {
      while (j < n && (isSpace(html[j]) || html[j] == '/')) ++j;
      if (j == n) break;
      if (html[j] == '>') {
        closed = true;
        ++j;
        break;
      }
      std::size_t an = j++;
      while (j < n && !isSpace(html[j]) && html[j] != '/' && html[j] != '>' && html[j] != '=') ++j;
      const std::string attr = lowered(html.substr(an, j - an));
      while (j < n && isSpace(html[j])) ++j;
      if (j == n || html[j] != '=') continue;
      ++j;
      while (j < n && isSpace(html[j])) ++j;
      if (j == n) break;
      std::string_view value;
      if (html[j] == '"' || html[j] == '\'') {
        std::size_t close = html.find(html[j], j + 1);
        if (close == std::string_view::npos) return page;
        value = html.substr(j + 1, close - j - 1);
        j = close + 1;
      } else if (html[j] == '>') {
        continue;
      } else {
        std::size_t start = j;
        while (j < n && !isSpace(html[j]) && html[j] != '>') ++j;
        value = html.substr(start, j - start);
      }
      // In HTML a name with a ':' is no event handler, whatever it starts with.
      if (attr.size() > 2 && attr.starts_with("on") && attr.find(':') == std::string::npos)
        page.scripts.push_back(decodeReferences(value));
      if (isUrlAttribute(attr)) page.urls.push_back(decodeReferences(value));
      if (attr == "srcset" || attr == "imagesrcset") srcsetUrls(decodeReferences(value), page.urls);
      // The first of an attribute counts.
      if (attr == "http-equiv" && !sawEquiv) {
        httpEquiv = lowered(decodeReferences(value));
        sawEquiv = true;
      }
      if (attr == "content" && !sawContent) {
        content = decodeReferences(value);
        sawContent = true;
      }
    }
    if (tag == "meta" && !endTag && httpEquiv == "refresh")
      page.urls.push_back(refreshUrl(content));
    i = j;
    if (!closed || endTag) continue;
    static constexpr std::string_view kRaw[] = {"script", "style",   "title",    "textarea", "xmp",
                                                "iframe", "noembed", "noframes", "noscript"};
    if (tag == "plaintext") return page;
    for (std::string_view raw : kRaw) {
      if (tag != raw) continue;
      // The body runs to the first "</name" followed by a space, "/" or ">".
      std::size_t end = i;
      while (true) {
        end = html.find("</", end);
        if (end == std::string_view::npos) break;
        std::size_t after = end + 2 + raw.size();
        if (startsWithNoCase(html, end + 2, raw) && after < n &&
            (isSpace(html[after]) || html[after] == '/' || html[after] == '>'))
          break;
        end += 2;
      }
      const std::string_view body = html.substr(i, (end == std::string_view::npos ? n : end) - i);
      if (raw == "script") {
        if (body.find("<!--") != std::string_view::npos) return page;
        page.scripts.emplace_back(body);
      }
      i = end == std::string_view::npos ? n : end;
      break;
    }
  }
  return page;
}

bool isWordChar(char c) {
  return isAlpha(c) || isDigit(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// Whether any "qm" of a value stands in this script as code. A "/" after
// the ")" of an if, while, for or with begins a regular expression, and one
// after the ")" of a call or grouping divides; past any other "/" that is
// no comment the script is not judged.
bool valueRunsAsCode(std::string_view js) {
  enum class Mode { kCode, kDq, kSq, kTemplate, kLine, kBlock } mode = Mode::kCode;
  // The last token of code, as far as "(" and "/" need it.
  enum class Tok { kOther, kDot, kFor, kStatement, kStatementParen, kCallParen } tok = Tok::kOther;
  std::vector<int> braces;   // per open ${ substitution
  std::vector<bool> parens;  // per open "(": whether it holds a statement's head
  for (std::size_t i = 0; i < js.size(); ++i) {
    const char c = js[i];
    const std::string_view at = js.substr(i);
    switch (mode) {
      case Mode::kCode: {
        if (at.starts_with("qm")) return true;
        if (isSpace(c)) break;
        const Tok before = tok;
        tok = Tok::kOther;
        if (isWordChar(c) || (c == '.' && i + 1 < js.size() && isDigit(js[i + 1]))) {
          std::size_t end = i + 1;
          while (end < js.size() && isWordChar(js[end])) ++end;
          const std::string_view word = js.substr(i, end - i);
          if (word.find("qm") != std::string_view::npos) return true;
          if (isDigit(c) && end < js.size() && js[end] == '.' &&
              std::all_of(word.begin(), word.end(),
                          [](char d) { return isDigit(d) || d == '_'; })) {
            // A decimal point and what follows it belong to the number.
            ++end;
            while (end < js.size() && isWordChar(js[end])) ++end;
            if (js.substr(i, end - i).find("qm") != std::string_view::npos) return true;
          } else if (isAlpha(c) && before != Tok::kDot) {
            if (word == "for")
              tok = Tok::kFor;
            else if (word == "if" || word == "while" || word == "with" ||
                     (word == "await" && before == Tok::kFor))
              tok = Tok::kStatement;
          }
          i = end - 1;
        } else if (c == '"') {
          mode = Mode::kDq;
        } else if (c == '\'') {
          mode = Mode::kSq;
        } else if (c == '`') {
          mode = Mode::kTemplate;
        } else if (at.starts_with("//") || at.starts_with("<!--") || at.starts_with("-->")) {
          mode = Mode::kLine;
        } else if (at.starts_with("/*")) {
          mode = Mode::kBlock, ++i;
          tok = before;
        } else if (c == '/' && before == Tok::kStatementParen) {
          // A regular expression: to the "/" outside a class; a line end
          // in it fails the whole script.
          bool inClass = false;
          for (++i; i < js.size(); ++i) {
            const char r = js[i];
            if (r == '\n' || r == '\r' || js.substr(i).starts_with("\xE2\x80\xA8") ||
                js.substr(i).starts_with("\xE2\x80\xA9"))
              return false;
            if (r == '\\')
              ++i;
            else if (r == '[')
              inClass = true;
            else if (r == ']')
              inClass = false;
            else if (r == '/' && !inClass)
              break;
          }
          if (i >= js.size()) return false;
        } else if (c == '/' && before != Tok::kCallParen) {
          return false;
        } else if (c == '.') {
          tok = Tok::kDot;
        } else if (c == '(') {
          parens.push_back(before == Tok::kStatement || before == Tok::kFor);
        } else if (c == ')') {
          if (parens.empty()) return false;
          tok = parens.back() ? Tok::kStatementParen : Tok::kCallParen;
          parens.pop_back();
        } else if (c == '{' && !braces.empty()) {
          ++braces.back();
        } else if (c == '}' && !braces.empty()) {
          if (braces.back() == 0) {
            braces.pop_back();
            mode = Mode::kTemplate;
          } else {
            --braces.back();
          }
        }
        break;
      }
      case Mode::kDq:
      case Mode::kSq:
        if (c == '\\')
          ++i;
        else if (c == (mode == Mode::kDq ? '"' : '\''))
          mode = Mode::kCode;
        // A string broken by a line end fails the whole script: none of it runs.
        else if (c == '\n' || c == '\r')
          return false;
        break;
      case Mode::kTemplate:
        if (c == '\\') {
          ++i;
        } else if (c == '`') {
          mode = Mode::kCode;
        } else if (at.starts_with("${")) {
          braces.push_back(0);
          mode = Mode::kCode;
          ++i;
        }
        break;
      case Mode::kLine:
        if (c == '\n' || c == '\r' || at.starts_with("\xE2\x80\xA8") ||
            at.starts_with("\xE2\x80\xA9"))
          mode = Mode::kCode;
        break;
      case Mode::kBlock:
        if (at.starts_with("*/")) mode = Mode::kCode, ++i;
        break;
    }
  }
  return false;
}

// The host a URL names when it begins with two slashes (or backslashes,
// which browsers read as slashes there); empty otherwise.
std::string networkHost(std::string_view url) {
  std::string u;
  for (char c : url)
    if (c != '\t' && c != '\n' && c != '\r') u.push_back(c);
  std::size_t i = 0;
  while (i < u.size() && static_cast<unsigned char>(u[i]) <= 0x20) ++i;
  if (u.size() - i < 2 || (u[i] != '/' && u[i] != '\\') || (u[i + 1] != '/' && u[i + 1] != '\\'))
    return {};
  const std::size_t end = u.find_first_of("/\\?#", i + 2);
  return u.substr(i + 2, (end == std::string::npos ? u.size() : end) - i - 2);
}

// A URL's scheme as the WHATWG URL parser finds it, in lower case; empty
// when it has none.
std::string urlScheme(std::string_view url) {
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  std::string scheme;
  for (char c : url) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ':') return scheme;
    bool ok = isAlpha(c) || (!scheme.empty() && (isDigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return {};
    scheme.push_back(lower(c));
  }
  return {};
}

std::size_t count(std::string_view s, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view source(reinterpret_cast<const char*>(data), size);
  Result<html::Template> parsed = html::Template::parse(source, "fuzz.tmpl");
  if (!parsed.ok()) {
    fuzz::check(parsed.error().text.starts_with("fuzz.tmpl"), "a parse error names the template");
    return 0;
  }

  // Nested loops multiply; with many of them the lists hold one entry.
  std::size_t n = count(source, "for") > kMaxLoopsForPairs ? 1 : 2;
  Texts items(n);
  std::vector<AlertRecord> records;
  for (std::size_t i = 0; i < n; ++i)
    records.emplace_back(static_cast<std::int64_t>(7 - 10 * i), items);
  Records alerts(std::move(records));
  Texts none(0);
  AlertRecord single(3, items);
  html::Bindings bindings = {
      {"alerts", html::Value::list(alerts)},      {"items", html::Value::list(items)},
      {"none", html::Value::list(none)},          {"name", html::Value::text(kHostile[0])},
      {"url", html::Value::text(kHostile[1])},    {"css", html::Value::text(kHostile[3])},
      {"scheme", html::Value::text(kHostile[4])}, {"empty", html::Value::text("")},
      {"one", html::Value::integer(1)},           {"minus", html::Value::integer(-5)},
      {"alert", html::Value::record(single)},     {"path", html::Value::text(kHostile[5])},
  };

  CappedSink sink;
  Status status = parsed->execute(bindings, sink);
  if (!status.ok())
    fuzz::check(status.error().text.starts_with("fuzz.tmpl"),
                "an execution error names the template");
  // The source itself, read as loosely as a browser might, must not spell
  // what the checks look for: "qm" of its own could follow a quote that
  // ends a value.
  std::string plain = lowered(decodeReferences(source));
  std::erase_if(plain, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  if (plain.find("qm") != std::string::npos) return 0;
  for (std::string_view marker : kMarkers)
    if (source.find(marker) == std::string_view::npos)
      fuzz::check(sink.text.find(marker) == std::string::npos,
                  "a bound value never reaches the page unescaped");
  const Page page = readPage(sink.text);
  for (const std::string& script : page.scripts)
    fuzz::check(!valueRunsAsCode(script), "no part of a value runs as script");
  const bool templateNamesHosts =
      plain.find("//") != std::string::npos || plain.find("/\\") != std::string::npos ||
      plain.find("\\/") != std::string::npos || plain.find("\\\\") != std::string::npos;
  for (const std::string& url : page.urls) {
    if (!templateNamesHosts)
      fuzz::check(networkHost(url).find("qm") == std::string::npos,
                  "no value makes a URL name a host the template did not");
    const std::string scheme = urlScheme(url);
    fuzz::check(scheme.find("qm") == std::string::npos, "no value spells a URL scheme");
    if (scheme == "javascript" || scheme == "vbscript" || scheme == "data")
      fuzz::check(plain.find(scheme + ":") != std::string::npos,
                  "a URL runs script only under a scheme the template wrote");
  }
  return 0;
}
