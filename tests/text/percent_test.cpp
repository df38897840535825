/*
 * Pins down percent-encoding and decoding by exact strings. One probe string goes through five
 * encode sets, so their differences show side by side, and a round trip over all 256 byte values
 * ties the encoder to the decoder. The other tests cover the pieces handed to a streaming sink and
 * the malformed escapes that decoding refuses.
 */
#include "text/percent.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace std::string_literals;

// Pairs a set with a name for failure messages. It keeps a pointer, so the set must outlive it.
struct NamedSet {
  const char* name;
  const text::PercentSet* set;
};

const NamedSet kQueryValue{"kQueryValue", &text::kQueryValue};
const NamedSet kSlashPath{"kSlashPath", &text::kSlashPath};
const NamedSet kLocationPath{"kLocationPath", &text::kLocationPath};
const NamedSet kFileNamePath{"kFileNamePath", &text::kFileNamePath};
const NamedSet kUrlNormalize{"kUrlNormalize", &text::kUrlNormalize};

// The unreserved characters, a space, every delimiter, an escape, a stray
// "%" and a two-byte character: each set differs from the others on them.
const std::string kProbe = "a-._~Z9 /!'()*$&+,;=:@?#[]%41%zz\xC3\xA9";

TEST(PercentEncode, EachSetKeepsWhatItNames) {
  struct Case {
    std::string input;
    NamedSet set;
    std::string expected;
  };
  // On the probe, kLocationPath and kUrlNormalize keep %41, while the other three encode its % and
  // give %2541. In "%%41%2f%2F" the first % is not followed by two hex digits and becomes %25; the
  // three escapes after it stay, each in its own case.
  const Case cases[] = {
      {kProbe, kQueryValue,
       "a-._~Z9%20%2F%21%27%28%29%2A%24%26%2B%2C%3B%3D%3A%40%3F%23%5B%5D%2541%25zz%C3%A9"},
      {kProbe, kSlashPath,
       "a-._~Z9%20/%21%27%28%29%2A%24%26%2B%2C%3B%3D%3A%40%3F%23%5B%5D%2541%25zz%C3%A9"},
      {kProbe, kLocationPath, "a-._~Z9%20/!'()*$&+,;=:@%3F%23%5B%5D%41%25zz%C3%A9"},
      {kProbe, kFileNamePath, "a-._~Z9%20/%21%27%28%29%2A$&+,;=:@%3F%23%5B%5D%2541%25zz%C3%A9"},
      {kProbe, kUrlNormalize, "a-._~Z9%20/!'()*$&+,;=:@?#[]%41%25zz%C3%A9"},
      // Controls, DEL and high bytes always go, in upper-case hex.
      {"\0\t\r\n\x7f\xff"s, kUrlNormalize, "%00%09%0D%0A%7F%FF"},
      {"\0\t\r\n\x7f\xff"s, kLocationPath, "%00%09%0D%0A%7F%FF"},
      // An escape is kept only when both digits follow; either case of hex.
      {"%4", kLocationPath, "%254"},
      {"/100%", kUrlNormalize, "/100%25"},
      {"%%41%2f%2F", kUrlNormalize, "%25%41%2f%2F"},
      {"%2f", kFileNamePath, "%252f"},
      {"", kQueryValue, ""},
      {"", kUrlNormalize, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::percentEncode(c.input, *c.set.set), c.expected)
        << c.set.name << " on " << testing::PrintToString(c.input);
  }
}

// kLocationPath and kUrlNormalize are left out because they keep escapes: the %41 added below
// would come back as "A".
TEST(PercentEncode, SetsWithoutKeptEscapesDecodeBackToEveryByte) {
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  // An escape and a lone %, which must be encoded as %2541%25 to decode back to the same text.
  all += "%41%";
  for (const NamedSet& s : {kQueryValue, kSlashPath, kFileNamePath}) {
    EXPECT_EQ(text::percentDecode(text::percentEncode(all, *s.set)), all) << s.name;
  }
}

TEST(PercentEncode, AStreamingWriterGetsKeptRunsInOnePiece) {
  struct Pieces {
    std::vector<std::string> parts;
    void append(std::string_view s) { parts.emplace_back(s); }
  } out;
  // "cd" must arrive in one append rather than two, and each escape in an append of its own.
  text::percentEncodeTo("ab cd/e", text::kQueryValue, out);
  EXPECT_EQ(out.parts, (std::vector<std::string>{"ab", "%20", "cd", "%2F", "e"}));
}

TEST(PercentDecode, DecodesEscapesAndRefusesBrokenOnes) {
  struct Case {
    std::string input;
    text::Plus plus;
    std::optional<std::string> expected;
  };
  // With kSpace a literal + becomes a space but an escaped one stays a plus: "a+b%2B" gives "a
  // b+".
  const Case cases[] = {
      {"/a%2Fb%20c", text::Plus::kItself, "/a/b c"}, {"%41%6a+", text::Plus::kItself, "Aj+"},
      {"%41%6a+", text::Plus::kSpace, "Aj "},        {"a+b%2B", text::Plus::kSpace, "a b+"},
      {"%00%ff", text::Plus::kItself, "\0\xff"s},    {"", text::Plus::kItself, ""},
      {"%", text::Plus::kItself, std::nullopt},      {"%4", text::Plus::kSpace, std::nullopt},
      {"%zz", text::Plus::kItself, std::nullopt},    {"a%4g", text::Plus::kItself, std::nullopt},
      {"%%41", text::Plus::kItself, std::nullopt},   {"ok%41%", text::Plus::kSpace, std::nullopt},
  };
  for (const Case& c : cases) {
    // Starts with text in it, to show that decoding appends and does not overwrite. After a
    // refusal the content is not checked.
    std::string out = "kept:";
    bool ok = text::appendPercentDecoded(out, c.input, c.plus);
    EXPECT_EQ(ok, c.expected.has_value()) << c.input;
    if (ok && c.expected) {
      EXPECT_EQ(out, "kept:" + *c.expected) << c.input;
    }
    // percentDecode is called without a mode and must treat + as itself, so the kSpace rows do not
    // apply to it.
    if (c.plus == text::Plus::kItself) {
      EXPECT_EQ(text::percentDecode(c.input), c.expected) << c.input;
    }
  }
}

}  // namespace
