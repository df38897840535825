#include "html/context.h"

#include <algorithm>
#include <array>

namespace html {
namespace {

constexpr bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
char lower(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// The classes of characters the scan asks about at nearly every character,
// looked up in one table rather than worked out by comparisons.
enum CharClass : std::uint8_t {
  kHtmlSpace = 1,    // space, tab, newline, form feed, carriage return
  kTagNameEnd = 2,   // a space, '/' or '>'
  kAttrNameEnd = 4,  // the same or '='
  kJsWord = 8,       // a letter, digit, '_', '$' or any byte of a non-ASCII character
  kJsSpace = 16,     // an HTML space or a vertical tab
};

constexpr std::array<std::uint8_t, 256> kCharClasses = [] {
  std::array<std::uint8_t, 256> t{};
  for (unsigned char ch : {' ', '\t', '\n', '\f', '\r'}) {
    t[ch] |= kHtmlSpace | kTagNameEnd | kAttrNameEnd | kJsSpace;
  }
  t['\v'] |= kJsSpace;
  t['/'] |= kTagNameEnd | kAttrNameEnd;
  t['>'] |= kTagNameEnd | kAttrNameEnd;
  t['='] |= kAttrNameEnd;
  for (int ch = 0; ch < 256; ++ch) {
    if (isAlpha(static_cast<char>(ch)) || isDigit(static_cast<char>(ch)) || ch == '_' ||
        ch == '$' || ch >= 0x80) {
      t[static_cast<std::size_t>(ch)] |= kJsWord;
    }
  }
  return t;
}();

bool hasClass(char c, CharClass k) {
  return (kCharClasses[static_cast<unsigned char>(c)] & k) != 0;
}
bool isSpace(char c) { return hasClass(c, kHtmlSpace); }

// The first index from i whose character keep refuses, or s.size().
template <typename Keep>
std::size_t skipWhile(std::string_view s, std::size_t i, Keep keep) {
  while (i < s.size() && keep(s[i])) {
    ++i;
  }
  return i;
}

// Names are judged in lower case. Most are written that way, so only a name
// with a capital letter is copied, into scratch.
std::string_view lowered(std::string_view name, std::string& scratch) {
  if (std::none_of(name.begin(), name.end(), isUpper)) {
    return name;
  }
  scratch.assign(name);
  for (char& ch : scratch) {
    ch = lower(ch);
  }
  return scratch;
}

bool isTagNameChar(char c) { return !hasClass(c, kTagNameEnd); }
bool isAttrNameChar(char c) { return !hasClass(c, kAttrNameEnd); }
bool isSpaceOrSlash(char c) { return isSpace(c) || c == '/'; }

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
      return n == "action" || n == "poster" || n == "usemap" || n == "srcset";
    case 8:
      return n == "codebase" || n == "longdesc" || n == "manifest";
    case 10:
      return n == "formaction" || n == "background";
    default:
      return false;
  }
}

Attr classifyAttr(std::string_view name) {
  if (!name.empty() && name[0] == 'x' && name.starts_with("xmlns")) {
    return Attr::kUrl;
  }
  // A namespaced name (xlink:href) is judged by its local part.
  if (std::size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    name.remove_prefix(colon + 1);
  }
  if (name.size() >= 2 && name[0] == 'o' && name[1] == 'n') {
    return Attr::kScript;
  }
  if (name == "style") {
    return Attr::kStyle;
  }
  if (name == "srcdoc") {
    return Attr::kSrcdoc;
  }
  if (isUrlAttr(name)) {
    return Attr::kUrl;
  }
  // Any name holding "url" or "uri".
  for (std::size_t k = 0; k + 2 < name.size(); ++k) {
    if (name[k] == 'u' && name[k + 1] == 'r' && (name[k + 2] == 'l' || name[k + 2] == 'i')) {
      return Attr::kUrl;
    }
  }
  return Attr::kPlain;
}

bool isJsWordChar(char c) { return hasClass(c, kJsWord); }
bool isJsSpace(char c) { return hasClass(c, kJsSpace); }

// A word is kept only this far, one past the longest keyword ("instanceof"):
// a longer word can never be a keyword, and the string stays in its inline
// buffer however long the identifier.
constexpr std::size_t kWordKept = 11;

void appendWord(Context& c, std::string_view run) {
  if (c.word.size() < kWordKept) {
    c.word.append(run.substr(0, kWordKept - c.word.size()));
  }
}

// Keywords after which a "/" starts a regular expression, not a division;
// told apart by length first, as every word of a script is judged.
bool isJsKeyword(std::string_view w) {
  switch (w.size()) {
    case 2:
      return w == "in" || w == "of" || w == "do";
    case 3:
      return w == "new";
    case 4:
      return w == "void" || w == "case" || w == "else";
    case 5:
      return w == "throw" || w == "yield" || w == "await";
    case 6:
      return w == "return" || w == "typeof" || w == "delete";
    case 10:
      return w == "instanceof";
    default:
      return false;
  }
}

void resetValue(Context& c) {
  c.delim = Delim::kDouble;
  c.url = UrlPart::kStart;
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
}

// name is in lower case.
void finishTagName(Context& c, std::string_view name) {
  c.element = c.endTag ? Element::kNone : classifyElement(name);
  if (!c.endTag && (name == "svg" || name == "math")) {
    c.foreign = true;
  }
  c.state = State::kTag;
}

// name is in lower case.
void finishAttrName(Context& c, std::string_view name) {
  c.attr = classifyAttr(name);
  resetValue(c);
  c.state = State::kAfterAttrName;
}

void startValue(Context& c, Delim delim) {
  resetValue(c);
  c.delim = delim;
  c.state = State::kAttrValue;
}

void endValue(Context& c) {
  resetValue(c);
  c.attr = Attr::kPlain;
  c.state = State::kTag;
}

void finishTag(Context& c) {
  resetValue(c);
  c.attr = Attr::kPlain;
  c.step = 0;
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
  const std::size_t full = 2 + name.size();
  if (c.step == full && (isSpace(ch) || ch == '/' || ch == '>')) {
    return true;
  }
  if (c.step == 1 && ch == '/') {
    c.step = 2;
  } else if (c.step >= 2 && c.step < full && lower(ch) == name[c.step - 2]) {
    ++c.step;
  } else {
    c.step = ch == '<' ? 1 : 0;
  }
  return false;
}

// One character of JavaScript. Returns an error message or nullptr.
const char* jsChar(Context& c, char ch) {
  while (true) {
    switch (c.js) {
      case Js::kExpr:
        if (isJsSpace(ch)) {
          c.word.clear();
        } else if (ch == '"' || ch == '\'' || ch == '`') {
          c.js = ch == '"' ? Js::kDqString : ch == '\'' ? Js::kSqString : Js::kTemplate;
          c.escape = false;
          c.dollar = false;
          c.word.clear();
        } else if (ch == '/') {
          c.js = Js::kAfterSlash;
          c.word.clear();
        } else if (isJsWordChar(ch)) {
          appendWord(c, std::string_view(&ch, 1));
          c.slash = isJsKeyword(c.word) ? Slash::kRegexp : Slash::kDivide;
        } else {
          c.word.clear();
          if (ch == ')' || ch == ']') {
            c.slash = Slash::kDivide;
          } else if (ch == '{' && c.substitutions != 0) {
            std::uint8_t& open = c.braces[c.substitutions - 1];
            if (open == 0xFF) {
              return "too many braces open inside a JavaScript template substitution";
            }
            ++open;
            c.slash = Slash::kRegexp;
          } else if (ch == '}' && c.substitutions != 0) {
            std::uint8_t& open = c.braces[c.substitutions - 1];
            if (open == 0) {
              // The substitution ends: the template literal goes on.
              --c.substitutions;
              c.js = Js::kTemplate;
              c.escape = false;
              c.dollar = false;
              c.prev = 0;
              return nullptr;
            }
            --open;
            c.slash = Slash::kRegexp;
          } else if ((ch == '+' || ch == '-') && c.prev == ch) {
            // a++ / 2: a postfix operator ends an operand.
            c.slash = Slash::kDivide;
            c.prev = 0;
            return nullptr;
          } else {
            c.slash = Slash::kRegexp;
          }
        }
        c.prev = ch;
        return nullptr;
      case Js::kAfterSlash:
        if (ch == '/') {
          c.js = Js::kLineComment;
          return nullptr;
        }
        if (ch == '*') {
          c.js = Js::kBlockComment;
          c.star = false;
          return nullptr;
        }
        if (c.slash == Slash::kUnknown) {
          return "a '/' in script that is a division on one path and a regular expression on "
                 "another";
        }
        if (c.slash == Slash::kRegexp) {
          c.js = Js::kRegexp;
          c.escape = false;
          c.inClass = false;
        } else {
          c.js = Js::kExpr;
          c.slash = Slash::kRegexp;
          c.prev = '/';
        }
        continue;  // ch is the first character after the slash
      case Js::kDqString:
      case Js::kSqString:
      case Js::kTemplate: {
        const char quote = c.js == Js::kDqString ? '"' : c.js == Js::kSqString ? '\'' : '`';
        const bool dollar = c.dollar;
        c.dollar = false;
        if (c.escape) {
          c.escape = false;
        } else if (ch == '\\') {
          c.escape = true;
        } else if (ch == quote) {
          c.js = Js::kExpr;
          c.slash = Slash::kDivide;
          c.prev = ch;
        } else if (c.js == Js::kTemplate && dollar && ch == '{') {
          if (c.substitutions == kMaxSubstitutions) {
            return "JavaScript template literals are nested too deeply";
          }
          c.braces[c.substitutions++] = 0;
          c.js = Js::kExpr;
          c.slash = Slash::kRegexp;
          c.prev = ch;
        } else if (c.js == Js::kTemplate) {
          c.dollar = ch == '$';
        }
        return nullptr;
      }
      case Js::kRegexp:
        if (c.escape) {
          c.escape = false;
        } else if (ch == '\\') {
          c.escape = true;
        } else if (ch == '[') {
          c.inClass = true;
        } else if (ch == ']') {
          c.inClass = false;
        } else if (ch == '/' && !c.inClass) {
          c.js = Js::kExpr;
          c.slash = Slash::kDivide;
          c.prev = ch;
        }
        return nullptr;
      case Js::kLineComment:
        if (ch == '\n' || ch == '\r') {
          c.js = Js::kExpr;
        }
        return nullptr;
      case Js::kBlockComment:
        if (c.star && ch == '/') {
          c.js = Js::kExpr;
          c.star = false;
        } else {
          c.star = ch == '*';
        }
        return nullptr;
    }
    return nullptr;
  }
}

void cssChar(Context& c, char ch) {
  while (true) {
    switch (c.css) {
      case Css::kExpr:
        if (ch == '"') {
          c.css = Css::kDqString;
        } else if (ch == '\'') {
          c.css = Css::kSqString;
        } else if (ch == '/') {
          c.css = Css::kAfterSlash;
        }
        c.escape = false;
        return;
      case Css::kAfterSlash:
        if (ch == '*') {
          c.css = Css::kComment;
          c.star = false;
          return;
        }
        c.css = Css::kExpr;
        continue;
      case Css::kDqString:
      case Css::kSqString:
        if (c.escape) {
          c.escape = false;
        } else if (ch == '\\') {
          c.escape = true;
        } else if (ch == (c.css == Css::kDqString ? '"' : '\'') || ch == '\n') {
          c.css = Css::kExpr;  // a CSS string also ends, broken, at a newline
        }
        return;
      case Css::kComment:
        if (c.star && ch == '/') {
          c.css = Css::kExpr;
          c.star = false;
        } else {
          c.star = ch == '*';
        }
        return;
    }
    return;
  }
}

// Takes from s[i] at once a run of characters that jsChar would take one by
// one while changing nothing but what the run's last character leaves: a
// word, spaces, or the inside of a string or comment. Returns the end of the
// run, or i when s[i] must go to jsChar. A '<' always ends a run, because a
// script body watches for its end tag.
std::size_t jsRun(Context& c, std::string_view s, std::size_t i) {
  switch (c.js) {
    case Js::kExpr: {
      std::size_t end = i;
      if (isJsWordChar(s[i])) {
        end = skipWhile(s, i, isJsWordChar);
        appendWord(c, s.substr(i, end - i));
        c.slash = isJsKeyword(c.word) ? Slash::kRegexp : Slash::kDivide;
        c.prev = s[end - 1];
      } else if (isJsSpace(s[i])) {
        end = skipWhile(s, i, isJsSpace);
        c.word.clear();
        c.prev = s[end - 1];
      }
      return end;
    }
    case Js::kDqString:
    case Js::kSqString:
      if (c.escape) {
        return i;
      }
      return skipWhile(s, i, [quote = c.js == Js::kDqString ? '"' : '\''](char ch) {
        return ch != quote && ch != '\\' && ch != '<';
      });
    case Js::kTemplate:
      // A "$" may open a substitution, so it goes to jsChar.
      if (c.escape || c.dollar) {
        return i;
      }
      return skipWhile(s, i, [](char ch) { return ch != '`' && ch != '\\' && ch != '$' && ch != '<'; });
    case Js::kLineComment: {
      // U+2028 and U+2029 end a line as well.
      const std::size_t end = skipWhile(
          s, i, [](char ch) { return ch != '\n' && ch != '\r' && ch != '<' && ch != '\xE2'; });
      if (end == s.size() || s[end] != '\xE2') {
        return end;
      }
      const std::string_view rest = s.substr(end);
      if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) {
        c.js = Js::kExpr;
        return end + 3;
      }
      return end + 1;
    }
    case Js::kBlockComment:
      if (c.star) {
        return i;
      }
      return skipWhile(s, i, [](char ch) { return ch != '*' && ch != '<'; });
    case Js::kAfterSlash:
    case Js::kRegexp:
      break;
  }
  return i;
}

