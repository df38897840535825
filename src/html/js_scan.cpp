#include "html/js_scan.h"

#include <algorithm>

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
      return w == "in" || w == "do";
    case 3:
      return w == "new";
    case 4:
      return w == "void" || w == "case" || w == "else";
    case 5:
      return w == "throw";
    case 6:
      return w == "return" || w == "typeof" || w == "delete";
    case 10:
      return w == "instanceof";
    default:
      return false;
  }
}

// Words that are keywords in some scripts and names in others: a "/" after
// one may start a regular expression (yield /a/) or divide (var of = 4; of / 2).
bool isContextualKeyword(std::string_view w) { return w == "of" || w == "yield" || w == "await"; }

// Words whose "(" holds a condition or loop head rather than arguments, so
// that a "/" after its ")" begins a statement: a regular expression.
bool isStatementKeyword(std::string_view w) {
  return w == "if" || w == "while" || w == "with" || w == "for";
}

bool isDigitOrSeparator(char c) { return isDigit(c) || c == '_'; }

// A run of word characters: an identifier, keyword or number, or more of
// one begun before.
void takeWord(Context& c, std::string_view run) {
  const bool start = c.word.empty();
  if (start) {
    c.wordBefore = c.last;
  }
  const bool digits = std::all_of(run.begin(), run.end(), isDigitOrSeparator);
  appendWord(c, run);
  if (c.wordBefore == JsToken::kDecimal || isDigit(c.word[0])) {
    // A number; only one of nothing but digits may still take a decimal point.
    const bool integer = start ? c.wordBefore != JsToken::kDecimal && c.wordBefore != JsToken::kDot
                               : c.last == JsToken::kInteger;
    c.last = integer && digits ? JsToken::kInteger : JsToken::kOther;
    c.slash = Slash::kDivide;
    return;
  }
  if (c.wordBefore == JsToken::kDot) {
    // A property name, even one spelt like a keyword (x.if(a) is a call).
    c.last = JsToken::kOther;
    c.slash = Slash::kDivide;
    return;
  }
  const std::string_view w = c.word;
  if (c.wordBefore == JsToken::kBoundary) {
    // Paths met right before, one of them perhaps after a member's ".":
    // a keyword may be a name.
    c.last = isStatementKeyword(w) ? JsToken::kBoundary : JsToken::kOther;
    c.slash = isJsKeyword(w) || isContextualKeyword(w) ? Slash::kUnclear : Slash::kDivide;
    return;
  }
  c.last = w == "for" ? JsToken::kFor
           : isStatementKeyword(w) || (w == "await" && c.wordBefore == JsToken::kFor)
               ? JsToken::kStatement
               : JsToken::kOther;
  c.slash = isJsKeyword(w)           ? Slash::kRegexp
            : isContextualKeyword(w) ? Slash::kUnclear
                                     : Slash::kDivide;
}

// A gap between tokens ends a number: a "." after it is a member access.
void takeGap(Context& c) {
  c.word.clear();
  if (c.last == JsToken::kInteger || c.last == JsToken::kDecimal) {
    c.last = JsToken::kOther;
  }
}

// A "(" after the token before.
Refusal openParen(Context& c, JsToken before) {
  if (c.parens == kMaxParens) {
    return "parentheses in script are nested too deeply";
  }
  const Paren kind = before == JsToken::kStatement || before == JsToken::kFor ? Paren::kStatement
                     : before == JsToken::kBoundary                           ? Paren::kUnclear
                                                                              : Paren::kOther;
  if (c.parens < kParensKept) {
    c.parenKinds |= static_cast<std::uint64_t>(kind) << (2 * c.parens);
  }
  ++c.parens;
  return nullptr;
}

// What a "/" right after this ")" begins.
Slash closeParen(Context& c) {
  if (c.parens == 0) {
    return Slash::kUnclear;  // its "(" came before paths met, or never
  }
  --c.parens;
  if (c.parens >= kParensKept) {
    return Slash::kUnclear;
  }
  const auto kind = static_cast<Paren>((c.parenKinds >> (2 * c.parens)) & 3);
  c.parenKinds &= ~(std::uint64_t{3} << (2 * c.parens));
  return kind == Paren::kStatement ? Slash::kRegexp
         : kind == Paren::kOther   ? Slash::kDivide
                                   : Slash::kUnclear;
}

}  // namespace

Refusal jsChar(Context& c, char ch) {
  while (true) {
    switch (c.js) {
      case Js::kExpr:
        if (isJsSpace(ch)) {
          takeGap(c);
        } else if (ch == '"' || ch == '\'' || ch == '`') {
          c.js = ch == '"' ? Js::kDqString : ch == '\'' ? Js::kSqString : Js::kTemplate;
          c.escape = false;
          c.dollar = false;
          c.word.clear();
          c.last = JsToken::kOther;
        } else if (ch == '/') {
          c.js = Js::kAfterSlash;
          c.word.clear();
        } else if (isJsWordChar(ch)) {
          takeWord(c, std::string_view(&ch, 1));
        } else {
          c.word.clear();
          const JsToken before = c.last;
          c.last = JsToken::kOther;
          if (ch == '.') {
            // After paths that met, a decimal point or a member's ".".
            c.last = before == JsToken::kInteger    ? JsToken::kDecimal
                     : before == JsToken::kBoundary ? JsToken::kBoundary
                                                    : JsToken::kDot;
            c.slash = before == JsToken::kInteger ? Slash::kDivide : Slash::kRegexp;
          } else if (ch == '(') {
            if (Refusal e = openParen(c, before)) {
              return e;
            }
            c.slash = Slash::kRegexp;
          } else if (ch == ')') {
            c.slash = closeParen(c);
          } else if (ch == ']') {
            c.slash = Slash::kDivide;
          } else if (ch == '{' && c.substitutions != 0) {
            std::uint8_t& open = c.braces[c.substitutions - 1];
            if (open == 0xFF) {
              return "too many braces open inside a JavaScript template substitution";
            }
            ++open;
            c.slash = Slash::kRegexp;
          } else if (ch == '}' && c.substitutions != 0 && c.braces[c.substitutions - 1] == 0) {
            // The substitution ends: the template literal goes on.
            --c.substitutions;
            c.js = Js::kTemplate;
            c.escape = false;
            c.dollar = false;
            c.prev = 0;
            return nullptr;
          } else if (ch == '}') {
            if (c.substitutions != 0) {
              --c.braces[c.substitutions - 1];
            }
            // The end of a block (a regular expression may follow) or of an
            // object literal (a division may), which only a parser could tell.
            c.slash = Slash::kUnclear;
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
        if (ch == '/' || ch == '*') {
          c.js = ch == '/' ? Js::kLineComment : Js::kBlockComment;
          c.star = false;
          takeGap(c);
          return nullptr;
        }
        if (c.slash == Slash::kUnknown) {
          return "a '/' in script that is a division on one path and a regular expression on "
                 "another";
        }
        if (c.slash == Slash::kUnclear) {
          return "a '/' in script after '}', after a ')' whose '(' is not known, or after await, "
                 "yield or of, may divide or begin a regular expression; put the regular "
                 "expression in parentheses or the division after a ';' or a name";
        }
        c.last = JsToken::kOther;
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
          c.last = JsToken::kOther;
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
          c.last = JsToken::kOther;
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

Refusal jsCommentOpener(const Context& c, std::string_view rest) {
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
        takeWord(c, s.substr(i, end - i));
        c.prev = s[end - 1];
      } else if (isJsSpace(s[i])) {
        end = skipWhile(s, i, isJsSpace);
        takeGap(c);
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
