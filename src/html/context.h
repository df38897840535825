#pragma once

// Where in an HTML document the template stands at some point, and the
// escaping an action needs there. The tokenizer (tokenizer.h) moves the
// context along the template's own text the way a browser would.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "html/ast.h"

namespace html {

enum class State : std::uint8_t {
  kText,
  kMarkupOpen,  // after "<", "</", "<!" or "<!-": what follows decides
  kTagName,
  kTag,  // inside a tag, between attributes
  kAttrName,
  kAfterAttrName,
  kBeforeValue,  // after "=", before the value starts
  kAttrValue,
  kRcdata,        // title, textarea
  kRawtext,       // xmp, iframe, noembed, noframes, noscript, plaintext
  kScript,        // a script element's body
  kStyle,         // a style element's body
  kComment,       // <!-- -->
  kBogusComment,  // <!DOCTYPE>, <?...>, </ followed by junk
};

enum class Element : std::uint8_t {
  kNone,
  kScript,
  kStyle,
  kTitle,
  kTextarea,
  kXmp,
  kIframe,
  kNoembed,
  kNoframes,
  kNoscript,
  kPlaintext,
};

enum class Attr : std::uint8_t {
  kPlain,
  kUrl,
  kUrlList,  // srcset, imagesrcset: candidate URLs, each with descriptors
  kScript,
  kStyle,
  kSrcdoc,
  kHttpEquiv,    // of a <meta>: "refresh" makes its content a place to go
  kMetaContent,  // content of a <meta> not yet known to refresh: text
  kRefresh,      // content of a <meta http-equiv=refresh>
};
enum class Delim : std::uint8_t { kDouble, kSingle, kUnquoted };
// How far a URL attribute's value has come. Browsers drop leading spaces and
// controls, and tabs and newlines anywhere, before they look for a scheme.
enum class UrlPart : std::uint8_t {
  kStart,         // nothing but white space yet: a value here may give the scheme
  kScheme,        // the template's own scheme characters, no ':' yet
  kOpenScheme,    // a value, or paths that differ, left what may still become a scheme
  kPath,          // the scheme is settled; before any '?' or '#'
  kLoneSlash,     // the template's own "/" (or "\") alone: a "/" after it names a host
  kQuery,         // after a '?' or '#'
  kUnknown,       // settled, but path or query depends on the way taken
  kScriptScheme,  // the template's own javascript:, vbscript: or data: URL
};
// Where a srcset stands: the candidate URLs are split at white space, and a
// candidate ends at a "," after its descriptors or at the end of its URL.
enum class Srcset : std::uint8_t {
  kStart,        // before a candidate's URL: white space and commas are skipped
  kUrl,          // in the URL
  kUrlComma,     // after commas at the end of the URL so far: white space ends it
  kDescriptors,  // after the URL
  kParens,       // inside "(...)" of descriptors, where a "," ends nothing
};
// What a <meta> start tag has shown so far.
enum MetaFlags : std::uint8_t {
  kMetaTag = 1,
  kMetaRefresh = 2,       // an http-equiv of "refresh"
  kMetaContentValue = 4,  // a value printed in its content
};
enum class Js : std::uint8_t {
  kExpr,
  kAfterSlash,
  kDqString,
  kSqString,
  kTemplate,
  kRegexp,
  kLineComment,
  kBlockComment,
};
// What a "/" in a JavaScript expression would begin. kUnknown: one thing on
// one path and another on another; kUnclear: what came before does not say
// (a "}" that may close a block or an object, a ")" whose "(" is not known,
// a word such as await that may be a name).
enum class Slash : std::uint8_t { kRegexp, kDivide, kUnknown, kUnclear };
// The last token of a JavaScript expression, as far as a "(", "." or word
// after it needs to know.
enum class JsToken : std::uint8_t {
  kOther,
  kBoundary,   // paths with different tokens met here
  kStatement,  // if, while, with, for or for await: its "(" holds no arguments
  kFor,        // an await may still come before the "("
  kDot,        // the "." of a member access: a word after it is a name
  kInteger,    // digits: a "." right after them is a decimal point
  kDecimal,    // right after a number's "."
};
// What an open "(" of a script was opened by.
enum class Paren : std::uint8_t {
  kOther,      // a call or a grouping: a "/" after its ")" divides
  kStatement,  // the condition of if, while, for, with: a "/" after it starts a regexp
  kUnclear,    // after paths that met
};
// How many "(" of a script may be open inside one another.
inline constexpr std::size_t kMaxParens = 255;
// How many of them keep what opened them; deeper ones close as kUnclear.
inline constexpr std::size_t kParensKept = 32;
enum class Css : std::uint8_t { kExpr, kAfterSlash, kDqString, kSqString, kComment };

// How many <svg> and <math> elements may be open inside one another before
// foreign content is no longer followed.
inline constexpr std::size_t kMaxForeignDepth = 16;

// How many "${" substitutions of JavaScript template literals may be open
// inside one another.
inline constexpr std::size_t kMaxSubstitutions = 8;

// What kMarkupOpen has read.
enum class MarkupStart : std::uint8_t { kLess = 1, kLessSlash, kLessBang, kLessBangDash };
// What the text of a comment ends in, as far as it may close it.
enum class CommentEnd : std::uint8_t { kNone, kDash, kDashes, kDashesBang };
// What an element body has read of its end tag: a count of the characters
// of "</name", these two first.
inline constexpr std::uint8_t kBodyEndLess = 1;
inline constexpr std::uint8_t kBodyEndSlash = 2;
// What the next piece of text must not do after one that ended right after
// a tag or attribute name.
enum class PendingName : std::uint8_t {
  kNone,
  kName,    // the name could go on
  kEquals,  // a "=" could still give it a value
};

struct Context {
  State state = State::kText;
  Element element = Element::kNone;  // of the tag being read, or whose end tag a body awaits
  bool endTag = false;               // the tag being read is an end tag
  // The few characters that decide kMarkupOpen, kComment and the element
  // bodies, as far as they have been read. The three exclude one another and
  // share this byte, read through the accessors below. Contexts compare by it
  // as it stands, so each state that ends back in text clears it.
  std::uint8_t progress = 0;
  Attr attr = Attr::kPlain;
  Delim delim = Delim::kDouble;
  UrlPart url = UrlPart::kStart;
  Srcset srcset = Srcset::kStart;
  // The value ends, so far, in a "&" with nothing after it: what comes next
  // must not finish a character reference with it.
  bool amp = false;
  std::uint8_t meta = 0;  // MetaFlags of the tag being read
  Js js = Js::kExpr;
  Slash slash = Slash::kRegexp;
  Css css = Css::kExpr;
  bool escape = false;   // a backslash in a string or regular expression awaits its character
  bool inClass = false;  // inside [...] of a regular expression
  bool star = false;     // a "*" inside a block comment may close it
  bool dollar = false;   // a "$" in a template literal may open a substitution
  // kScheme: the scheme so far in lower case; kHttpEquiv: the value so far,
  // in lower case and without white space. A length past the buffer
  // stands for a longer scheme, which none of those that run script is.
  std::array<char, 10> scheme{};
  std::uint8_t schemeLength = 0;
  // The open "${" substitutions, innermost last, each with the count of
  // "{" still open inside it.
  std::array<std::uint8_t, kMaxSubstitutions> braces{};
  std::uint8_t substitutions = 0;
  JsToken last = JsToken::kOther;
  // The open "(", innermost last: two bits each for the first kParensKept.
  std::uint64_t parenKinds = 0;
  std::uint8_t parens = 0;
  // Inside <svg> and <math> browsers parse by other rules (script bodies
  // decode references, some HTML tags end them and some inner elements hold
  // HTML again), which this scan does not follow, so no action inside is
  // escaped. The open <svg> and <math> elements are counted, so that what
  // follows the last end tag is HTML again; bit i of foreignMath says the
  // element at depth i is <math>.
  std::uint8_t foreignDepth = 0;
  std::uint16_t foreignMath = 0;
  // Inside an element of foreign content that holds HTML (desc,
  // foreignObject, mi, ...): which one, as 1 + its index in the tokenizer's
  // list. Text there reads alike in both; a tag there could keep browsers
  // from ending the foreign content where this scan would, so it loses it.
  std::uint8_t foreignText = 0;
  // Where foreign content ends was lost: something inside it reads
  // differently there (a CDATA section, an element whose body this scan
  // takes as raw text, an element that holds HTML), or paths met with
  // different elements open. No action after is escaped.
  bool foreign = false;
  PendingName pendingName = PendingName::kNone;

  // Used only within one piece of text.
  std::string word;  // JavaScript identifier or keyword being read, cut short past any keyword
  char prev = 0;     // previous character of a JavaScript expression
  JsToken wordBefore = JsToken::kOther;  // the token before that word

  MarkupStart markupStart() const { return static_cast<MarkupStart>(progress); }
  void setMarkupStart(MarkupStart m) { progress = static_cast<std::uint8_t>(m); }
  CommentEnd commentEnd() const { return static_cast<CommentEnd>(progress); }
  void setCommentEnd(CommentEnd e) { progress = static_cast<std::uint8_t>(e); }
  std::uint8_t bodyEndRead() const { return progress; }
  void setBodyEndRead(std::uint8_t n) { progress = n; }

  bool operator==(const Context& o) const;
};

// The escaping for an action printed at c, or why no escaping is safe there.
Result<Escaper> escaperFor(const Context& c);

// Moves c past a printed value.
void afterAction(Context& c);

// The context after paths that reached a and b, or nullopt when they differ
// in a way no single escaping can serve.
std::optional<Context> join(const Context& a, const Context& b);

// True inside a tag: a template must not end there.
bool insideTag(const Context& c);

// A few words naming the context, for error messages.
std::string describe(const Context& c);

}  // namespace html