// The same for cssChar.
std::size_t cssRun(Context& c, std::string_view s, std::size_t i) {
  switch (c.css) {
    case Css::kExpr: {
      const std::size_t end = skipWhile(
          s, i, [](char ch) { return ch != '"' && ch != '\'' && ch != '/' && ch != '<'; });
      if (end > i) {
        c.escape = false;
      }
      return end;
    }
    case Css::kDqString:
    case Css::kSqString: {
      if (c.escape) {
        return i;
      }
      const char quote = c.css == Css::kDqString ? '"' : '\'';
      return skipWhile(
          s, i, [quote](char ch) { return ch != quote && ch != '\\' && ch != '\n' && ch != '<'; });
    }
    case Css::kComment:
      if (c.star) {
        return i;
      }
      return skipWhile(s, i, [](char ch) { return ch != '*' && ch != '<'; });
    case Css::kAfterSlash:
      break;
  }
  return i;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    cp = 0xFFFD;
  }
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The named character references that browsers also decode without ";":
// the signs and letters U+00A0 to U+00FF in order, then a few more.
constexpr std::array<std::string_view, 96> kLatin1Names = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",
    "uml",    "copy",   "ordf",   "laquo",  "not",    "shy",    "reg",    "macr",
    "deg",    "plusmn", "sup2",   "sup3",   "acute",  "micro",  "para",   "middot",
    "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12", "frac34", "iquest",
    "Agrave", "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil",
    "Egrave", "Eacute", "Ecirc",  "Euml",   "Igrave", "Iacute", "Icirc",  "Iuml",
    "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",   "times",
    "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",  "szlig",
    "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil",
    "egrave", "eacute", "ecirc",  "euml",   "igrave", "iacute", "icirc",  "iuml",
    "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide",
    "oslash", "ugrave", "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml",
};

