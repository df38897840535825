// Where a piece of script leaves the scan: in which kind of token, what a
// "/" would begin next, and how many template substitutions are open.

#include "html/js_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using html::Js;
using html::Slash;

// Feeds s the way the tokenizer does: runs where the scan takes them,
// single characters otherwise.
const char* scan(html::Context& c, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t end = html::jsRun(c, s, i); end > i) {
      i = end;
    } else if (const char* opener = html::jsCommentOpener(c, s.substr(i))) {
      return opener;
    } else if (const char* e = html::jsChar(c, s[i++])) {
      return e;
    }
  }
  return nullptr;
}

struct JsCase {
  std::string text;
  Js js;
  Slash slash;
  int substitutions;
};

TEST(JsScan, TokensSlashesAndSubstitutions) {
  const JsCase cases[] = {
      {"", Js::kExpr, Slash::kRegexp, 0},
      // What a "/" begins depends on what came before it.
      {"x = a /", Js::kAfterSlash, Slash::kDivide, 0},
      {"x = /", Js::kAfterSlash, Slash::kRegexp, 0},
      {"a / b", Js::kExpr, Slash::kDivide, 0},
      {"a = / b", Js::kRegexp, Slash::kRegexp, 0},
      {"return /", Js::kAfterSlash, Slash::kRegexp, 0},
      {"returned /", Js::kAfterSlash, Slash::kDivide, 0},
      {"typeof /", Js::kAfterSlash, Slash::kRegexp, 0},
      {"instanceof /", Js::kAfterSlash, Slash::kRegexp, 0},
      {"instanceofx /", Js::kAfterSlash, Slash::kDivide, 0},
      {"a_very_long_identifier_return /", Js::kAfterSlash, Slash::kDivide, 0},
      {"a++ /", Js::kAfterSlash, Slash::kDivide, 0},
      {"a + /", Js::kAfterSlash, Slash::kRegexp, 0},
      {"f(x) /", Js::kAfterSlash, Slash::kDivide, 0},
      {"a[0] /", Js::kAfterSlash, Slash::kDivide, 0},
      // A "}" ends a block (then a regular expression may follow) or an
      // object literal (then a division may): that takes a parser to tell.
      {"{} /", Js::kAfterSlash, Slash::kUnclear, 0},
      {"x = {}\n/", Js::kAfterSlash, Slash::kUnclear, 0},
      // After ")" it depends on what the "(" was opened by.
      {"if (a) /", Js::kAfterSlash, Slash::kRegexp, 0},
      {"if(f(a) && (b)) /", Js::kAfterSlash, Slash::kRegexp, 0},
      {"} else if (a) /", Js::kAfterSlash, Slash::kRegexp, 0},
      {"while (a) /", Js::kAfterSlash, Slash::kRegexp, 0},
      {"for (;;) /", Js::kAfterSlash, Slash::kRegexp, 0},
      {"for await (x of y) /", Js::kAfterSlash, Slash::kRegexp, 0},
      {"with (o) /", Js::kAfterSlash, Slash::kRegexp, 0},
      {"if (a) f(b) /", Js::kAfterSlash, Slash::kDivide, 0},
      {"(a) /", Js::kAfterSlash, Slash::kDivide, 0},
      {"iff (a) /", Js::kAfterSlash, Slash::kDivide, 0},
      {"await (a) /", Js::kAfterSlash, Slash::kDivide, 0},
      {"x) /", Js::kAfterSlash, Slash::kUnclear, 0},
      // A keyword after a member access's "." is a name; after a number's
      // "." it is a keyword again once a gap ends the number.
      {"x.if (a) /", Js::kAfterSlash, Slash::kDivide, 0},
      {"x.\nwhile(a) /", Js::kAfterSlash, Slash::kDivide, 0},
      {"x.return /", Js::kAfterSlash, Slash::kDivide, 0},
      {"1.\nif (a) /", Js::kAfterSlash, Slash::kRegexp, 0},
      {"1. in /", Js::kAfterSlash, Slash::kRegexp, 0},
      {"1.5.if (a) /", Js::kAfterSlash, Slash::kDivide, 0},
      {"1 .if (a) /", Js::kAfterSlash, Slash::kDivide, 0},
      {"1..if (a) /", Js::kAfterSlash, Slash::kDivide, 0},
      {"1e5.if (a) /", Js::kAfterSlash, Slash::kDivide, 0},
      {"x = .5.if (a) /", Js::kAfterSlash, Slash::kDivide, 0},
      {"1./", Js::kAfterSlash, Slash::kDivide, 0},
      {"x = a ?.5 /", Js::kAfterSlash, Slash::kDivide, 0},
      // Names in some scripts, keywords in others.
      {"yield /", Js::kAfterSlash, Slash::kUnclear, 0},
      {"await /", Js::kAfterSlash, Slash::kUnclear, 0},
      {"of /", Js::kAfterSlash, Slash::kUnclear, 0},
      {"x.of /", Js::kAfterSlash, Slash::kDivide, 0},
      {"\"s\" /", Js::kAfterSlash, Slash::kDivide, 0},
      // Regular expressions: a "/" in a class or escaped does not end one.
      {"/a/", Js::kExpr, Slash::kDivide, 0},
      {"/[/]", Js::kRegexp, Slash::kRegexp, 0},
      {"/[/]\\//g /", Js::kAfterSlash, Slash::kDivide, 0},
      {"/\\/", Js::kRegexp, Slash::kRegexp, 0},
      // Comments.
      {"// it's", Js::kLineComment, Slash::kRegexp, 0},
      {"// x\ny /", Js::kAfterSlash, Slash::kDivide, 0},
      {"// x\ry", Js::kExpr, Slash::kDivide, 0},
      {"// x\u2028y", Js::kExpr, Slash::kDivide, 0},
      {"// x\u2029y", Js::kExpr, Slash::kDivide, 0},
      {"// x\u20acy", Js::kLineComment, Slash::kRegexp, 0},  // the same first byte, no line end
      {"/* \" */", Js::kExpr, Slash::kRegexp, 0},
      {"/* * / **", Js::kBlockComment, Slash::kRegexp, 0},
      {"/**/", Js::kExpr, Slash::kRegexp, 0},
      // Strings.
      {"'a\\'b", Js::kSqString, Slash::kRegexp, 0},
      {"\"a'b", Js::kDqString, Slash::kRegexp, 0},
      {"'<\\/script>'", Js::kExpr, Slash::kDivide, 0},
      // Template literals and their substitutions.
      {"`a", Js::kTemplate, Slash::kRegexp, 0},
      {"`a${", Js::kExpr, Slash::kRegexp, 1},
      {"`a${ {", Js::kExpr, Slash::kRegexp, 1},
      {"`a${ {} }", Js::kTemplate, Slash::kUnclear, 0},
      {"`a${ {} }`", Js::kExpr, Slash::kDivide, 0},
      {"`${ '}'", Js::kExpr, Slash::kDivide, 1},
      {"`${ `${ x", Js::kExpr, Slash::kDivide, 2},
      {"`${ `${ x }` }", Js::kTemplate, Slash::kDivide, 0},
      {"`\\${ x", Js::kTemplate, Slash::kRegexp, 0},
      {"`$ {", Js::kTemplate, Slash::kRegexp, 0},
      {"`$${", Js::kExpr, Slash::kRegexp, 1},
  };
  for (const JsCase& c : cases) {
    html::Context ctx;
    EXPECT_EQ(scan(ctx, c.text), nullptr) << c.text;
    EXPECT_EQ(ctx.js, c.js) << c.text;
    EXPECT_EQ(ctx.slash, c.slash) << c.text;
    EXPECT_EQ(ctx.substitutions, c.substitutions) << c.text;
  }
}

