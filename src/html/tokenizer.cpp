#include "html/tokenizer.h"

#include <algorithm>
#include <array>

#include "html/attr_decode.h"
#include "html/chars.h"
#include "html/css_scan.h"
#include "html/js_scan.h"

namespace html {
namespace {

using namespace chars;

// Names are judged in lower case. Most are written that way, so only a name
// with a capital letter is copied, into scratch.
std::string_view lowered(std::string_view name, std::string& scratch) {
  // A loop of its own: a predicate handed to an algorithm by its address is
  // not always inlined.
  std::size_t k = 0;
  while (k < name.size() && !isUpper(name[k])) {
    ++k;
  }
  if (k == name.size()) {
    return name;
  }
  scratch.assign(name);
  for (char& ch : scratch) {
    ch = toLower(ch);
  }
  return scratch;
}

bool isTagNameChar(char c) { return !hasClass(c, kTagNameEnd); }
bool isAttrNameChar(char c) { return !hasClass(c, kAttrNameEnd); }
bool isSpaceOrSlash(char c) { return isSpace(c) || c == '/'; }

// What may end a name, marked a word at a time: every space is below '!'.
word::Word tagNameEnds(word::Word w) {
  return word::below(w, '!') | word::equal(w, '/') | word::equal(w, '>');
}
word::Word attrNameEnds(word::Word w) { return tagNameEnds(w) | word::equal(w, '='); }

std::size_t tagNameEnd(std::string_view s, std::size_t i) {
  return skipWords(
      s, i, [](word::Word w) { return tagNameEnds(w); }, [](char ch) { return isTagNameChar(ch); });
}
std::size_t attrNameEnd(std::string_view s, std::size_t i) {
  return skipWords(
      s, i, [](word::Word w) { return attrNameEnds(w); },
      [](char ch) { return isAttrNameChar(ch); });
}
// The first quote (or other byte) from i, or s.size().
std::size_t quoteAt(std::string_view s, std::size_t i, char quote) {
  return skipWords(
      s, i, [quote](word::Word w) { return word::equal(w, quote); },
      [quote](char ch) { return ch != quote; });
}

// Every tag is judged, so names are told apart by length first.
Element classifyElement(std::string_view name) {
  switch (name.size()) {
    case 3:
      return name == "xmp" ? Element::kXmp : Element::kNone;
    case 5:
      return name == "style" ? Element::kStyle : name == "title" ? Element::kTitle : Element::kNone;
    case 6:
      return name == "script"   ? Element::kScript
             : name == "iframe" ? Element::kIframe
                                : Element::kNone;
    case 7:
      return name == "noembed" ? Element::kNoembed : Element::kNone;
    case 8:
      return name == "textarea"   ? Element::kTextarea
             : name == "noframes" ? Element::kNoframes
             : name == "noscript" ? Element::kNoscript
                                  : Element::kNone;
    case 9:
      return name == "plaintext" ? Element::kPlaintext : Element::kNone;
    default:
      return Element::kNone;
  }
}

// The attributes whose value is a URL, told apart by length first: every
// attribute of every tag is judged, so this is a hot path.
bool isUrlAttr(std::string_view n) {
  switch (n.size()) {
    case 3:
      return n == "src";
    case 4:
      return n == "href" || n == "cite" || n == "data" || n == "icon" || n == "ping";
    case 5:
      return n == "xmlns";
    case 6:
      return n == "action" || n == "poster" || n == "usemap";
    case 8:
      return n == "codebase" || n == "longdesc" || n == "manifest";
    case 10:
      return n == "formaction" || n == "background";
    default:
      return false;
  }
}

// meta is what the tag has shown of a <meta> (MetaFlags).
Attr classifyAttr(std::string_view name, std::uint8_t meta) {
  if (!name.empty() && name[0] == 'x' && name.starts_with("xmlns")) {
    return Attr::kUrl;
  }
  if ((meta & kMetaTag) != 0) {
    if (name == "http-equiv") {
      return Attr::kHttpEquiv;
    }
    if (name == "content") {
      return (meta & kMetaRefresh) != 0 ? Attr::kRefresh : Attr::kMetaContent;
    }
  }
  // A namespaced name (xlink:href) is judged by its local part: where it
  // starts and whether it holds "url" or "uri" are read in one pass.
  std::size_t local = 0;
  bool url = false;
  for (std::size_t k = 0; k < name.size(); ++k) {
    if (name[k] == ':') {
      local = k + 1;
      url = false;
    } else if (name[k] == 'u' && k + 2 < name.size() && name[k + 1] == 'r' &&
               (name[k + 2] == 'l' || name[k + 2] == 'i')) {
      url = true;
    }
  }
  name.remove_prefix(local);
  if (name.size() >= 2 && name[0] == 'o' && name[1] == 'n') {
    return Attr::kScript;
  }
  if (name == "style") {
    return Attr::kStyle;
  }
  if (name == "srcdoc") {
    return Attr::kSrcdoc;
  }
  if (url || isUrlAttr(name)) {
    return Attr::kUrl;
  }
  if (name == "srcset" || name == "imagesrcset") {
    return Attr::kUrlList;
  }
  return Attr::kPlain;
}

void resetValue(Context& c) {
  c.delim = Delim::kDouble;
  c.url = UrlPart::kStart;
  c.srcset = Srcset::kStart;
  c.amp = false;
  c.js = Js::kExpr;
  c.slash = Slash::kRegexp;
  c.css = Css::kExpr;
  c.escape = false;
  c.inClass = false;
  c.star = false;
  c.dollar = false;
  c.scheme = {};
  c.schemeLength = 0;
  c.braces = {};
  c.substitutions = 0;
  c.last = JsToken::kOther;
  c.parenKinds = 0;
  c.parens = 0;
}

// Elements of SVG and MathML whose content browsers parse as HTML. (An SVG
// title is one too, and a body this scan reads as RCDATA.)
constexpr std::array<std::string_view, 8> kIntegrationPoints = {
    "foreignobject", "desc", "mi", "mo", "mn", "ms", "mtext", "annotation-xml"};

// Follows the <svg> and <math> elements open. name is in lower case.
void foreignTag(Context& c, std::string_view name) {
  const bool math = name == "math";
  if (c.endTag) {
    if (c.foreignText != 0 && name == kIntegrationPoints[c.foreignText - 1]) {
      c.foreignText = 0;
      return;
    }
    if (!math && name != "svg") {
      return;
    }
    // The end tag closes the innermost element of its name and all inside
    // it; one with no such element open is ignored.
    for (std::size_t depth = c.foreignDepth; depth > 0; --depth) {
      if (((c.foreignMath >> (depth - 1)) & 1) == (math ? 1 : 0)) {
        c.foreignDepth = static_cast<std::uint8_t>(depth - 1);
        c.foreignMath &= static_cast<std::uint16_t>((1u << (depth - 1)) - 1);
        c.foreignText = 0;
        return;
      }
    }
    return;
  }
  if (c.foreignText != 0) {
    c.foreign = true;
    return;
  }
  if (c.foreignDepth != 0) {
    const auto* point = std::find(kIntegrationPoints.begin(), kIntegrationPoints.end(), name);
    if (point != kIntegrationPoints.end()) {
      c.foreignText = static_cast<std::uint8_t>(1 + (point - kIntegrationPoints.begin()));
      return;
    }
  }
  if (math || name == "svg") {
    if (c.foreignDepth == kMaxForeignDepth) {
      c.foreign = true;
      return;
    }
    if (math) {
      c.foreignMath |= static_cast<std::uint16_t>(1u << c.foreignDepth);
    }
    ++c.foreignDepth;
  }
}

// name is in lower case.
void finishTagName(Context& c, std::string_view name) {
  c.element = c.endTag ? Element::kNone : classifyElement(name);
  c.meta = !c.endTag && name == "meta" ? kMetaTag : 0;
  if (!c.foreign) {
    foreignTag(c, name);
  }
  c.state = State::kTag;
}

// name is in lower case. Returns a refusal or nullptr.
Refusal finishAttrName(Context& c, std::string_view name) {
  c.attr = classifyAttr(name, c.meta);
  resetValue(c);
  c.state = State::kAfterAttrName;
  if (c.attr == Attr::kHttpEquiv && (c.meta & kMetaContentValue) != 0) {
    // Too late: the value was escaped as text, and a refresh may make it a URL.
    return "a <meta> with a template value in its content must give http-equiv before content";
  }
  return nullptr;
}

}  // namespace

void startValue(Context& c, Delim delim) {
  resetValue(c);
  c.delim = delim;
  c.state = State::kAttrValue;
}

namespace {

void endValue(Context& c) {
  if (c.attr == Attr::kHttpEquiv &&
      std::string_view(c.scheme.data(), std::min<std::size_t>(c.schemeLength, c.scheme.size())) ==
          "refresh" &&
      c.schemeLength <= c.scheme.size()) {
    c.meta |= kMetaRefresh;
  }
  resetValue(c);
  c.attr = Attr::kPlain;
  c.state = State::kTag;
}

void finishTag(Context& c) {
  resetValue(c);
  c.attr = Attr::kPlain;
  c.meta = 0;
  c.setBodyEndRead(0);
  State next = State::kText;
  if (!c.endTag) {
    switch (c.element) {
      case Element::kScript:
        next = State::kScript;
        break;
      case Element::kStyle:
        next = State::kStyle;
        break;
      case Element::kTitle:
      case Element::kTextarea:
        next = State::kRcdata;
        break;
      case Element::kXmp:
      case Element::kIframe:
      case Element::kNoembed:
      case Element::kNoframes:
      case Element::kNoscript:
      case Element::kPlaintext:
        next = State::kRawtext;
        break;
      case Element::kNone:
        break;
    }
  }
  c.state = next;
  c.endTag = false;
  if (next == State::kText) {
    c.element = Element::kNone;
  }
}

// Follows "</name" inside an element body. True when ch ends a complete
// end tag name: the body is over and ch belongs to the tag.
bool endsBody(Context& c, char ch) {
  if (c.element == Element::kPlaintext) {
    return false;  // nothing ends it
  }
  const std::string_view name = elementName(c.element);
  const std::size_t full = kBodyEndSlash + name.size();
  const std::uint8_t read = c.bodyEndRead();
  if (read == full && (isSpace(ch) || ch == '/' || ch == '>')) {
    return true;
  }
  if (read == kBodyEndLess && ch == '/') {
    c.setBodyEndRead(kBodyEndSlash);
  } else if (read >= kBodyEndSlash && read < full && toLower(ch) == name[read - kBodyEndSlash]) {
    c.setBodyEndRead(static_cast<std::uint8_t>(read + 1));
  } else {
    c.setBodyEndRead(ch == '<' ? kBodyEndLess : 0);
  }
  return false;
}

// Whether s holds, at i, the whole end tag name of element e and a
// character that ends it.
bool endTagAt(Element e, std::string_view s, std::size_t i) {
  const std::string_view name = elementName(e);
  if (e == Element::kPlaintext || s.size() - i < 3 + name.size() || s[i + 1] != '/') {
    return false;
  }
  for (std::size_t k = 0; k < name.size(); ++k) {
    if (toLower(s[i + 2 + k]) != name[k]) {
      return false;
    }
  }
  const char after = s[i + 2 + name.size()];
  return isSpace(after) || after == '/' || after == '>';
}

bool isSchemeChar(char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; }

// A scheme under which the URL's own text is script or a document.
bool isScriptScheme(const Context& c) {
  const std::string_view s(c.scheme.data(), std::min<std::size_t>(c.schemeLength, c.scheme.size()));
  return c.schemeLength <= c.scheme.size() && (s == "javascript" || s == "vbscript" || s == "data");
}

// Follows the template's own text of a URL attribute, as decoded. Returns
// a refusal or nullptr.
Refusal urlText(Context& c, std::string_view value) {
  for (const char ch : value) {
    if (c.url == UrlPart::kQuery || c.url == UrlPart::kScriptScheme) {
      return nullptr;
    }
    if (ch == '\t' || ch == '\n' || ch == '\r') {
      continue;  // dropped by browsers anywhere in a URL
    }
    const bool query = ch == '?' || ch == '#';
    switch (c.url) {
      case UrlPart::kStart:
        if (static_cast<unsigned char>(ch) <= 0x20) {
          continue;  // leading spaces and controls are dropped
        }
        if (isAlpha(ch)) {
          c.url = UrlPart::kScheme;
          c.scheme[0] = toLower(ch);
          c.schemeLength = 1;
          continue;
        }
        if (ch == '/' || ch == '\\') {
          c.url = UrlPart::kLoneSlash;
          continue;
        }
        break;
      case UrlPart::kScheme:
        if (isSchemeChar(ch)) {
          if (c.schemeLength < c.scheme.size()) {
            c.scheme[c.schemeLength] = toLower(ch);
          }
          if (c.schemeLength <= c.scheme.size()) {
            ++c.schemeLength;
          }
          continue;
        }
        if (ch == ':') {
          c.url = isScriptScheme(c) ? UrlPart::kScriptScheme : UrlPart::kPath;
          c.scheme = {};
          c.schemeLength = 0;
          continue;
        }
        break;
      case UrlPart::kOpenScheme:
        if (isSchemeChar(ch)) {
          continue;
        }
        if (ch == ':') {
          return "a ':' here could end a URL scheme spelt in part by a value or by a branch";
        }
        // No scheme after all; a value before may have held a '?'.
        c.url = query ? UrlPart::kQuery : UrlPart::kUnknown;
        continue;
      case UrlPart::kLoneSlash:
        c.url = query ? UrlPart::kQuery : UrlPart::kPath;
        continue;
      case UrlPart::kPath:
      case UrlPart::kUnknown:
        if (query) {
          c.url = UrlPart::kQuery;
        }
        continue;
      case UrlPart::kQuery:
      case UrlPart::kScriptScheme:
        return nullptr;
    }
    // The URL has no scheme: ch is its first character past one.
    c.url = query ? UrlPart::kQuery : UrlPart::kPath;
    c.scheme = {};
    c.schemeLength = 0;
  }
  return nullptr;
}

// Follows the template's own text of a srcset, as decoded: the candidates'
// URLs through urlText, each from its start. Returns a refusal or nullptr.
Refusal urlListText(Context& c, std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char ch = value[i];
    const bool space = isSpace(ch);
    switch (c.srcset) {
      case Srcset::kStart:
        if (space || ch == ',') {
          continue;
        }
        c.srcset = Srcset::kUrl;
        c.url = UrlPart::kStart;
        c.scheme = {};
        c.schemeLength = 0;
        break;
      case Srcset::kUrl:
      case Srcset::kUrlComma:
        if (space) {
          c.srcset = c.srcset == Srcset::kUrlComma ? Srcset::kStart : Srcset::kDescriptors;
          continue;
        }
        c.srcset = ch == ',' ? Srcset::kUrlComma : Srcset::kUrl;
        break;
      case Srcset::kDescriptors:
        if (ch == ',') {
          c.srcset = Srcset::kStart;
        } else if (ch == '(') {
          c.srcset = Srcset::kParens;
        }
        continue;
      case Srcset::kParens:
        if (ch == ')') {
          c.srcset = Srcset::kDescriptors;
        }
        continue;
    }
    if (Refusal e = urlText(c, value.substr(i, 1))) {
      return e;
    }
  }
  return nullptr;
}

// Keeps the http-equiv of a <meta> in lower case, without white space, as
// far as the buffer goes: enough to tell "refresh".
void httpEquivText(Context& c, std::string_view value) {
  for (const char ch : value) {
    if (isSpace(ch)) {
      continue;
    }
    if (c.schemeLength < c.scheme.size()) {
      c.scheme[c.schemeLength] = toLower(ch);
    }
    if (c.schemeLength <= c.scheme.size()) {
      ++c.schemeLength;
    }
  }
}

// The part of an attribute value that lies in this piece of text; goesOn
// when the value continues after it, past an action or a block tag.
std::optional<ScanError> valueText(Context& c, std::string_view raw, std::size_t offset,
                                   bool goesOn) {
  if (raw.empty() || c.attr == Attr::kPlain || c.attr == Attr::kSrcdoc ||
      c.attr == Attr::kMetaContent || c.attr == Attr::kRefresh) {
    return std::nullopt;
  }
  static constexpr std::string_view kUnfinished =
      "a character reference in a script, style or URL attribute must be finished with ';' "
      "before a template tag";
  const bool url = c.attr == Attr::kUrl || c.attr == Attr::kUrlList;
  if (c.amp) {
    // The "&" before a value that may have been empty.
    if (isAlpha(raw[0]) || isDigit(raw[0]) || raw[0] == '#') {
      return ScanError{offset, std::string(kUnfinished)};
    }
    c.amp = false;
  }
  // Without a character reference the value reads as written.
  Decoded decoded;
  std::string_view value = raw;
  if (const std::size_t amp = raw.rfind('&'); amp != std::string_view::npos) {
    // What follows could finish a reference left open here ("&quot" and
    // "&#34" read differently before a letter or digit; "&" before "amp;"
    // becomes one), so how the browser reads this text would depend on it.
    // A bare "&" in a URL, as a query string's, may stand before an action:
    // the value is printed so that it cannot go on with it.
    if (goesOn && std::all_of(raw.begin() + static_cast<std::ptrdiff_t>(amp) + 1, raw.end(),
                              [](char ch) { return isAlpha(ch) || isDigit(ch) || ch == '#'; })) {
      if (!url || amp + 1 != raw.size()) {
        return ScanError{offset + amp, std::string(kUnfinished)};
      }
      c.amp = true;
    }
    decoded = decodeAttribute(raw);
    if (decoded.unknownAt != std::string_view::npos) {
      return ScanError{offset + decoded.unknownAt,
                       "the character reference '&" + std::string(decoded.unknownName) +
                           ";' in a script, style or URL attribute is not one the escaper "
                           "knows; write the character itself or as a numeric reference"};
    }
    value = decoded.text;
  }
  switch (c.attr) {
    case Attr::kUrl:
      if (Refusal e = urlText(c, value)) {
        return ScanError{offset, e};
      }
      break;
    case Attr::kUrlList:
      if (Refusal e = urlListText(c, value)) {
        return ScanError{offset, e};
      }
      break;
    case Attr::kHttpEquiv:
      httpEquivText(c, value);
      break;
    case Attr::kScript:
      for (std::size_t i = 0; i < value.size();) {
        if (std::size_t end = jsRun(c, value, i); end > i) {
          i = end;
        } else if (Refusal opener = jsCommentOpener(c, value.substr(i))) {
          return ScanError{offset, opener};
        } else if (Refusal e = jsChar(c, value[i++])) {
          return ScanError{offset, e};
        }
      }
      break;
    case Attr::kStyle:
      for (std::size_t i = 0; i < value.size();) {
        if (std::size_t end = cssRun(c, value, i); end > i) {
          i = end;
        } else {
          cssChar(c, value[i++]);
        }
      }
      break;
    case Attr::kPlain:
    case Attr::kSrcdoc:
    case Attr::kMetaContent:
    case Attr::kRefresh:
      break;
  }
  return std::nullopt;
}

// Leaves "<" and friends for a state that does not read progress: what was
// read of the markup's start must not stay behind, or text reached by
// different markup would compare as different.
void leaveMarkupOpen(Context& c, State next) {
  c.state = next;
  c.progress = 0;
}

// After "<" and friends. Returns whether ch was used up.
bool markupOpen(Context& c, char ch) {
  switch (c.markupStart()) {
    case MarkupStart::kLess:
      if (isAlpha(ch)) {
        c.state = State::kTagName;
        c.endTag = false;
        return true;
      }
      if (ch == '/' || ch == '!') {
        c.setMarkupStart(ch == '/' ? MarkupStart::kLessSlash : MarkupStart::kLessBang);
        return true;
      }
      if (ch == '?') {
        leaveMarkupOpen(c, State::kBogusComment);
        return true;
      }
      leaveMarkupOpen(c, State::kText);  // a lone "<" is text
      return false;
    case MarkupStart::kLessSlash:
      if (isAlpha(ch)) {
        c.state = State::kTagName;
        c.endTag = true;
        return true;
      }
      if (ch == '>') {
        leaveMarkupOpen(c, State::kText);  // "</>" is dropped
        return true;
      }
      leaveMarkupOpen(c, State::kBogusComment);
      return false;
    case MarkupStart::kLessBang:
      if (ch == '-') {
        c.setMarkupStart(MarkupStart::kLessBangDash);
        return true;
      }
      if (ch == '[' && c.foreignDepth != 0) {
        c.foreign = true;  // perhaps a CDATA section, which runs to "]]>"
      }
      leaveMarkupOpen(c, State::kBogusComment);
      return false;
    case MarkupStart::kLessBangDash:
      break;
  }
  if (ch == '-') {
    // Starting with two dashes counted makes "<!-->" and "<!--->" close at
    // once, as browsers do.
    c.state = State::kComment;
    c.setCommentEnd(CommentEnd::kDashes);
    return true;
  }
  leaveMarkupOpen(c, State::kBogusComment);
  return false;
}

// One piece of text on its way through the states: each function below
// takes the character at i, or a run from it, in the state it is named for.
struct Scan {
  Scan(Context& context, std::string_view text) : c(context), s(text) {}

