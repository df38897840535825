// What the scans see of an attribute value: references decoded as a browser
// decodes them inside an attribute, and the first reference the decoder
// does not know reported rather than guessed.

#include "html/attr_decode.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

constexpr std::size_t kNone = std::string_view::npos;

struct DecodeCase {
  std::string input;
  std::string text;
};

struct UnknownCase {
  std::string input;
  std::size_t at;
  std::string name;
};

TEST(AttrDecode, ReferencesAsABrowserReadsThemInAnAttribute) {
  const DecodeCase cases[] = {
      {"plain text", "plain text"},
      {"&", "&"},
      {"a & b", "a & b"},
      // Named, with and without ';'.
      {"&amp;&lt;&gt;&quot;", "&<>\""},
      {"&amp&lt&gt&quot", "&<>\""},
      {"&AMP;&LT&GT;&QUOT", "&<>\""},
      {"&COPY&REG;", "\u00a9\u00ae"},
      {"&nbsp;&yuml", "\u00a0\u00ff"},
      {"&Eacute;&eacute", "\u00c9\u00e9"},
      {"&not;&not", "\u00ac\u00ac"},
      // A legacy name without ';' followed by a letter, a digit or '=' stays.
      {"&ampx", "&ampx"},
      {"&amp1", "&amp1"},
      {"&quot=1", "&quot=1"},
      {"&quot;=1", "\"=1"},
      // Names that are only names with ';'.
      {"javascript&colon;x", "javascript:x"},
      {"javascript&colon", "javascript&colon"},
      {"&Tab;&NewLine;&lpar;&rpar;&DiacriticalGrave;&VerticalLine;", "\t\n()`|"},
      // Decimal and hexadecimal, with or without ';'.
      {"&#65;&#x42;&#X43;&#x6a", "ABCj"},
      {"&#106avascript", "javascript"},
      {"&#x3C;&#60", "<<"},
      {"&#x00000041;", "A"},
      {"&#233;&#x1F600;", "\u00e9\U0001F600"},
      // No digits: not a reference.
      {"&#;&#x;&#xg;", "&#;&#x;&#xg;"},
      // What a browser turns into U+FFFD: zero, surrogates, past U+10FFFF.
      {"&#0;&#xD800;&#x110000;&#99999999999999;", "\ufffd\ufffd\ufffd\ufffd"},
      // Without ';' an unknown name is text a browser keeps too.
      {"&bogus", "&bogus"},
      {"&;", "&;"},
  };
  for (const DecodeCase& c : cases) {
    const html::Decoded d = html::decodeAttribute(c.input);
    EXPECT_EQ(d.text, c.text) << c.input;
    EXPECT_EQ(d.unknownAt, kNone) << c.input;
  }
}

TEST(AttrDecode, TheFirstUnknownNameWithASemicolonIsReportedAndKept) {
  const UnknownCase cases[] = {
      {"a&notin;&bogus;", 1, "notin"},
      // Names are matched case and all; the decoder holds neither of these.
      {"&Lt;", 0, "Lt"},
      {"&amp;&TAB;", 5, "TAB"},
      {"&#65;&Bogus9;x", 5, "Bogus9"},
  };
  for (const UnknownCase& c : cases) {
    const html::Decoded d = html::decodeAttribute(c.input);
    EXPECT_EQ(d.unknownAt, c.at) << c.input;
    EXPECT_EQ(std::string(d.unknownName), c.name) << c.input;
    // The unknown name itself stays as written.
    EXPECT_NE(d.text.find("&" + c.name + ";"), std::string::npos) << c.input;
  }
}

}  // namespace
