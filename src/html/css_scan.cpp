/*
 * Steps a Context through CSS one character at a time in cssChar, while cssRun jumps over
 * stretches that leave c.css as it is. Both rely on the same fields of the Context, so after a
 * pending backslash, star or slash cssRun returns i and cssChar must take the next character.
 */
#include "html/css_scan.h"

#include "html/chars.h"

namespace html {

using namespace chars;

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
          // The opening star must not help to close the comment: a slash right after it leaves the
          // comment open.
          c.star = false;
          return;
        }
        // No comment began, so ch is judged again as ordinary CSS: a quote still opens a string,
        // and a second slash may begin a comment.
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
      // The skip below would take an escaped quote for the string's end.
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

}  // namespace html