TEST(JsScan, RefusesWhatItCannotFollow) {
  std::string nested;
  for (std::size_t i = 0; i < html::kMaxSubstitutions; ++i) {
    nested += "`${";
  }
  html::Context deepest;
  EXPECT_EQ(scan(deepest, nested), nullptr);
  EXPECT_EQ(deepest.substitutions, html::kMaxSubstitutions);
  EXPECT_STREQ(scan(deepest, "`${"), "JavaScript template literals are nested too deeply");

  html::Context braces;
  EXPECT_EQ(scan(braces, "`${" + std::string(255, '{')), nullptr);
  EXPECT_STREQ(scan(braces, "{"), "too many braces open inside a JavaScript template substitution");

  // Parentheses: what opened the deepest ones is not kept.
  html::Context deep;
  EXPECT_EQ(scan(deep, "if " + std::string(html::kParensKept + 1, '(') +
                           std::string(html::kParensKept, ')')),
            nullptr);
  EXPECT_EQ(deep.parens, 1);
  EXPECT_EQ(scan(deep, ")"), nullptr);
  EXPECT_EQ(deep.slash, Slash::kRegexp);
  html::Context deeper;
  EXPECT_EQ(scan(deeper, std::string(html::kParensKept + 1, '(') + ")"), nullptr);
  EXPECT_EQ(deeper.slash, Slash::kUnclear);
  html::Context deepest_parens;
  EXPECT_EQ(scan(deepest_parens, std::string(html::kMaxParens, '(')), nullptr);
  EXPECT_STREQ(scan(deepest_parens, "("), "parentheses in script are nested too deeply");

  // A "/" after what cannot say whether it divides.
  for (const char* unclear : {"if (a) {} /x/", "x = {} / 2", "yield /x/", "a) /x/"}) {
    html::Context ctx;
    const char* e = scan(ctx, unclear);
    ASSERT_NE(e, nullptr) << unclear;
    EXPECT_NE(std::string_view(e).find("may divide or begin a regular expression"),
              std::string_view::npos)
        << unclear;
  }

  // Paths that disagreed about what a "/" begins.
  html::Context joined;
  joined.slash = Slash::kUnknown;
  EXPECT_STREQ(scan(joined, "/x"),
               "a '/' in script that is a division on one path and a regular expression on "
               "another");
  // Comments to a browser that the scan would take for operators.
  for (const char* opener : {"x <!-- y", "-->", "a\n-->", "i-->0"}) {
    html::Context ctx;
    EXPECT_STREQ(scan(ctx, opener),
                 "\"<!--\" or \"-->\" in script can begin a comment in a browser; keep the "
                 "characters apart")
        << opener;
  }
  html::Context quoted;
  EXPECT_EQ(scan(quoted, "'<!-- -->' /* --> */ a-- > 0"), nullptr);

  html::Context comment;
  comment.slash = Slash::kUnknown;
  EXPECT_EQ(scan(comment, "// either way a comment"), nullptr);
  EXPECT_EQ(comment.js, Js::kLineComment);
}

}  // namespace
