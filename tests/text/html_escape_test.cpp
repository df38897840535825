/*
 * Checks the HTML escaper against a table of inputs and their exact outputs.
 */
#include "text/html_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HtmlEscape, ReplacesExactlyTheSevenBytesOfItsTable) {
  using namespace std::string_literals;
  struct Case {
    std::string in;
    std::string out;
  };
  // The NUL case needs the s suffix, or the string would end at the zero byte; its output is split
  // so that \xBD does not take the b as another hex digit.
  const Case cases[] = {
      {"<b>\"Tom\" & 'Jo'</b>", "&lt;b&gt;&#34;Tom&#34; &amp; &#39;Jo&#39;&lt;/b&gt;"},
      {"+ADw-script+AD4-", "&#43;ADw-script&#43;AD4-"},
      {"a\0b"s,
       "a\xEF\xBF\xBD"
       "b"},
      {"&amp; stays text", "&amp;amp; stays text"},
      {"plain, = ` /\n\tand UTF-8 \xC3\xA9", "plain, = ` /\n\tand UTF-8 \xC3\xA9"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::htmlEscape(c.in), c.out) << c.in;
  }
}

}  // namespace