struct Named {
  std::string_view name;
  std::uint32_t cp;
};

constexpr std::array<Named, 10> kOtherLegacyNames = {{
    {"amp", '&'},
    {"AMP", '&'},
    {"lt", '<'},
    {"LT", '<'},
    {"gt", '>'},
    {"GT", '>'},
    {"quot", '"'},
    {"QUOT", '"'},
    {"COPY", 0xA9},
    {"REG", 0xAE},
}};

// The references, written with ";", that stand for the characters steering
// JavaScript, CSS and URLs: every one whose character is ASCII.
constexpr std::array<Named, 37> kAsciiNames = {{
    {"Tab", '\t'},       {"NewLine", '\n'},          {"excl", '!'},   {"num", '#'},
    {"dollar", '$'},     {"percnt", '%'},            {"apos", '\''},  {"lpar", '('},
    {"rpar", ')'},       {"ast", '*'},               {"midast", '*'}, {"plus", '+'},
    {"comma", ','},      {"period", '.'},            {"sol", '/'},    {"colon", ':'},
    {"semi", ';'},       {"equals", '='},            {"quest", '?'},  {"commat", '@'},
    {"lsqb", '['},       {"lbrack", '['},            {"bsol", '\\'}, {"rsqb", ']'},
    {"rbrack", ']'},     {"Hat", '^'},               {"lowbar", '_'}, {"UnderBar", '_'},
    {"grave", '`'},      {"DiacriticalGrave", '`'}, {"lcub", '{'},   {"lbrace", '{'},
    {"verbar", '|'},     {"vert", '|'},              {"VerticalLine", '|'}, {"rcub", '}'},
    {"rbrace", '}'},
}};