  Context& c;
  std::string_view s;
  std::size_t i = 0;
  std::size_t nameStart = 0;  // where the tag or attribute name being read begins
  // A run of characters that would change nothing but what its last one
  // leaves is passed over at once, except while a name cut off by a
  // template tag is pending: that is judged character by character.
  bool skip = true;
  std::string scratch;  // a name with capitals, in lower case

  char ch() const { return s[i]; }
  std::string_view name(std::size_t end) {
    return lowered(s.substr(nameStart, end - nameStart), scratch);
  }
};

using Step = std::optional<ScanError>;

// Reads on through a tag's attributes while they take the common forms
// name="value", name='value' and a bare name followed by '/' or '>', so
// that each costs no turn of scanText's loop per state. Stops at the end of
// the tag or the text, or at anything else, leaving the rest to the loop.
// No name cut off by a template tag may be pending.
Step tagRun(Scan& in) {
  Context& c = in.c;
  const std::string_view s = in.s;
  std::size_t& i = in.i;
  while (c.state == State::kTag) {
    i = skipWhile(s, i, [](char ch) { return isSpaceOrSlash(ch); });
    if (i == s.size()) {
      return std::nullopt;
    }
    if (s[i] == '>') {
      finishTag(c);
      ++i;
      return std::nullopt;
    }
    // Any other character starts a name, even a '='.
    in.nameStart = i;
    const std::size_t end = attrNameEnd(s, i + 1);
    if (end == s.size()) {
      c.state = State::kAttrName;
      i = end;
      return std::nullopt;
    }
    const char t = s[end];
    if (Refusal e = finishAttrName(c, in.name(end))) {
      return ScanError{in.nameStart, e};
    }
    i = end + 1;
    if (t == '/' || t == '>') {
      c.attr = Attr::kPlain;
      if (t == '>') {
        finishTag(c);
        return std::nullopt;
      }
      c.state = State::kTag;
      continue;
    }
    if (t != '=') {
      return std::nullopt;  // a space: the loop sees whether a '=' follows
    }
    c.state = State::kBeforeValue;
    if (i == s.size() || (s[i] != '"' && s[i] != '\'')) {
      return std::nullopt;
    }
    const char quote = s[i];
    const Delim delim = quote == '"' ? Delim::kDouble : Delim::kSingle;
    ++i;
    // Values are mostly short, where a call of memchr costs more.
    const std::size_t close = quoteAt(s, i, quote);
    if (close == s.size()) {
      startValue(c, delim);
      return std::nullopt;  // the value goes on past this text
    }
    if (c.attr == Attr::kPlain) {
      // Its name has just reset the value's state, and a plain value's
      // text changes none of it.
      c.state = State::kTag;
    } else {
      startValue(c, delim);
      if (auto e = valueText(c, s.substr(i, close - i), i, false)) {
        return e;
      }
      endValue(c);
    }
    i = close + 1;
  }
  return std::nullopt;
}

// A tag name has begun at i.
void tagNameStarts(Scan& in) {
  if (in.c.state == State::kTagName) {
    in.nameStart = in.i;
  }
}

Step tagNameState(Scan& in);

// Text, and the plain tags that follow it one after another: most of a page
// is read in this one loop.
Step textState(Scan& in) {
  while (in.c.state == State::kText && in.i < in.s.size()) {
    // Text between tags is mostly a line's indent, too short for memchr.
    const std::size_t open = quoteAt(in.s, in.i, '<');
    if (open == in.s.size()) {
      in.i = in.s.size();
      return std::nullopt;
    }
    in.c.state = State::kMarkupOpen;
    in.c.setMarkupStart(MarkupStart::kLess);
    in.i = open + 1;
    // Most often a tag name follows at once.
    if (!in.skip || in.i == in.s.size() || !markupOpen(in.c, in.ch())) {
      return std::nullopt;
    }
    tagNameStarts(in);
    ++in.i;
    if (in.c.state != State::kTagName || in.i == in.s.size()) {
      return std::nullopt;
    }
    if (Step e = tagNameState(in)) {
      return e;
    }
  }
  return std::nullopt;
}

Step markupOpenState(Scan& in) {
  if (markupOpen(in.c, in.ch())) {
    tagNameStarts(in);
    ++in.i;
  }
  return std::nullopt;
}

Step tagNameState(Scan& in) {
  const std::size_t end = in.skip ? tagNameEnd(in.s, in.i) : in.i;
  if (end < in.s.size() && !isTagNameChar(in.s[end])) {
    finishTagName(in.c, in.name(end));
    if (in.s[end] == '>') {
      finishTag(in.c);
    }
  }
  in.i = std::min(end + 1, in.s.size());
  if (in.skip && in.c.state == State::kTag) {
    return tagRun(in);
  }
  return std::nullopt;
}

Step tagState(Scan& in) {
  if (in.skip) {
    return tagRun(in);
  }
  const char ch = in.ch();
  if (ch == '>') {
    finishTag(in.c);
  } else if (!isSpaceOrSlash(ch)) {
    in.c.state = State::kAttrName;
    in.nameStart = in.i;
  }
  ++in.i;
  return std::nullopt;
}

Step attrNameState(Scan& in) {
  Context& c = in.c;
  const std::size_t end = in.skip ? attrNameEnd(in.s, in.i) : in.i;
  if (end < in.s.size() && !isAttrNameChar(in.s[end])) {
    const char t = in.s[end];
    if (Refusal e = finishAttrName(c, in.name(end))) {
      return ScanError{in.nameStart, e};
    }
    if (t == '/' || t == '>') {
      c.attr = Attr::kPlain;
      if (t == '>') {
        finishTag(c);
      } else {
        c.state = State::kTag;
      }
    } else if (t == '=') {
      c.state = State::kBeforeValue;
    }
  }
  in.i = std::min(end + 1, in.s.size());
  return std::nullopt;
}

Step afterAttrNameState(Scan& in) {
  Context& c = in.c;
  const char ch = in.ch();
  if (ch == '=') {
    c.state = State::kBeforeValue;
    ++in.i;
  } else if (isSpace(ch)) {
    in.i = in.skip ? skipWhile(in.s, in.i, isSpace) : in.i + 1;
  } else {
    c.attr = Attr::kPlain;
    if (ch == '>') {
      finishTag(c);
    } else if (ch == '/') {
      c.state = State::kTag;
    } else {
      c.state = State::kAttrName;
      in.nameStart = in.i;
    }
    ++in.i;
  }
  return std::nullopt;
}

Step beforeValueState(Scan& in) {
  Context& c = in.c;
  const char ch = in.ch();
  if (ch == '"' || ch == '\'') {
    startValue(c, ch == '"' ? Delim::kDouble : Delim::kSingle);
    ++in.i;
  } else if (ch == '>') {
    c.attr = Attr::kPlain;
    finishTag(c);
    ++in.i;
  } else if (isSpace(ch)) {
    in.i = in.skip ? skipWhile(in.s, in.i, isSpace) : in.i + 1;
  } else {
    startValue(c, Delim::kUnquoted);
  }
  return std::nullopt;
}

Step attrValueState(Scan& in) {
  Context& c = in.c;
  const std::string_view s = in.s;
  const Delim delim = c.delim;
  const std::size_t end = delim == Delim::kDouble   ? s.find('"', in.i)
                          : delim == Delim::kSingle ? s.find('\'', in.i)
                                                    : s.find_first_of(" \t\n\f\r>", in.i);
  const std::size_t stop = end == std::string_view::npos ? s.size() : end;
  if (auto e = valueText(c, s.substr(in.i, stop - in.i), in.i, end == std::string_view::npos)) {
    return e;
  }
  if (end == std::string_view::npos) {
    in.i = s.size();
  } else {
    endValue(c);
    in.i = delim == Delim::kUnquoted ? end : end + 1;  // the tag state takes the space or ">"
  }
  return std::nullopt;
}

// The bodies of script, style, RCDATA and raw-text elements.
Step bodyState(Scan& in) {
  Context& c = in.c;
  const std::string_view s = in.s;
  const std::size_t i = in.i;
  const char ch = in.ch();
  // Away from a "</" only a '<' can begin the end tag, so the body's own
  // runs are all that need following.
  if (in.skip && c.bodyEndRead() == 0 && ch != '<') {
    const std::size_t end = c.state == State::kScript  ? jsRun(c, s, i)
                            : c.state == State::kStyle ? cssRun(c, s, i)
                                                       : std::min(s.find('<', i), s.size());
    if (end > i) {
      in.i = end;
      return std::nullopt;
    }
  }
  // There a browser's tokenizer starts to look for "<script" and "</script"
  // that change where the element ends, which is not followed.
  if (c.state == State::kScript && ch == '<' && s.substr(i).starts_with("<!--")) {
    return ScanError{
        i, "\"<!--\" inside a script element changes where browsers end it; leave it out"};
  }
  // In foreign content browsers read such a body as markup: only text up to
  // its end tag reads alike.
  if (ch == '<' && c.bodyEndRead() == 0 && c.foreignDepth != 0 && !endTagAt(c.element, s, i)) {
    c.foreign = true;
  }
  if (endsBody(c, ch)) {
    resetValue(c);
    c.state = State::kTag;
    c.endTag = true;
    c.element = Element::kNone;
    c.setBodyEndRead(0);
    c.word.clear();
    return std::nullopt;
  }
  if (c.state == State::kScript) {
    if (Refusal e = jsCommentOpener(c, s.substr(i))) {
      return ScanError{i, e};
    }
    if (Refusal e = jsChar(c, ch)) {
      return ScanError{i, e};
    }
  } else if (c.state == State::kStyle) {
    cssChar(c, ch);
  }
  ++in.i;
  return std::nullopt;
}

Step commentState(Scan& in) {
  Context& c = in.c;
  const char ch = in.ch();
  const CommentEnd end = c.commentEnd();
  if (ch == '-') {
    // After "--!" a dash is the first of a new pair.
    c.setCommentEnd(end == CommentEnd::kDash || end == CommentEnd::kDashes ? CommentEnd::kDashes
                                                                           : CommentEnd::kDash);
    ++in.i;
  } else if (ch == '>' && (end == CommentEnd::kDashes || end == CommentEnd::kDashesBang)) {
    c.state = State::kText;
    c.setCommentEnd(CommentEnd::kNone);
    ++in.i;
  } else if (ch == '!' && end == CommentEnd::kDashes) {
    c.setCommentEnd(CommentEnd::kDashesBang);  // browsers end a comment at "--!>" too
    ++in.i;
  } else {
    c.setCommentEnd(CommentEnd::kNone);
    in.i =
        in.skip ? skipWhile(in.s, in.i + 1, [](char x) { return x != '-' && x != '>'; }) : in.i + 1;
  }
  return std::nullopt;
}

Step bogusCommentState(Scan& in) {
  const std::size_t close = in.s.find('>', in.i);
  if (close == std::string_view::npos) {
    in.i = in.s.size();
  } else {
    in.c.state = State::kText;
    in.c.progress = 0;  // as on leaving "<": text compares by it
    in.i = close + 1;
  }
  return std::nullopt;
}

Step step(Scan& in) {
  switch (in.c.state) {
    case State::kText:
      return textState(in);
    case State::kMarkupOpen:
      return markupOpenState(in);
    case State::kTagName:
      return tagNameState(in);
    case State::kTag:
      return tagState(in);
    case State::kAttrName:
      return attrNameState(in);
    case State::kAfterAttrName:
      return afterAttrNameState(in);
    case State::kBeforeValue:
      return beforeValueState(in);
    case State::kAttrValue:
      return attrValueState(in);
    case State::kRcdata:
    case State::kRawtext:
    case State::kScript:
    case State::kStyle:
      return bodyState(in);
    case State::kComment:
      return commentState(in);
    case State::kBogusComment:
      return bogusCommentState(in);
  }
  return std::nullopt;
}

// The character after a name cut off by a template tag must not go on with
// it; this settles what is pending as far as ch does.
Step settlePendingName(Context& c, char ch, std::size_t i) {
  if (c.pendingName == PendingName::kName && !isSpace(ch) && ch != '/' && ch != '>') {
    return ScanError{i, "a tag or attribute name must not go on after a template tag"};
  }
  if (c.pendingName == PendingName::kEquals && ch == '=') {
    return ScanError{i, "an attribute name and its '=' must not be split by a template tag"};
  }
  c.pendingName = isSpace(ch) ? PendingName::kEquals : PendingName::kNone;
  return std::nullopt;
}

// A name cut off by a template tag is finished at the end of the piece, so
// that both ways around an {% if %} meet in the same context; pendingName
// remembers that the next text must not continue it.
Step finishPiece(Scan& in) {
  Context& c = in.c;
  c.word.clear();
  c.prev = 0;
  const std::size_t nameStart = std::min(in.nameStart, in.s.size());
  switch (c.state) {
    case State::kTagName:
      in.nameStart = nameStart;
      finishTagName(c, in.name(in.s.size()));
      c.pendingName = PendingName::kName;
      break;
    case State::kAttrName:
      in.nameStart = nameStart;
      if (Refusal e = finishAttrName(c, in.name(in.s.size()))) {
        return ScanError{nameStart, e};
      }
      c.attr = Attr::kPlain;
      c.state = State::kTag;
      c.pendingName = PendingName::kName;
      break;
    case State::kAfterAttrName:
      resetValue(c);
      c.attr = Attr::kPlain;
      c.state = State::kTag;
      c.pendingName = PendingName::kEquals;
      break;
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace

std::string_view elementName(Element e) {
  switch (e) {
    case Element::kScript:
      return "script";
    case Element::kStyle:
      return "style";
    case Element::kTitle:
      return "title";
    case Element::kTextarea:
      return "textarea";
    case Element::kXmp:
      return "xmp";
    case Element::kIframe:
      return "iframe";
    case Element::kNoembed:
      return "noembed";
    case Element::kNoframes:
      return "noframes";
    case Element::kNoscript:
      return "noscript";
    case Element::kPlaintext:
      return "plaintext";
    case Element::kNone:
      break;
  }
  return "";
}

std::optional<ScanError> scanText(Context& c, std::string_view s) {
  Scan in(c, s);
  while (in.i < s.size()) {
    if (c.pendingName != PendingName::kNone) {
      if (Step e = settlePendingName(c, s[in.i], in.i)) {
        return e;
      }
    }
    in.skip = c.pendingName == PendingName::kNone;
    if (Step e = step(in)) {
      return e;
    }
  }
  return finishPiece(in);
}

}  // namespace html
