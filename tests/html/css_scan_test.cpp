// Where a piece of CSS leaves the scan: in a string, a comment, after a
// "/" that may open one, or elsewhere.

#include "html/css_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using html::Css;

// Feeds s the way the tokenizer does: runs where the scan takes them,
// single characters otherwise.
void scan(html::Context& c, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t end = html::cssRun(c, s, i); end > i) {
      i = end;
    } else {
      html::cssChar(c, s[i++]);
    }
  }
}

struct CssCase {
  std::string text;
  Css css;
};

TEST(CssScan, StringsCommentsAndSlashes) {
  const CssCase cases[] = {
      {"", Css::kExpr},
      {"p { color: red }", Css::kExpr},
      {"a /", Css::kAfterSlash},
      {"a / b", Css::kExpr},
      {"a /* b", Css::kComment},
      {"a /* b */ c", Css::kExpr},
      {"/* * / */", Css::kExpr},
      {"/* **/", Css::kExpr},
      {"/* ' */", Css::kExpr},
      {"'x", Css::kSqString},
      {"\"x", Css::kDqString},
      {"\"it's\"", Css::kExpr},
      {"'a\"", Css::kSqString},
      {"\"/*\"", Css::kExpr},
      {"'a\\'b", Css::kSqString},
      {"'a\\\\'b", Css::kExpr},
      // A newline ends a string, broken; an escaped one does not.
      {"'x\nb", Css::kExpr},
      {"'a\\\nb", Css::kSqString},
      {"\"a\\\n", Css::kDqString},
  };
  for (const CssCase& c : cases) {
    html::Context ctx;
    scan(ctx, c.text);
    EXPECT_EQ(ctx.css, c.css) << c.text;
  }
}

}  // namespace
