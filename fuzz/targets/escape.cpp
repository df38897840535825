// Every escaping function of the template engine on arbitrary values. The
// first byte picks the escaping (what the value becomes, and the HTML it
// passes through); the rest is the value. Each result must be unable to
// leave the place it was escaped for (a JavaScript string of any kind,
// template literals included; a srcset candidate; a path after a lone "/";
// the place after a bare "&"), and the URL scheme filter must agree with
// the way a browser finds a URL's scheme.
#include "html/escape.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "html/ast.h"
#include "html/template.h"
#include "support/fuzz_support.h"

namespace {

class StringSink : public html::Sink {
 public:
  bool write(std::string_view data) override {
    text.append(data);
    return true;
  }
  std::string text;
};

std::string print(const html::Value& value, html::Escaper escaper) {
  StringSink sink;
  char buffer[64];  // small, so that the slow paths of the buffer run too
  html::Output out(sink, buffer, sizeof buffer);
  html::printerFor(escaper)(value, out);
  out.flush();
  return sink.text;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A URL's scheme as the WHATWG URL parser finds it: after dropping leading
// and trailing C0 controls and spaces and every tab and newline, an ASCII
// letter followed by letters, digits, "+", "-" or "." and then ":". Empty
// when the URL has no scheme.
std::string browserScheme(std::string_view url) {
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  std::string scheme;
  for (char c : url) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ':') return scheme;
    bool ok = isAlpha(c) ||
              (!scheme.empty() && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return {};
    scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return {};
}

bool safeSchemeByBrowser(std::string_view url) {
  std::string s = browserScheme(url);
  return s.empty() || s == "http" || s == "https" || s == "mailto";
}

void checkHtmlOuter(std::string_view out, html::Outer outer) {
  fuzz::check(out.find_first_of(std::string_view("<>\"'\0", 5)) == std::string_view::npos,
              "no markup character passes HTML escaping");
  const bool afterAmp =
      outer == html::Outer::kHtmlAfterAmp || outer == html::Outer::kHtmlUnquotedAfterAmp;
  if (afterAmp)
    fuzz::check(out.empty() || !(isAlpha(out[0]) || out[0] == '#'),
                "nothing after a bare & can finish a character reference with it");
  if (outer != html::Outer::kHtml && outer != html::Outer::kHtmlAfterAmp)
    fuzz::check(out.find_first_of(" \t\n\r\f\v=`") == std::string_view::npos,
                "nothing that ends an unquoted attribute passes");
  if (outer == html::Outer::kHtmlUnquotedStart)
    fuzz::check(!out.empty(), "an unquoted attribute value is never empty");
  // Every "&" starts one of the references the escaper writes.
  for (std::size_t at = out.find('&'); at != std::string_view::npos; at = out.find('&', at + 1)) {
    std::size_t semi = out.find(';', at);
    fuzz::check(semi != std::string_view::npos && semi - at <= 5,
                "every & starts a character reference");
  }
}

// Nothing a URL may not hold, and no white space, which would end a srcset
// candidate's URL.
void checkUrlChars(std::string_view raw) {
  for (char c : raw)
    fuzz::check(c > 0x20 && static_cast<unsigned char>(c) < 0x7f && c != '"' && c != '<' &&
                    c != '>' && c != '\\',
                "a normalised URL holds only characters a URL may hold");
}

void checkJs(std::string_view out, bool quoted) {
  if (quoted) {
    fuzz::check(out.size() >= 2 && out.front() == '"' && out.back() == '"',
                "a JavaScript value is one string");
    out = out.substr(1, out.size() - 2);
  }
  fuzz::check(out.find_first_of("<>\"'&\n\r") == std::string_view::npos,
              "nothing that ends a string or a script passes JavaScript escaping");
  fuzz::check(out.find_first_of("`$") == std::string_view::npos,
              "nothing that ends a template literal or opens a substitution passes");
  fuzz::check(out.find("\xE2\x80\xA8") == std::string_view::npos &&
                  out.find("\xE2\x80\xA9") == std::string_view::npos,
              "line separators are escaped in JavaScript");
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] != '\\') continue;
    fuzz::check(i + 1 < out.size(), "no backslash ends a JavaScript string body");
    ++i;  // the escaped character
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::uint8_t pick = in.byte();
  html::Escaper escaper;
  escaper.content = static_cast<html::Content>((pick & 0x0F) % 9);
  escaper.outer = static_cast<html::Outer>(((pick >> 4) & 7) % 6);
  std::string_view text = in.rest();

  html::Value value = html::Value::text(text);
  if (pick & 0x80) {
    std::int64_t n = 0;
    for (char c : text.substr(0, 8))
      n = static_cast<std::int64_t>(static_cast<std::uint64_t>(n) << 8 |
                                    static_cast<unsigned char>(c));
    value = html::Value::integer(n);
  }
  std::string out = print(value, escaper);
  if (escaper.outer != html::Outer::kNone) checkHtmlOuter(out, escaper.outer);
  if (pick & 0x80) return 0;

  // The rest compares with the content conversion alone.
  html::Escaper bare{escaper.content, html::Outer::kNone};
  std::string raw = print(value, bare);
  switch (escaper.content) {
    case html::Content::kText:
      fuzz::check(raw == text, "text goes out as it is before HTML escaping");
      break;
    case html::Content::kUrlStart:
      if (!html::hasSafeScheme(text)) {
        fuzz::check(raw == html::kUnsafeUrl, "a URL with an unsafe scheme becomes the placeholder");
      } else {
        fuzz::check(safeSchemeByBrowser(text),
                    "a URL judged safe has no other scheme in a browser's eyes");
        fuzz::check(safeSchemeByBrowser(raw), "the encoded URL has no other scheme either");
      }
      break;
    case html::Content::kUrlPath:
      checkUrlChars(raw);
      break;
    case html::Content::kUrlAfterSlash:
      checkUrlChars(raw);
      fuzz::check(raw.empty() || (raw[0] != '/' && raw[0] != '\\'),
                  "after a lone '/' a value cannot make a URL name a host");
      break;
    case html::Content::kSrcsetStart:
      fuzz::check(!raw.empty(), "a srcset candidate's URL is never empty");
      if (text.empty() || !html::hasSafeScheme(text)) {
        fuzz::check(raw == html::kUnsafeUrl,
                    "a srcset candidate with an unsafe scheme becomes the placeholder");
      } else {
        fuzz::check(safeSchemeByBrowser(text) && safeSchemeByBrowser(raw),
                    "a srcset candidate judged safe has no other scheme in a browser's eyes");
        checkUrlChars(raw);
        fuzz::check(raw.find(',') == std::string::npos,
                    "a srcset value cannot end its candidate or start another");
      }
      break;
    case html::Content::kUrlQuery:
      for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        bool ok = isAlpha(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                  c == '~' || (c == '%' && i + 2 < raw.size());
        fuzz::check(ok, "a query value keeps only unreserved characters and escapes");
      }
      break;
    case html::Content::kJsValue:
      checkJs(raw, true);
      break;
    case html::Content::kJsString:
      checkJs(raw, false);
      break;
    case html::Content::kCss:
      fuzz::check(raw == html::kUnsafeCss || (raw == text && html::isSafeCss(raw)),
                  "a CSS value is plainly safe or the placeholder");
      fuzz::check(raw.find_first_of("{}();:\\/\"'<>@!") == std::string::npos,
                  "no CSS value opens anything");
      break;
  }
  return 0;
}
