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

// Names and quoted values are read several bytes at a time: what ends them
// is found wherever it falls in those bytes, and bytes that only look like
// an end (controls other than HTML spaces) or that lie past the end of the
// text end nothing.
TEST(Tokenizer, NamesAndValuesOfEveryLength) {
  using namespace std::literals;
  const TokenizerCase cases[] = {
      {"<a title=\"01234567\">", "text"},
      {"<a title=\"0123456\">", "text"},
      {"<a title=\"012345678\">", "text"},
      {"<a title=\"0123456789abcdef", "a double-quoted attribute value"},
      {"<a title='0123456789abcdef\"'", "a tag"},
      {"<a title=\"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\">", "text"},
      {"<a title=\"a\x01b\x02c\x1f\x7f\x80\xff\" ", "a tag"},
      {"<a aaaaaaaaaaaaaaaaaaaahref=\"", "a double-quoted attribute value"},
      {"<a aaaaaaahref=\"", "a double-quoted attribute value"},
      {"<a data-some-long-url=\"", "a double-quoted URL attribute value"},
      {"<a hre\x01f=\"", "a double-quoted attribute value"},
      {"<a\x01b href=\"", "a double-quoted URL attribute value"},
      {"<a\x0bhref=\"", "a tag"},
      {"<a\tHREF\n=\r\"", "a double-quoted URL attribute value"},
      {"<a onaaaaa\x01x=\"", "a double-quoted script attribute value"},
      {"<a onaaaaa\x01 x=\"", "a double-quoted attribute value"},
      {"<script\x01>", "text"},
      {"<textarea\x1f>", "text"},
      {"<textarea\x1f></textarea>", "text"},
      {"<aaaaaaaaaaaaaaaa", "a tag"},
      {"<abcdefg href=\"", "a double-quoted URL attribute value"},
      {"<abcdefgh/href=\"", "a double-quoted URL attribute value"},
      {"<a hrefhref", "a tag"},
      {"<a href>", "text"},
      {"                <p title='x'>                <a href=\"",
       "a double-quoted URL attribute value"},
      {"<p title=\"\0\">"s, "text"},
      {"<p ti\0tle=\"x\" href=\""s, "a double-quoted URL attribute value"},
  };
  for (const TokenizerCase& c : cases) {
    html::Context ctx;
    const std::optional<html::ScanError> error = html::scanText(ctx, c.text);
    EXPECT_FALSE(error.has_value()) << c.text << ": " << (error ? error->message : "");
    EXPECT_EQ(html::describe(ctx), c.where) << c.text;
  }
}

}  // namespace
