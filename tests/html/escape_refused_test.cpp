// Templates whose escaping cannot be worked out fail before any output,
// naming the file and the line.

#include <gtest/gtest.h>

#include <string>

#include "html_fixture.h"

using html_test::parseError;

namespace {

struct Refused {
  const char* why;
  std::string source;
  std::string prefix;    // "t.tmpl:<line>: "
  std::string fragment;  // part of the message
};

void PrintTo(const Refused& r, std::ostream* os) { *os << r.why << ": " << r.source; }

class EscapeRefused : public testing::TestWithParam<Refused> {};

TEST_P(EscapeRefused, FailsAtParse) {
  const Refused& r = GetParam();
  std::string error = parseError(r.source);
  EXPECT_EQ(error.substr(0, r.prefix.size()), r.prefix) << error;
  EXPECT_NE(error.find(r.fragment), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    InsideTags, EscapeRefused,
    testing::Values(
        Refused{"right after <", "<{{ v }}>", "t.tmpl:1: ", "right after '<'"},
        Refused{"right after </", "<p>\n</{{ v }}>", "t.tmpl:2: ", "right after '<'"},
        Refused{"inside a tag name", "<di{{ v }}v>", "t.tmpl:1: ", "tag or attribute name"},
        Refused{"as an attribute", "<div {{ v }}>", "t.tmpl:1: ", "must be an attribute value"},
        Refused{"after an attribute", "<a href=\"/\" {{ v }}>",
                "t.tmpl:1: ", "must be an attribute value"},
        Refused{"inside an attribute name", "<div\n data-{{ v }}=\"x\">",
                "t.tmpl:2: ", "tag or attribute name"},
        Refused{"inside an end tag of title", "<title>a</tit{{ v }}</title>",
                "t.tmpl:1: ", "end tag"},
        Refused{"a tag name split by a block", "<scr{% if a %}{% endif %}ipt>x",
                "t.tmpl:1: ", "must not go on"},
        Refused{"a name and its = split by a block", "<a href{% if a %}{% endif %} =\"{{ v }}\">",
                "t.tmpl:1: ", "must not be split"},
        Refused{"a srcdoc attribute", "<iframe srcdoc=\"{{ v }}\"></iframe>",
                "t.tmpl:1: ", "srcdoc"}));

// Browsers parse <svg> and <math> by other rules. A value inside is refused;
// after the last end tag is HTML again, unless something inside reads
// differently there and the end may not be where it looks.
INSTANTIATE_TEST_SUITE_P(
    ForeignContent, EscapeRefused,
    testing::Values(
        // There a script body decodes references: &quot; would open a string.
        Refused{"a script inside svg", "<svg><script>var s = &quot;{{ v }}&quot;</script></svg>",
                "t.tmpl:1: ", "inside <svg> or <math>"},
        Refused{"text inside svg", "<svg><text>{{ v }}</text></svg>",
                "t.tmpl:1: ", "inside <svg> or <math>"},
        Refused{"after an inner svg's end", "<svg><svg></svg>{{ v }}</svg>",
                "t.tmpl:1: ", "inside <svg> or <math>"},
        Refused{"after a </math> that closes nothing", "<svg></math>{{ v }}</svg>",
                "t.tmpl:1: ", "inside <svg> or <math>"},
        Refused{"after math markup in one branch", "{% if a %}<MATH>{% endif %}{{ v }}",
                "t.tmpl:1: ", "whose end the escaper cannot follow"},
        // A CDATA section runs to "]]>": the "</svg>" is its text.
        Refused{"after a CDATA section", "<svg><![CDATA[ a > </svg> ]]>\n{{ v }}",
                "t.tmpl:2: ", "whose end the escaper cannot follow"},
        // Inside svg <style> is no raw text: "<!--" opens a comment there
        // that hides the "</svg>".
        Refused{"after a style body holding '<'", "<svg><style><!--</style></svg>-->{{ v }}",
                "t.tmpl:1: ", "whose end the escaper cannot follow"},
        // A <div> inside <desc> makes browsers ignore the "</svg>".
        Refused{"after a tag inside desc", "<svg><desc><div></svg>{{ v }}",
                "t.tmpl:1: ", "whose end the escaper cannot follow"}));

INSTANTIATE_TEST_SUITE_P(
    InsideComments, EscapeRefused,
    testing::Values(
        Refused{"an HTML comment", "<!--\n{{ v }} -->", "t.tmpl:2: ", "HTML comment"},
        Refused{"a doctype", "<!DOCTYPE {{ v }}>", "t.tmpl:1: ", "markup declaration"},
        Refused{"a processing instruction", "<?xml {{ v }}?>", "t.tmpl:1: ", "markup declaration"},
        Refused{"a JS block comment", "<script>/* {{ v }} */</script>",
                "t.tmpl:1: ", "JavaScript comment"},
        Refused{"a JS line comment", "<script>\n// {{ v }}\n</script>",
                "t.tmpl:2: ", "JavaScript comment"},
        Refused{"a JS regular expression", "<script>var r = /{{ v }}/;</script>",
                "t.tmpl:1: ", "regular expression"},
        Refused{"a JS regular expression after return",
                "<script>function f() { return /a{{ v }}/; }</script>",
                "t.tmpl:1: ", "regular expression"},
        Refused{"a JS template literal", "<script>var t = `${x}{{ v }}`;</script>",
                "t.tmpl:1: ", "template literal"},
        Refused{"after a backslash in a JS string", "<script>var s = \"\\{{ v }}\";</script>",
                "t.tmpl:1: ", "backslash"},
        Refused{"a JS comment in an attribute", "<a onclick=\"f() /* {{ v }} */\">",
                "t.tmpl:1: ", "JavaScript comment"},
        Refused{"a CSS comment", "<style>/* {{ v }} */</style>", "t.tmpl:1: ", "CSS comment"},
        // To a browser these begin line comments: what the scan takes for a
        // string would be code on the next line.
        Refused{"--> at the start of a script", "<script>-->\"\n{{ v }}</script>",
                "t.tmpl:1: ", "can begin a comment"},
        Refused{"--> after a line break", "<script>x\n  --> \"\n{{ v }}</script>",
                "t.tmpl:2: ", "can begin a comment"},
        Refused{"<!-- in an attribute", "<a onclick=\"x <!-- '\n{{ v }}\">",
                "t.tmpl:1: ", "can begin a comment"},
        // And here the browser's tokenizer may no longer end the script at
        // "</script>".
        Refused{"<!-- in a script", "<script>var s = '<!--<script>';</script>\n{{ v }}",
                "t.tmpl:1: ", "changes where browsers end it"},
        Refused{"an ambiguous slash",
                "<script>{% if a %}x{% else %}({% endif %} /2/.test(s)</script>",
                "t.tmpl:1: ", "division on one path"}));

// After ")" a "/" begins a regular expression when the parenthesis held the
// condition of if, while, for or with: a value there could open a class
// ("[") that the template's own "/" would then not close.
INSTANTIATE_TEST_SUITE_P(
    RegularExpressions, EscapeRefused,
    testing::Values(
        Refused{"after if (...)",
                "<script>var b = 'q'; if (b) /{{ v }}/.test(b); var x = ']/+'; var y = '{{ w }}'; "
                "//'</script>",
                "t.tmpl:1: ", "regular expression"},
        Refused{"after if (...), alone", "<script>if (a) /{{ v }}/.test(b)</script>",
                "t.tmpl:1: ", "regular expression"},
        Refused{"after while (...) in an attribute", "<a onclick=\"while (f()) /{{ v }}/g\">",
                "t.tmpl:1: ", "regular expression"},
        Refused{"after for (...) on the next line", "<script>for (;;)\n/{{ v }}/.test(b)</script>",
                "t.tmpl:2: ", "regular expression"},
        Refused{"after if (...) past a number's '.'",
                "<script>var z = 1.\nif (a) /{{ v }}/.test(b)</script>",
                "t.tmpl:2: ", "regular expression"},
        // A "}" may end a block or an object literal, so what follows its
        // "/" could be a string to one reading and code to the other.
        Refused{"a '/' after '}'", "<script>var x = {}/'/+'{{ v }}';</script>",
                "t.tmpl:1: ", "may divide or begin a regular expression"},
        Refused{"a '/' after a ')' opened on another path",
                "<script>{% if a %}f({% else %}if ({% endif %}b) /'/+'{{ v }}'</script>",
                "t.tmpl:1: ", "may divide or begin a regular expression"},
        // One way a number's "." and a keyword, the other a member named if.
        Refused{"a keyword after paths that met",
                "<script>{% if a %}1{% else %}x{% endif %}.\nif (b) /'/+'{{ v }}'</script>",
                "t.tmpl:2: ", "may divide or begin a regular expression"},
        Refused{"a '/' after yield, which may be a name",
                "<script>var x = yield /'/+'{{ v }}';</script>",
                "t.tmpl:1: ", "may divide or begin a regular expression"}));

INSTANTIATE_TEST_SUITE_P(
    TemplateLiterals, EscapeRefused,
    testing::Values(Refused{"text after a substitution",
                            "<script>var t = `${ \"`\" } {{ v }}`;</script>",
                            "t.tmpl:1: ", "template literal"},
                    Refused{"a nested literal's text",
                            "<script>var t = `${ a }${ `b{{ v }}` }`;</script>",
                            "t.tmpl:1: ", "template literal"},
                    Refused{"in an attribute, opened by a reference",
                            "<a onclick=\"f(&DiacriticalGrave;{{ v }}&DiacriticalGrave;)\">",
                            "t.tmpl:1: ", "template literal"},
                    Refused{"nested too deeply",
                            "<script>" +
                                [] {
                                  std::string s;
                                  for (int i = 0; i < 9; ++i) s += "`${";
                                  return s;
                                }() +
                                "</script>",
                            "t.tmpl:1: ", "nested too deeply"}));

INSTANTIATE_TEST_SUITE_P(
    UrlSchemes, EscapeRefused,
    testing::Values(
        Refused{"a ':' after a value", "<a href=\"{{ v }}:alert(1)\">",
                "t.tmpl:1: ", "could end a URL scheme"},
        Refused{"a value inside scheme letters", "<a href=\"java{{ v }}script:x\">",
                "t.tmpl:1: ", "could end a URL scheme"},
        Refused{"a ':' after branches that differ",
                "<a href=\"{% if p %}/p/{% endif %}javascript:{{ v }}\">",
                "t.tmpl:1: ", "could end a URL scheme"},
        Refused{"a javascript: URL", "<a href=\"javascript:{{ v }}\">",
                "t.tmpl:1: ", "javascript:, vbscript: or data: URL"},
        Refused{"a spaced javascript: URL written with references",
                "<a href=\" &Tab;JaVa&#x53;cript&colon;f({{ v }})\">",
                "t.tmpl:1: ", "javascript:, vbscript: or data: URL"},
        Refused{"a data: URL", "<iframe src=\"data:text/html,{{ v }}\"></iframe>",
                "t.tmpl:1: ", "javascript:, vbscript: or data: URL"},
        // Right after a "," a value may go on with the URL or
        // start a candidate, as the value is empty or not.
        Refused{"a value right after a srcset's ','", "<img srcset=\"/a.png,{{ v }} 2x\">",
                "t.tmpl:1: ", "right after a ','"},
        Refused{"a ':' after a srcset candidate's value",
                "<img srcset=\"/a.png 1x, {{ v }}:x 2x\">", "t.tmpl:1: ", "could end a URL scheme"},
        Refused{"a javascript: candidate", "<img srcset=\"/a.png, javascript:{{ v }}\">",
                "t.tmpl:1: ", "javascript:, vbscript: or data: URL"}));

// A refresh takes the page wherever its content says: no value may choose
// where, nor whether the content is one.
INSTANTIATE_TEST_SUITE_P(
    MetaRefresh, EscapeRefused,
    testing::Values(
        Refused{"the url of a refresh", "<meta http-equiv=refresh content=\"0;url={{ v }}\">",
                "t.tmpl:1: ", "content of a <meta http-equiv=refresh>"},
        Refused{"the time of a refresh", "<meta http-equiv=\" ReFresh\" content='{{ v }}'>",
                "t.tmpl:1: ", "content of a <meta http-equiv=refresh>"},
        Refused{"a refresh on one path",
                "<meta http-equiv=\"{% if a %}refresh{% else %}x{% endif %}\" content=\"{{ v }}\">",
                "t.tmpl:1: ", "content of a <meta http-equiv=refresh>"},
        Refused{"a value before http-equiv",
                "<meta content=\"0;url={{ v }}\"\n http-equiv=\"refresh\">",
                "t.tmpl:2: ", "must give http-equiv before content"},
        Refused{"a value in http-equiv", "<meta http-equiv=\"{{ v }}\" content=\"0;url=/\">",
                "t.tmpl:1: ", "http-equiv of a <meta>"}));

INSTANTIATE_TEST_SUITE_P(
    CharacterReferences, EscapeRefused,
    testing::Values(
        Refused{"an unknown name in script", "<a onclick=\"f(&hellip;{{ v }})\">",
                "t.tmpl:1: ", "'&hellip;'"},
        Refused{"an unknown name in a URL", "<a href=\"/a&Colon;{{ v }}\">",
                "t.tmpl:1: ", "'&Colon;'"},
        Refused{"an unknown name in style", "<p style=\"color: &red;{{ v }}\">",
                "t.tmpl:1: ", "'&red;'"},
        Refused{"an unfinished name before an action", "<a onclick=\"f(&QUOT{{ v }}&QUOT)\">",
                "t.tmpl:1: ", "finished with ';'"},
        Refused{"an unfinished number before an action", "<a onclick=\"f(&#34{{ v }}&#34)\">",
                "t.tmpl:1: ", "finished with ';'"},
        Refused{"an ampersand before an action", "<a onclick=\"f('&{{ v }}')\">",
                "t.tmpl:1: ", "finished with ';'"},
        Refused{"an ampersand before a block", "<a href=\"&{% if a %}{% endif %}x{{ v }}\">",
                "t.tmpl:1: ", "finished with ';'"},
        // With an empty value the "&" meets the letters after it.
        Refused{"a letter after a value after a bare &", "<a href=\"/f?&{{ v }}lt;=1\">",
                "t.tmpl:1: ", "finished with ';'"},
        Refused{"letters between & and a value", "<a href=\"/f?&am{{ v }}\">",
                "t.tmpl:1: ", "finished with ';'"}));

INSTANTIATE_TEST_SUITE_P(
    Blocks, EscapeRefused,
    testing::Values(
        Refused{"if branches end differently",
                "<p>\n{% if a %}<b title=\"{% else %}<i>{% endif %}\">",
                "t.tmpl:2: ", "branches of this {% if %} end in different contexts"},
        Refused{"if without else changes the context", "<p {% if a %}title=\"{% endif %}x\">",
                "t.tmpl:1: ", "the way around it"},
        Refused{"loop body ends elsewhere", "\n\n{% for x in xs %}<a href=\"{% endfor %}\">",
                "t.tmpl:3: ", "body of this {% for %}"},
        Refused{"loop else ends elsewhere", "{% for x in xs %}{% else %}<b title=\"{% endfor %}\">",
                "t.tmpl:1: ", "{% else %} of this {% for %}"}));

INSTANTIATE_TEST_SUITE_P(
    EndOfTemplate, EscapeRefused,
    testing::Values(Refused{"inside a tag", "<p>\n<p", "t.tmpl:2: ", "ends inside a tag"},
                    Refused{"inside an attribute value", "<a href=\"{{ v }}",
                            "t.tmpl:1: ", "ends inside a double-quoted URL attribute value"},
                    Refused{"after =", "<a\n\nhref=", "t.tmpl:3: ",
                            "ends inside the start of a URL attribute value"},
                    Refused{"right after <", "x <",
                            "t.tmpl:1: ", "ends inside the start of a tag"}));

TEST(EscapeRefused, LoopsThatKeepChangingTheContextAreBoundedNotExponential) {
  // Each loop body starts after an operand and ends after "(", so every
  // loop is worked out twice for each pass of the loop around it.
  auto nested = [](int depth) {
    std::string s = "<script>";
    for (int i = 0; i < depth; ++i) {
      s += "x{% for a in b %}";
    }
    for (int i = 0; i < depth; ++i) {
      s += "({% endfor %}";
    }
    return s + "</script>";
  };
  EXPECT_TRUE(html::Template::parse(nested(6), "t.tmpl").ok());
  std::string error = parseError(nested(32));
  EXPECT_NE(error.find("too involved"), std::string::npos) << error;
}

TEST(EscapeAccepted, TemplatesThatLookCloseButAreFine) {
  // These must parse: the context is clear at every action.
  const char* accepted[] = {
      "<p>a < b {{ v }}</p>",
      "<p>{% if a %}<b>{% else %}<i>{% endif %}{{ v }}</p>",
      "<script>if (a < {{ v }}) {}</script>",
      "<script>var s = 'it\\'s {{ v }}';</script>",
      "<script>x = a++ / {{ v }};</script>",
      "<script>var re = /a/g; {{ v }}</script>",
      "<style>p { width: calc(100% / {{ v }}); }</style>",
      "<!-->{{ v }}",
      "<!--->{{ v }}",
      "<!-- a -- b -->{{ v }}",
      "</>{{ v }}",
      "<plaintext>{{ v }}</plaintext>{{ v }}",
      "<a title=x{% if a %}y{% endif %}>",
      "<input{# a comment #} value=\"{{ v }}\">",
      "<a href=\"/a?b=1&c=2&copy=3{{ v }}\">",
      "<a title=\"&hellip;{{ v }}\">",
      "<a href=\"{% if a %}index{% else %}other{% endif %}.html?q={{ v }}\">",
      "<script>var t = `${ `${ {{ v }} }` }`;</script>",
      "<script>var s = '-->'; /* --> */ f({{ v }});</script>",
      "<a onclick=\"f('<!--', {{ v }})\">",
      "<style><!-- p { width: {{ v }} } --></style>",
      // A "/" after a call or a grouping divides; a regular expression after
      // "}" or an if's ")" is clear inside parentheses or after a "{".
      "<script>var n = f(a) / 2; var m = (a + b) / {{ v }};</script>",
      "<script>if (a) { /x/.test(b); } f({{ v }});</script>",
      "<script>if (a) (/x/).test(b); f({{ v }});</script>",
      "<script>function f() {}\n;/x/.test(b); f({{ v }});</script>",
      "<script>var z = o.if(a) / 2 + {{ v }};</script>",
      // After foreign content has closed, HTML again.
      "<svg viewBox=\"0 0 8 8\"><title>Close</title><path d=\"M0 0L8 8\"/></svg><p>{{ v }}</p>",
      "<svg></svg>\n<title><a href={{ v }}>",
      "<math><mi>x</mi><mo>+</mo><mn>1</mn></math><a href=\"{{ v }}\">",
      "<svg><desc>A cross</desc><svg><g></g></svg></svg>{{ v }}",
      "<svg><math></svg>{{ v }}",
      "<svg><foreignObject>text</foreignObject></svg>{{ v }}",
      // A bare "&" before a value in a URL builds a query string.
      "<a href='/find?{% for it in items %}&{{ it }}={{ it }}{% endfor %}'>",
      "<a href=\"/f?a=1&{{ v }}\">",
      // <meta> content is text unless a refresh, given first, makes it a URL.
      "<meta name=\"description\" content=\"{{ v }}\">",
      "<meta content=\"{{ v }}\" name=\"description\"><meta http-equiv=\"refresh\" content=\"60\">",
      "<meta http-equiv=\"refresh\" content=\"30\"><meta name=\"x\" content=\"{{ v }}\">",
      "<meta http-equiv=\"content-type\" content=\"text/html; charset={{ v }}\">",
      "<img srcset=\"{{ v }} 1x, /b.png 2x\" src=\"/{{ v }}\">",
  };
  for (const char* source : accepted) {
    Result<html::Template> t = html::Template::parse(source, "t.tmpl");
    EXPECT_TRUE(t.ok()) << source << ": " << (t.ok() ? "" : t.error().text);
  }
}

}  // namespace