// The character a name stands for when the browser decodes it: legacy
// names with or without ";", the others only with it. 0 for a name this
// table does not hold.
std::uint32_t namedReference(std::string_view name, bool semicolon, bool& legacy) {
  legacy = true;
  for (std::size_t k = 0; k < kLatin1Names.size(); ++k) {
    if (kLatin1Names[k] == name) {
      return static_cast<std::uint32_t>(0xA0 + k);
    }
  }
  for (const Named& n : kOtherLegacyNames) {
    if (n.name == name) {
      return n.cp;
    }
  }
  legacy = false;
  if (semicolon) {
    for (const Named& n : kAsciiNames) {
      if (n.name == name) {
        return n.cp;
      }
    }
  }
  return 0;
}

struct Decoded {
  std::string text;
  // Where a reference written with ";" begins whose name the tables above
  // do not hold, or npos. A browser may decode it to any character.
  std::size_t unknownAt = std::string_view::npos;
  std::string_view unknownName;
};

// What a browser reads in an attribute value once character references are
// decoded.
Decoded decodeAttribute(std::string_view s) {
  Decoded d;
  std::string& out = d.text;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {
      ++j;
      bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
      if (hex) {
        ++j;
      }
      std::uint32_t cp = 0;
      std::size_t digits = 0;
      while (j < s.size()) {
        const char x = s[j];
        int v = isDigit(x)                    ? x - '0'
                : hex && x >= 'a' && x <= 'f' ? x - 'a' + 10
                : hex && x >= 'A' && x <= 'F' ? x - 'A' + 10
                                              : -1;
        if (v < 0) {
          break;
        }
        cp =
            std::min<std::uint32_t>(cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v), 0x110000);
        ++digits;
        ++j;
      }
      if (digits == 0) {
        out.push_back(s[i++]);
        continue;
      }
      if (j < s.size() && s[j] == ';') {
        ++j;
      }
      appendUtf8(out, cp);
      i = j;
      continue;
    }
    // Every name is letters and digits, so the longest one the browser could
    // match lies within this run; a shorter one would be followed by a
    // letter or digit, and in an attribute value that is not decoded.
    std::size_t end = j;
    while (end < s.size() && (isAlpha(s[end]) || isDigit(s[end]))) {
      ++end;
    }
    const std::string_view name = s.substr(j, end - j);
    const bool semicolon = end < s.size() && s[end] == ';';
    bool legacy = false;
    const std::uint32_t cp = name.empty() ? 0 : namedReference(name, semicolon, legacy);
    // Without ";" a legacy name followed by "=" stays as written.
    if (cp != 0 && (semicolon || (legacy && !(end < s.size() && s[end] == '=')))) {
      appendUtf8(out, cp);
      i = end + (semicolon ? 1 : 0);
      continue;
    }
    if (semicolon && cp == 0 && !name.empty() && d.unknownAt == std::string_view::npos) {
      d.unknownAt = i;
      d.unknownName = name;
    }
    out.push_back(s[i++]);
  }
  return d;
}

bool isSchemeChar(char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; }

// A scheme under which the URL's own text is script or a document.
bool isScriptScheme(const Context& c) {
  const std::string_view s(c.scheme.data(), std::min<std::size_t>(c.schemeLength, c.scheme.size()));
  return c.schemeLength <= c.scheme.size() && (s == "javascript" || s == "vbscript" || s == "data");
}

