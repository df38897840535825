// Where a piece of a template's own markup leaves the tokenizer, named the
// way error messages name it: above all, where comments, declarations and
// element bodies end and text begins again.

#include "html/tokenizer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct TokenizerCase {
  std::string text;
  std::string where;  // describe() of the context after the text
};

TEST(Tokenizer, WhereMarkupEnds) {
  const TokenizerCase cases[] = {
      {"a < b", "text"},
      {"a <", "the start of a tag"},
      {"</>", "text"},
      {"</ x", "a markup declaration"},
      {"</ x>y", "text"},
      // Comments, including the short forms a browser ends at once.
      {"<!-- a -- b", "an HTML comment"},
      {"<!-- a -->", "text"},
      {"<!-- a --!>", "text"},
      {"<!-- a --!", "an HTML comment"},
      {"<!-- a --!x>", "an HTML comment"},
      {"<!-- a --!-->", "text"},
      {"<!-- a --!->", "an HTML comment"},
      {"<!-- a -- >", "an HTML comment"},
      {"<!---->", "text"},
      {"<!-->", "text"},
      {"<!--->", "text"},
      {"<!-- <p> -->", "text"},
      // Declarations and processing instructions end at the first '>'.
      {"<!DOCTYPE html", "a markup declaration"},
      {"<!DOCTYPE html>", "text"},
      {"<?xml version=\"1.0\"?>", "text"},
      {"<!x", "a markup declaration"},
      // Element bodies end only at their own end tag, in any case, followed
      // by a space, '/' or '>'.
      {"<script>", "script"},
      // The script's own scan reads the same characters: to it "a</" is a
      // comparison and the start of a regular expression.
      {"<script>a</scrip", "a JavaScript regular expression"},
      {"<script>a</scriptx>", "a JavaScript regular expression"},
      {"<script>a</p>", "a JavaScript regular expression"},
      {"<script>a</script>", "text"},
      {"<SCRIPT>a</ScRiPt >", "text"},
      {"<script>a</script\n", "a tag"},
      {"<style>p{}</style/>", "text"},
      {"<style>a</stylex>", "style"},
      {"<textarea><b>", "the body of textarea"},
      {"<textarea><b></textarea>", "text"},
      {"<title><!--", "the body of title"},
      {"<title><!--</title>", "text"},
      {"<xmp></title>", "the body of xmp"},
      {"<noscript><p>", "the body of noscript"},
      {"<iframe>", "the body of iframe"},
      {"<noembed></noembed>", "text"},
      {"<plaintext></plaintext>", "the body of plaintext"},
      // An end tag of a raw text element opens no body.
      {"</script>", "text"},
      {"</textarea>a", "text"},
      // Attributes: the kind is judged by name in any case, and the quoting.
      {"<a HREF='", "a single-quoted URL attribute value"},
      {"<a href = ", "the start of a URL attribute value"},
      {"<a href=x", "an unquoted URL attribute value"},
      {"<img src=\"a\" title=\"", "a double-quoted attribute value"},
      {"<a onClick=\"", "a double-quoted script attribute value"},
      {"<p style='", "a single-quoted style attribute value"},
      {"<p title=\"a>b\" ", "a tag"},
      {"<p title='a\"b'>", "text"},
      {"<p title=a>", "text"},
      {"<br/>", "text"},
      {"<input disabled>", "text"},
  };
  for (const TokenizerCase& c : cases) {
    html::Context ctx;
    const std::optional<html::ScanError> error = html::scanText(ctx, c.text);
    EXPECT_FALSE(error.has_value()) << c.text << ": " << (error ? error->message : "");
    EXPECT_EQ(html::describe(ctx), c.where) << c.text;
  }
}

}  // namespace
