#include "html/js_scan.h"

#include "html/chars.h"

namespace html {
namespace {

using namespace chars;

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

}  // namespace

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

const char* jsCommentOpener(const Context& c, std::string_view rest) {
  if (c.js == Js::kExpr && (rest.starts_with("<!--") || rest.starts_with("-->"))) {
    return "\"<!--\" or \"-->\" in script can begin a comment in a browser; keep the "
           "characters apart";
  }
  return nullptr;
}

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
      return skipWhile(s, i,
                       [](char ch) { return ch != '`' && ch != '\\' && ch != '$' && ch != '<'; });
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

}  // namespace html
