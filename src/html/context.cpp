/*
 * Answers three questions about a Context: which Escaper an action there gets, where the context
 * stands once a value is printed, and what two template paths have in common when they meet.
 * escaperFor picks by state and hands scripts, styles and attribute values to helpers, passing
 * down as Outer what encloses the content; a place no escaping can serve comes back as an Error.
 * It has to be asked before afterAction, which moves the same context past the value. join
 * reconciles paths by widening their differences to the more careful reading, so later calls to
 * escaperFor refuse or restrict accordingly.
 */
#include "html/context.h"

#include <algorithm>
#include <array>

#include "html/tokenizer.h"

namespace html {

// Leaves out word, prev and wordBefore, which matter only within one piece of text. Any other
// field added to Context belongs here too, or join would take differing paths for equal and return
// the first.
bool Context::operator==(const Context& o) const {
  return state == o.state && element == o.element && endTag == o.endTag && progress == o.progress &&
         attr == o.attr && delim == o.delim && url == o.url && srcset == o.srcset && amp == o.amp &&
         meta == o.meta && js == o.js && slash == o.slash && css == o.css && escape == o.escape &&
         inClass == o.inClass && star == o.star && dollar == o.dollar && scheme == o.scheme &&
         schemeLength == o.schemeLength && braces == o.braces && substitutions == o.substitutions &&
         last == o.last && parenKinds == o.parenKinds && parens == o.parens &&
         foreignDepth == o.foreignDepth && foreignMath == o.foreignMath &&
         foreignText == o.foreignText && foreign == o.foreign && pendingName == o.pendingName;
}

namespace {

// Serves both script bodies, with Outer::kNone, and script attributes, with the quoting
// attrEscaper worked out.
Result<Escaper> jsEscaper(const Context& c, Outer outer) {
  switch (c.js) {
    case Js::kExpr:
      return Escaper{Content::kJsValue, outer};
    case Js::kAfterSlash:
      // In "a / " followed by an action the slash divides, so the value is an operand. With
      // kRegexp, kUnknown or kUnclear it may have begun a regular expression, so these are refused
      // alike.
      if (c.slash == Slash::kDivide) {
        return Escaper{Content::kJsValue, outer};
      }
      return Error{"an action inside a JavaScript regular expression cannot be escaped"};
    case Js::kDqString:
    case Js::kSqString:
      // The pending backslash would take the first character of the printed value as its own and
      // upset whatever escape begins there.
      if (c.escape) {
        return Error{"an action right after a backslash in a JavaScript string cannot be escaped"};
      }
      return Escaper{Content::kJsString, outer};
    case Js::kTemplate:
      return Error{"an action inside a JavaScript template literal cannot be escaped"};
    case Js::kRegexp:
      return Error{"an action inside a JavaScript regular expression cannot be escaped"};
    case Js::kLineComment:
    case Js::kBlockComment:
      return Error{"an action inside a JavaScript comment cannot be escaped"};
  }
  return Error{"unknown script context"};
}

// Strings and plain CSS share one escaper, so only a comment or a pending backslash is refused.
Result<Escaper> cssEscaper(const Context& c, Outer outer) {
  if (c.css == Css::kComment) {
    return Error{"an action inside a CSS comment cannot be escaped"};
  }
  if (c.escape) {
    return Error{"an action right after a backslash in a CSS string cannot be escaped"};
  }
  return Escaper{Content::kCss, outer};
}

Result<Escaper> urlEscaper(const Context& c, Outer outer) {
  switch (c.url) {
    case UrlPart::kStart:
      return Escaper{Content::kUrlStart, outer};
    case UrlPart::kPath:
      return Escaper{Content::kUrlPath, outer};
    case UrlPart::kLoneSlash:
      return Escaper{Content::kUrlAfterSlash, outer};
    case UrlPart::kScheme:
    case UrlPart::kOpenScheme:
      // Query escaping leaves no ':' that could end a scheme.
    case UrlPart::kQuery:
    // The value may land in a path or in a query, so it gets the escaping used for the query.
    case UrlPart::kUnknown:
      return Escaper{Content::kUrlQuery, outer};
    case UrlPart::kScriptScheme:
      return Error{"an action inside a javascript:, vbscript: or data: URL cannot be escaped"};
  }
  return Error{"unknown URL context"};
}

// Query escaping leaves no ',' or white space, so that a value cannot add
// candidates or descriptors, nor a ':' that could end a scheme; only at the
// start of a candidate does a value get the URL escaping that keeps "/".
Result<Escaper> urlListEscaper(const Context& c, Outer outer) {
  switch (c.srcset) {
    case Srcset::kStart:
      return Escaper{Content::kSrcsetStart, outer};
    case Srcset::kUrlComma:
      return Error{
          "an action right after a ',' in a srcset may start a candidate or go on with a URL; "
          "put a space after the ','"};
    case Srcset::kUrl:
      // urlEscaper is called here just for its refusal; in the other parts of a candidate's URL
      // the value gets query escaping.
      if (c.url == UrlPart::kScriptScheme) {
        return urlEscaper(c, outer);
      }
      return Escaper{Content::kUrlQuery, outer};
    case Srcset::kDescriptors:
    case Srcset::kParens:
      return Escaper{Content::kUrlQuery, outer};
  }
  return Error{"unknown srcset context"};
}

Result<Escaper> attrEscaper(const Context& c, Outer outer) {
  // With "a&" already written, a value such as "lt;" would complete the reference "&lt;". The
  // Outer variants for this case keep the two apart, and the choice is made before the switch so
  // that each kind of content inherits it.
  if (c.amp) {
    outer = outer == Outer::kHtmlUnquoted ? Outer::kHtmlUnquotedAfterAmp : Outer::kHtmlAfterAmp;
  }
  switch (c.attr) {
    case Attr::kPlain:
    // Treated as text while no refresh is known; afterAction records that a value was printed
    // here.
    case Attr::kMetaContent:
      return Escaper{Content::kText, outer};
    case Attr::kUrl:
      return urlEscaper(c, outer);
    case Attr::kUrlList:
      return urlListEscaper(c, outer);
    case Attr::kScript:
      return jsEscaper(c, outer);
    case Attr::kStyle:
      return cssEscaper(c, outer);
    case Attr::kSrcdoc:
      return Error{"an action inside a srcdoc attribute cannot be escaped"};
    case Attr::kHttpEquiv:
      return Error{"an action inside the http-equiv of a <meta> cannot be escaped"};
    case Attr::kRefresh:
      // A refresh goes wherever its URL says, and takes its time and URL in
      // a grammar of its own.
      return Error{"an action inside the content of a <meta http-equiv=refresh> cannot be escaped"};
  }
  return Error{"unknown attribute context"};
}

}  // namespace

Result<Escaper> escaperFor(const Context& c) {
  // Tested apart from foreignDepth because join sets the depth to 0 when it sets this flag, so the
  // depth alone would let such a context through.
  if (c.foreign) {
    return Error{
        "an action after <svg> or <math> markup whose end the escaper cannot follow (a CDATA "
        "section, a script, style or other raw-text element, or HTML inside it, or a branch "
        "that closes it) cannot be escaped"};
  }
  if (c.foreignDepth != 0) {
    return Error{"an action inside <svg> or <math> markup cannot be escaped"};
  }
  switch (c.state) {
    case State::kText:
      return Escaper{Content::kText, Outer::kHtml};
    case State::kRcdata:
    case State::kRawtext:
      // Here even a lone "<" is refused, while script and style refuse only from "</" on, since
      // "<" is also an operator, as in "n <" before a value.
      if (c.bodyEndRead() != 0) {
        return Error{"an action inside an end tag cannot be escaped"};
      }
      return Escaper{Content::kText, Outer::kHtml};
    case State::kMarkupOpen:
      return Error{"an action right after '<' could start a tag and cannot be escaped"};
    case State::kTagName:
    case State::kAttrName:
      return Error{"an action inside a tag or attribute name cannot be escaped"};
    case State::kTag:
    case State::kAfterAttrName:
      if (c.pendingName == PendingName::kName) {
        return Error{"an action inside a tag or attribute name cannot be escaped"};
      }
      return Error{
          "an action inside a tag must be an attribute value; it cannot be escaped elsewhere"};
    // No quote came before the action, so the printed value itself starts an unquoted attribute
    // value.
    case State::kBeforeValue:
      return attrEscaper(c, Outer::kHtmlUnquotedStart);
    case State::kAttrValue:
      return attrEscaper(c, c.delim == Delim::kUnquoted ? Outer::kHtmlUnquoted : Outer::kHtml);
    case State::kScript:
      if (c.bodyEndRead() >= kBodyEndSlash) {
        return Error{"an action inside an end tag cannot be escaped"};
      }
      return jsEscaper(c, Outer::kNone);
    case State::kStyle:
      if (c.bodyEndRead() >= kBodyEndSlash) {
        return Error{"an action inside an end tag cannot be escaped"};
      }
      return cssEscaper(c, Outer::kNone);
    case State::kComment:
      return Error{"an action inside an HTML comment cannot be escaped"};
    case State::kBogusComment:
      return Error{
          "an action inside a markup declaration or processing instruction cannot be escaped"};
  }
  return Error{"unknown context"};
}

// Expects a context that escaperFor accepted; for instance, Js::kAfterSlash is taken below to be a
// division.
void afterAction(Context& c) {
  // Has to come first, as the tests below look for kAttrValue and not kBeforeValue.
  if (c.state == State::kBeforeValue) {
    startValue(c, Delim::kUnquoted);
  }
  const bool script =
      c.state == State::kScript || (c.state == State::kAttrValue && c.attr == Attr::kScript);
  const bool style =
      c.state == State::kStyle || (c.state == State::kAttrValue && c.attr == Attr::kStyle);
  // An http-equiv later in the same tag can still turn this content into a refresh, so the tag
  // remembers the value.
  if (c.state == State::kAttrValue && c.attr == Attr::kMetaContent) {
    c.meta |= kMetaContentValue;
  }
  if (c.state == State::kAttrValue && c.attr == Attr::kUrlList && c.srcset == Srcset::kStart) {
    // The value is never empty there: the candidate's URL has begun with it.
    c.srcset = Srcset::kUrl;
    // The switch below turns this kStart into kOpenScheme at once, because the value may be the
    // beginning of a scheme.
    c.url = UrlPart::kStart;
  }
  if (c.state == State::kAttrValue && (c.attr == Attr::kUrl || c.attr == Attr::kUrlList)) {
    switch (c.url) {
      case UrlPart::kStart:
      case UrlPart::kScheme:
      case UrlPart::kOpenScheme:
        // The value may have been all scheme characters.
        c.url = UrlPart::kOpenScheme;
        // The letters read so far are no longer the whole scheme: "java" followed by a value may
        // now spell anything, so keeping them would mislead later comparisons.
        c.scheme = {};
        c.schemeLength = 0;
        break;
      case UrlPart::kPath:
      case UrlPart::kLoneSlash:
        // The value may have held a "?": what follows is of unknown part.
        c.url = UrlPart::kUnknown;
        break;
      // No value leads back out of a query, and the other two parts are already as settled as they
      // can be.
      case UrlPart::kQuery:
      case UrlPart::kUnknown:
      case UrlPart::kScriptScheme:
        break;
    }
  }
  // A printed value is an operand, so a "/" after it divides and a "(" after it opens a call, not
  // the condition of an if or while. Inside a string nothing changes.
  if (script && (c.js == Js::kExpr || c.js == Js::kAfterSlash)) {
    c.js = Js::kExpr;
    c.slash = Slash::kDivide;
    c.last = JsToken::kOther;
  }
  // The value stands between the "/" and whatever follows, so a "*" after it opens no comment.
  if (style && c.css == Css::kAfterSlash) {
    c.css = Css::kExpr;
  }
  // A printed value never continues a "</" that came before it.
  if (c.state == State::kScript || c.state == State::kStyle) {
    // The other element bodies need no reset, since escaperFor accepts an action there only when
    // this count is 0.
    c.setBodyEndRead(0);
  }
}

// Works on a copy of each side: every difference that can be tolerated is overwritten in both with
// one careful value, and the copies are then compared. The result keeps the word, prev and
// wordBefore of a, which the comparison ignores.
std::optional<Context> join(const Context& a, const Context& b) {
  if (a == b) {
    return a;
  }
  Context x = a;
  Context y = b;
  // Relies on the order of the enumerators: kEquals outranks kName, which outranks kNone.
  x.pendingName = y.pendingName = std::max(a.pendingName, b.pendingName);
  // A "&" on either path makes the next character count on both; a refresh
  // or a value in content on either counts for both.
  x.amp = y.amp = a.amp || b.amp;
  x.meta = y.meta = a.meta | b.meta;
  // If one path wrote "re" and the other "ab", the flag is set here, and the URL step below clears
  // both spellings so that the copies can still match.
  if (a.attr == Attr::kHttpEquiv && b.attr == Attr::kHttpEquiv &&
      (a.scheme != b.scheme || a.schemeLength != b.schemeLength)) {
    // One path may have spelt "refresh".
    x.meta = y.meta = x.meta | kMetaRefresh;
  }
  x.foreign = y.foreign = a.foreign || b.foreign;
  // When, say, only one path closed its <svg>, the depth is not known. Raising foreign makes
  // escaperFor refuse from here on, and zeroing the counts lets the copies compare equal.
  if (a.foreignDepth != b.foreignDepth || a.foreignMath != b.foreignMath ||
      a.foreignText != b.foreignText) {
    x.foreign = y.foreign = true;
    x.foreignDepth = y.foreignDepth = 0;
    x.foreignMath = y.foreignMath = 0;
    x.foreignText = y.foreignText = 0;
  }
  // The riskiest part wins: a script scheme on either side stays one, then anything that may still
  // become a scheme gives kOpenScheme, and the rest gives kUnknown. So kStart with kPath becomes
  // kOpenScheme, kPath with kQuery becomes kUnknown, and two kScheme parts spelt differently
  // become kOpenScheme.
  if (a.url != b.url || a.scheme != b.scheme || a.schemeLength != b.schemeLength) {
    auto open = [](UrlPart u) {
      return u == UrlPart::kStart || u == UrlPart::kScheme || u == UrlPart::kOpenScheme;
    };
    x.url = y.url = a.url == UrlPart::kScriptScheme || b.url == UrlPart::kScriptScheme
                        ? UrlPart::kScriptScheme
                    : open(a.url) || open(b.url) ? UrlPart::kOpenScheme
                                                 : UrlPart::kUnknown;
    x.scheme = y.scheme = {};
    x.schemeLength = y.schemeLength = 0;
  }
  // jsEscaper refuses an action after a slash of unknown meaning, so the doubt costs nothing until
  // a "/" is met.
  if (a.slash != b.slash) {
    x.slash = y.slash = Slash::kUnknown;
  }
  if (a.last != b.last) {
    x.last = y.last = JsToken::kBoundary;
  }
  if (a.parens != b.parens || a.parenKinds != b.parenKinds) {
    // Which "(" a later ")" closes is not known: every ")" left closes as unclear.
    x.parens = y.parens = 0;
    x.parenKinds = y.parenKinds = 0;
  }
  // Fields not levelled above, such as state, delim, js, escape or the open substitutions, have to
  // agree. A path that ends in a string and one that ends outside it give nullopt.
  if (x == y) {
    return x;
  }
  return std::nullopt;
}

// A new State that belongs to a tag has to be listed here, as the default answers false.
bool insideTag(const Context& c) {
  switch (c.state) {
    case State::kMarkupOpen:
    case State::kTagName:
    case State::kTag:
    case State::kAttrName:
    case State::kAfterAttrName:
    case State::kBeforeValue:
    case State::kAttrValue:
      return true;
    default:
      return false;
  }
}

std::string describe(const Context& c) {
  // "a URL attribute value", "an attribute value", ...
  auto value = [&](std::string_view how) -> std::string {
    std::string_view kind = c.attr == Attr::kUrl || c.attr == Attr::kUrlList ? "URL "
                            : c.attr == Attr::kScript                        ? "script "
                            : c.attr == Attr::kStyle                         ? "style "
                                                                             : "";
    std::string words = std::string(how) + std::string(kind) + "attribute value";
    // The test minds case: "unquoted attribute value" takes "an", while "URL attribute value"
    // begins with a capital and takes "a". The first character exists because the words end in
    // "attribute value" whatever comes before.
    const bool vowel = words[0] == 'a' || words[0] == 'u';
    return (vowel ? "an " : "a ") + words;
  };
  switch (c.state) {
    case State::kText:
      return "text";
    case State::kMarkupOpen:
      return "the start of a tag";
    case State::kTagName:
      return "a tag name";
    case State::kTag:
    case State::kAfterAttrName:
      return "a tag";
    case State::kAttrName:
      return "an attribute name";
    case State::kBeforeValue:
      return "the start of " + value("");
    case State::kAttrValue:
      return value(c.delim == Delim::kDouble   ? "double-quoted "
                   : c.delim == Delim::kSingle ? "single-quoted "
                                               : "unquoted ");
    case State::kRcdata:
    case State::kRawtext:
      return "the body of " + std::string(elementName(c.element));
    case State::kScript: {
      switch (c.js) {
        case Js::kDqString:
        case Js::kSqString:
          return "a JavaScript string";
        case Js::kTemplate:
          return "a JavaScript template literal";
        case Js::kRegexp:
          return "a JavaScript regular expression";
        case Js::kLineComment:
        case Js::kBlockComment:
          return "a JavaScript comment";
        // kExpr and kAfterSlash read alike in a message.
        default:
          return "script";
      }
    }
    case State::kStyle:
      // CSS strings are not told apart from the rest of the style.
      return c.css == Css::kComment ? "a CSS comment" : "style";
    case State::kComment:
      return "an HTML comment";
    case State::kBogusComment:
      return "a markup declaration";
  }
  return "an unknown context";
}

}  // namespace html