// Follows the template's own text of a URL attribute, as decoded. Returns
// an error message or nullptr.
const char* urlText(Context& c, std::string_view value) {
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
          c.scheme[0] = lower(ch);
          c.schemeLength = 1;
          continue;
        }
        break;
      case UrlPart::kScheme:
        if (isSchemeChar(ch)) {
          if (c.schemeLength < c.scheme.size()) {
            c.scheme[c.schemeLength] = lower(ch);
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

// The part of an attribute value that lies in this piece of text; goesOn
// when the value continues after it, past an action or a block tag.
std::optional<ScanError> valueText(Context& c, std::string_view raw, std::size_t offset,
                                   bool goesOn) {
  if (raw.empty() || c.attr == Attr::kPlain || c.attr == Attr::kSrcdoc) {
    return std::nullopt;
  }
  // Without a character reference the value reads as written.
  Decoded decoded;
  std::string_view value = raw;
  if (const std::size_t amp = raw.rfind('&'); amp != std::string_view::npos) {
    // What follows could finish a reference left open here ("&quot" and
    // "&#34" read differently before a letter or digit; "&" before "amp;"
    // becomes one), so how the browser reads this text would depend on it.
    if (goesOn && std::all_of(raw.begin() + static_cast<std::ptrdiff_t>(amp) + 1, raw.end(),
                              [](char ch) { return isAlpha(ch) || isDigit(ch) || ch == '#'; })) {
      return ScanError{offset + amp,
                       "a character reference in a script, style or URL attribute must be "
                       "finished with ';' before a template tag"};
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
      if (const char* e = urlText(c, value)) {
        return ScanError{offset, e};
      }
      break;
    case Attr::kScript:
      for (std::size_t i = 0; i < value.size();) {
        if (std::size_t end = jsRun(c, value, i); end > i) {
          i = end;
        } else if (const char* e = jsChar(c, value[i++])) {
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
      break;
  }
  return std::nullopt;
}

// After "<" and friends. Returns whether ch was used up.
bool markupOpen(Context& c, char ch) {
  switch (c.step) {
    case 1:
      if (isAlpha(ch)) {
        c.state = State::kTagName;
        c.endTag = false;
        return true;
      }
      if (ch == '/' || ch == '!') {
        c.step = ch == '/' ? 2 : 3;
        return true;
      }
      if (ch == '?') {
        c.state = State::kBogusComment;
        return true;
      }
      c.state = State::kText;  // a lone "<" is text
      return false;
    case 2:
      if (isAlpha(ch)) {
        c.state = State::kTagName;
        c.endTag = true;
        return true;
      }
      if (ch == '>') {
        c.state = State::kText;  // "</>" is dropped
        return true;
      }
      c.state = State::kBogusComment;
      return false;
    case 3:
      if (ch == '-') {
        c.step = 4;
        return true;
      }
      c.state = State::kBogusComment;
      return false;
    default:
      if (ch == '-') {
        // Starting with two dashes counted makes "<!-->" and "<!--->" close
        // at once, as browsers do.
        c.state = State::kComment;
        c.step = 2;
        return true;
      }
      c.state = State::kBogusComment;
      return false;
  }
}

// Reads on through a tag's attributes while they take the common forms
// name="value", name='value' and a bare name followed by '/' or '>', so
// that each costs no turn of scanText's loop per state. Stops at the end of
// the tag or the text, or at anything else, leaving c and i to the loop. No
// name cut off by a template tag may be pending.
std::optional<ScanError> tagRun(Context& c, std::string_view s, std::size_t& i,
                                std::size_t& nameStart, std::string& scratch) {
  while (c.state == State::kTag) {
    i = skipWhile(s, i, isSpaceOrSlash);
    if (i == s.size()) {
      return std::nullopt;
    }
    if (s[i] == '>') {
      finishTag(c);
      ++i;
      return std::nullopt;
    }
    // Any other character starts a name, even a '='.
    const std::size_t start = i;
    const std::size_t end = skipWhile(s, i + 1, isAttrNameChar);
    if (end == s.size()) {
      c.state = State::kAttrName;
      nameStart = start;
      i = end;
      return std::nullopt;
    }
    const char t = s[end];
    finishAttrName(c, lowered(s.substr(start, end - start), scratch));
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
    startValue(c, quote == '"' ? Delim::kDouble : Delim::kSingle);
    ++i;
    // Values are mostly short, where a plain loop beats memchr.
    const std::size_t close = skipWhile(s, i, [quote](char ch) { return ch != quote; });
    if (close == s.size()) {
      return std::nullopt;  // the value goes on past this text
    }
    if (auto e = valueText(c, s.substr(i, close - i), i, false)) {
      return e;
    }
    endValue(c);
    i = close + 1;
  }
  return std::nullopt;
}

}  // namespace

bool Context::operator==(const Context& o) const {
  return state == o.state && element == o.element && endTag == o.endTag && step == o.step &&
         attr == o.attr && delim == o.delim && url == o.url && js == o.js && slash == o.slash &&
         css == o.css && escape == o.escape && inClass == o.inClass && star == o.star &&
         dollar == o.dollar && scheme == o.scheme && schemeLength == o.schemeLength &&
         braces == o.braces && substitutions == o.substitutions && foreign == o.foreign &&
         pendingName == o.pendingName;
}

std::optional<ScanError> scanText(Context& c, std::string_view s) {
  std::string scratch;        // a name with capitals, in lower case
  std::size_t nameStart = 0;  // where the tag or attribute name being read begins
  std::size_t i = 0;
  while (i < s.size()) {
    const char ch = s[i];
    if (c.pendingName != 0) {
      if (c.pendingName == 1 && !isSpace(ch) && ch != '/' && ch != '>') {
        return ScanError{i, "a tag or attribute name must not go on after a template tag"};
      }
      if (c.pendingName == 2 && ch == '=') {
        return ScanError{i, "an attribute name and its '=' must not be split by a template tag"};
      }
      c.pendingName = isSpace(ch) ? 2 : 0;
    }
    // Below, a run of characters that would change nothing but what its last
    // one leaves is passed over at once. A pending name is judged character
    // by character, so runs wait until it is settled.
    const bool skip = c.pendingName == 0;
    switch (c.state) {
      case State::kText: {
        std::size_t open = s.find('<', i);
        if (open == std::string_view::npos) {
          i = s.size();
        } else {
          c.state = State::kMarkupOpen;
          c.step = 1;
          i = open + 1;
          // Most often a tag name follows at once.
          if (skip && i < s.size() && markupOpen(c, s[i])) {
            if (c.state == State::kTagName) {
              nameStart = i;
            }
            ++i;
          }
        }
        break;
      }
      case State::kMarkupOpen:
        if (markupOpen(c, ch)) {
          if (c.state == State::kTagName) {
            nameStart = i;
          }
          ++i;
        }
        break;
      case State::kTagName: {
        const std::size_t end = skip ? skipWhile(s, i, isTagNameChar) : i;
        if (end < s.size() && !isTagNameChar(s[end])) {
          finishTagName(c, lowered(s.substr(nameStart, end - nameStart), scratch));
          if (s[end] == '>') {
            finishTag(c);
          }
        }
        i = std::min(end + 1, s.size());
        if (skip && c.state == State::kTag) {
          if (auto e = tagRun(c, s, i, nameStart, scratch)) {
            return e;
          }
        }
        break;
      }
      case State::kTag:
        if (skip) {
          if (auto e = tagRun(c, s, i, nameStart, scratch)) {
            return e;
          }
        } else if (ch == '>') {
          finishTag(c);
          ++i;
        } else if (isSpaceOrSlash(ch)) {
          ++i;
        } else {
          c.state = State::kAttrName;
          nameStart = i;
          ++i;
        }
        break;
      case State::kAttrName: {
        const std::size_t end = skip ? skipWhile(s, i, isAttrNameChar) : i;
        if (end < s.size() && !isAttrNameChar(s[end])) {
          const char t = s[end];
          finishAttrName(c, lowered(s.substr(nameStart, end - nameStart), scratch));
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
        i = std::min(end + 1, s.size());
        break;
      }
      case State::kAfterAttrName:
        if (ch == '=') {
          c.state = State::kBeforeValue;
          ++i;
        } else if (isSpace(ch)) {
          i = skip ? skipWhile(s, i, isSpace) : i + 1;
        } else {
          c.attr = Attr::kPlain;
          if (ch == '>') {
            finishTag(c);
          } else if (ch == '/') {
            c.state = State::kTag;
          } else {
            c.state = State::kAttrName;
            nameStart = i;
          }
          ++i;
        }
        break;
      case State::kBeforeValue:
        if (ch == '"' || ch == '\'') {
          startValue(c, ch == '"' ? Delim::kDouble : Delim::kSingle);
          ++i;
        } else if (ch == '>') {
          c.attr = Attr::kPlain;
          finishTag(c);
          ++i;
        } else if (isSpace(ch)) {
          i = skip ? skipWhile(s, i, isSpace) : i + 1;
        } else {
          startValue(c, Delim::kUnquoted);
        }
        break;
      case State::kAttrValue: {
        const Delim delim = c.delim;
        std::size_t end = delim == Delim::kDouble   ? s.find('"', i)
                          : delim == Delim::kSingle ? s.find('\'', i)
                                                    : s.find_first_of(" \t\n\f\r>", i);
        std::size_t stop = end == std::string_view::npos ? s.size() : end;
        if (auto e = valueText(c, s.substr(i, stop - i), i, end == std::string_view::npos)) {
          return e;
        }
        if (end == std::string_view::npos) {
          i = s.size();
        } else {
          endValue(c);
          i = delim == Delim::kUnquoted ? end : end + 1;  // the tag state takes the space or ">"
        }
        break;
      }
      case State::kRcdata:
      case State::kRawtext:
      case State::kScript:
      case State::kStyle:
        // Away from a "</" only a '<' can begin the end tag, so the body's
        // own runs are all that need following.
        if (skip && c.step == 0 && ch != '<') {
          const std::size_t end = c.state == State::kScript  ? jsRun(c, s, i)
                                  : c.state == State::kStyle ? cssRun(c, s, i)
                                                             : std::min(s.find('<', i), s.size());
          if (end > i) {
            i = end;
            break;
          }
        }
        if (endsBody(c, ch)) {
          resetValue(c);
          c.state = State::kTag;
          c.endTag = true;
          c.element = Element::kNone;
          c.step = 0;
          c.word.clear();
          break;
        }
        if (c.state == State::kScript) {
          if (const char* e = jsChar(c, ch)) {
            return ScanError{i, e};
          }
        } else if (c.state == State::kStyle) {
          cssChar(c, ch);
        }
        ++i;
        break;
      case State::kComment:
        if (ch == '-') {
          c.step = 2 > c.step ? static_cast<std::uint8_t>(c.step + 1) : std::uint8_t{2};
          ++i;
        } else if (ch == '>' && c.step >= 2) {
          c.state = State::kText;
          c.step = 0;
          ++i;
        } else {
          c.step = 0;
          i = skip ? skipWhile(s, i + 1, [](char x) { return x != '-' && x != '>'; }) : i + 1;
        }
        break;
      case State::kBogusComment: {
        std::size_t close = s.find('>', i);
        if (close == std::string_view::npos) {
          i = s.size();
        } else {
          c.state = State::kText;
          i = close + 1;
        }
        break;
      }
    }
  }
  // A name cut off by a template tag is finished here, so that both ways
  // around an {% if %} meet in the same context; pendingName remembers that
  // the next text must not continue it.
  c.word.clear();
  c.prev = 0;
  switch (c.state) {
    case State::kTagName:
      finishTagName(c, lowered(s.substr(std::min(nameStart, s.size())), scratch));
      c.pendingName = 1;
      break;
    case State::kAttrName:
      finishAttrName(c, lowered(s.substr(std::min(nameStart, s.size())), scratch));
      c.attr = Attr::kPlain;
      c.state = State::kTag;
      c.pendingName = 1;
      break;
    case State::kAfterAttrName:
      resetValue(c);
      c.attr = Attr::kPlain;
      c.state = State::kTag;
      c.pendingName = 2;
      break;
    default:
      break;
  }
  return std::nullopt;
}

namespace {

Result<Escaper> jsEscaper(const Context& c, Outer outer) {
  switch (c.js) {
    case Js::kExpr:
      return Escaper{Content::kJsValue, outer};
    case Js::kAfterSlash:
      if (c.slash == Slash::kDivide) {
        return Escaper{Content::kJsValue, outer};
      }
      return Error{"an action inside a JavaScript regular expression cannot be escaped"};
    case Js::kDqString:
    case Js::kSqString:
      if (c.escape) {
        return Error{"an action right after a backslash in a JavaScript string cannot be escaped"};
      }
      return Escaper{Content::kJsString, outer};
    case Js::kTemplate:
      return Error{"an action inside a JavaScript template literal cannot be escaped"};
    case Js::kRegexp:
      return Error{"an action inside a JavaScript regular expression cannot be escaped"};
    case Js::kLineComment:
    case Js::kBlockComment:
      return Error{"an action inside a JavaScript comment cannot be escaped"};
  }
  return Error{"unknown script context"};
}

Result<Escaper> cssEscaper(const Context& c, Outer outer) {
  if (c.css == Css::kComment) {
    return Error{"an action inside a CSS comment cannot be escaped"};
  }
  if (c.escape) {
    return Error{"an action right after a backslash in a CSS string cannot be escaped"};
  }
  return Escaper{Content::kCss, outer};
}

Result<Escaper> attrEscaper(const Context& c, Outer outer) {
  switch (c.attr) {
    case Attr::kPlain:
      return Escaper{Content::kText, outer};
    case Attr::kUrl:
      switch (c.url) {
        case UrlPart::kStart:
          return Escaper{Content::kUrlStart, outer};
        case UrlPart::kPath:
          return Escaper{Content::kUrlPath, outer};
        case UrlPart::kScheme:
        case UrlPart::kOpenScheme:
          // Query escaping leaves no ':' that could end a scheme.
        case UrlPart::kQuery:
        case UrlPart::kUnknown:
          return Escaper{Content::kUrlQuery, outer};
        case UrlPart::kScriptScheme:
          return Error{
              "an action inside a javascript:, vbscript: or data: URL cannot be escaped"};
      }
      break;
    case Attr::kScript:
      return jsEscaper(c, outer);
    case Attr::kStyle:
      return cssEscaper(c, outer);
    case Attr::kSrcdoc:
      return Error{"an action inside a srcdoc attribute cannot be escaped"};
  }
  return Error{"unknown attribute context"};
}

}  // namespace

Result<Escaper> escaperFor(const Context& c) {
  if (c.foreign) {
    return Error{"an action after <svg> or <math> markup cannot be escaped"};
  }
  switch (c.state) {
    case State::kText:
      return Escaper{Content::kText, Outer::kHtml};
    case State::kRcdata:
    case State::kRawtext:
      if (c.step != 0) {
        return Error{"an action inside an end tag cannot be escaped"};
      }
      return Escaper{Content::kText, Outer::kHtml};
    case State::kMarkupOpen:
      return Error{"an action right after '<' could start a tag and cannot be escaped"};
    case State::kTagName:
    case State::kAttrName:
      return Error{"an action inside a tag or attribute name cannot be escaped"};
    case State::kTag:
    case State::kAfterAttrName:
      if (c.pendingName == 1) {
        return Error{"an action inside a tag or attribute name cannot be escaped"};
      }
      return Error{
          "an action inside a tag must be an attribute value; it cannot be escaped elsewhere"};
    case State::kBeforeValue:
      return attrEscaper(c, Outer::kHtmlUnquotedStart);
    case State::kAttrValue:
      return attrEscaper(c, c.delim == Delim::kUnquoted ? Outer::kHtmlUnquoted : Outer::kHtml);
    case State::kScript:
      if (c.step >= 2) {
        return Error{"an action inside an end tag cannot be escaped"};
      }
      return jsEscaper(c, Outer::kNone);
    case State::kStyle:
      if (c.step >= 2) {
        return Error{"an action inside an end tag cannot be escaped"};
      }
      return cssEscaper(c, Outer::kNone);
    case State::kComment:
      return Error{"an action inside an HTML comment cannot be escaped"};
    case State::kBogusComment:
      return Error{
          "an action inside a markup declaration or processing instruction cannot be escaped"};
  }
  return Error{"unknown context"};
}

void afterAction(Context& c) {
  if (c.state == State::kBeforeValue) {
    startValue(c, Delim::kUnquoted);
  }
  const bool script =
      c.state == State::kScript || (c.state == State::kAttrValue && c.attr == Attr::kScript);
  const bool style =
      c.state == State::kStyle || (c.state == State::kAttrValue && c.attr == Attr::kStyle);
  if (c.state == State::kAttrValue && c.attr == Attr::kUrl) {
    switch (c.url) {
      case UrlPart::kStart:
      case UrlPart::kScheme:
      case UrlPart::kOpenScheme:
        // The value may have been all scheme characters.
        c.url = UrlPart::kOpenScheme;
        c.scheme = {};
        c.schemeLength = 0;
        break;
      case UrlPart::kPath:
        // The value may have held a "?": what follows is of unknown part.
        c.url = UrlPart::kUnknown;
        break;
      case UrlPart::kQuery:
      case UrlPart::kUnknown:
      case UrlPart::kScriptScheme:
        break;
    }
  }
  if (script && (c.js == Js::kExpr || c.js == Js::kAfterSlash)) {
    c.js = Js::kExpr;
    c.slash = Slash::kDivide;
  }
  if (style && c.css == Css::kAfterSlash) {
    c.css = Css::kExpr;
  }
  // A printed value never continues a "</" that came before it.
  if (c.state == State::kScript || c.state == State::kStyle) {
    c.step = 0;
  }
}

std::optional<Context> join(const Context& a, const Context& b) {
  if (a == b) {
    return a;
  }
  Context x = a;
  Context y = b;
  x.pendingName = y.pendingName = std::max(a.pendingName, b.pendingName);
  x.foreign = y.foreign = a.foreign || b.foreign;
  if (a.url != b.url || a.scheme != b.scheme || a.schemeLength != b.schemeLength) {
    auto open = [](UrlPart u) {
      return u == UrlPart::kStart || u == UrlPart::kScheme || u == UrlPart::kOpenScheme;
    };
    x.url = y.url = a.url == UrlPart::kScriptScheme || b.url == UrlPart::kScriptScheme
                        ? UrlPart::kScriptScheme
                    : open(a.url) || open(b.url) ? UrlPart::kOpenScheme
                                                 : UrlPart::kUnknown;
    x.scheme = y.scheme = {};
    x.schemeLength = y.schemeLength = 0;
  }
  if (a.slash != b.slash) {
    x.slash = y.slash = Slash::kUnknown;
  }
  if (x == y) {
    return x;
  }
  return std::nullopt;
}

bool insideTag(const Context& c) {
  switch (c.state) {
    case State::kMarkupOpen:
    case State::kTagName:
    case State::kTag:
    case State::kAttrName:
    case State::kAfterAttrName:
    case State::kBeforeValue:
    case State::kAttrValue:
      return true;
    default:
      return false;
  }
}

std::string describe(const Context& c) {
  // "a URL attribute value", "an attribute value", ...
  auto value = [&](std::string_view how) -> std::string {
    std::string_view kind = c.attr == Attr::kUrl      ? "URL "
                            : c.attr == Attr::kScript ? "script "
                            : c.attr == Attr::kStyle  ? "style "
                                                      : "";
    std::string words = std::string(how) + std::string(kind) + "attribute value";
    const bool vowel = words[0] == 'a' || words[0] == 'u';
    return (vowel ? "an " : "a ") + words;
  };
  switch (c.state) {
    case State::kText:
      return "text";
    case State::kMarkupOpen:
      return "the start of a tag";
    case State::kTagName:
      return "a tag name";
    case State::kTag:
    case State::kAfterAttrName:
      return "a tag";
    case State::kAttrName:
      return "an attribute name";
    case State::kBeforeValue:
      return "the start of " + value("");
    case State::kAttrValue:
      return value(c.delim == Delim::kDouble   ? "double-quoted "
                   : c.delim == Delim::kSingle ? "single-quoted "
                                               : "unquoted ");
    case State::kRcdata:
    case State::kRawtext:
      return "the body of " + std::string(elementName(c.element));
    case State::kScript: {
      switch (c.js) {
        case Js::kDqString:
        case Js::kSqString:
          return "a JavaScript string";
        case Js::kTemplate:
          return "a JavaScript template literal";
        case Js::kRegexp:
          return "a JavaScript regular expression";
        case Js::kLineComment:
        case Js::kBlockComment:
          return "a JavaScript comment";
        default:
          return "script";
      }
    }
    case State::kStyle:
      return c.css == Css::kComment ? "a CSS comment" : "style";
    case State::kComment:
      return "an HTML comment";
    case State::kBogusComment:
      return "a markup declaration";
  }
  return "an unknown context";
}

}  // namespace html
