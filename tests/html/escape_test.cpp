// Every place a value can land, with the values attackers use: the exact
// bytes that reach the page.

#include "html/escape.h"

#include <gtest/gtest.h>

#include <string>

#include "html_fixture.h"

using html_test::renderOk;

namespace {

// Renders small templates with one or more bound values and compares the whole output with an
// exact string, so that the escaping chosen for each context is pinned down. The table cases go
// through one parameterized test, which binds a text value as v, renders the source and compares.
// Integers, absent values, and contexts joined across branches and loops have tests of their own,
// because they need other bindings. The last test calls the URL scheme check directly, without a
// template. The cases share no changing state and can run in any order.
struct Case {
  // Only a label for failure messages; it has no effect on the check.
  const char* where;
  std::string source;  // binds v
  // A std::string rather than a char pointer, so that a value can hold a NUL byte in its middle or
  // at its end.
  std::string value;
  // The whole rendered output, literal markup included, so a change to text the template merely
  // copies fails too.
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failure would show the struct as raw bytes. The value is left out here because the
// test body adds it to its own message.
void PrintTo(const Case& c, std::ostream* os) { *os << c.where << ": " << c.source; }

// Needs no set-up; the base class only supplies GetParam. The instantiations below give no name
// generator, so cases are named by their index, and one inserted in the middle renumbers those
// after it.
class EscapedText : public testing::TestWithParam<Case> {};

// The value is bound as text even when it looks like a number. That is why "2" lands in a script
// as a quoted string here, while the integer test expects bare digits.
TEST_P(EscapedText, ValueLandsAsExpected) {
  const Case& c = GetParam();
  EXPECT_EQ(renderOk(c.source, {{"v", html::Value::text(c.value)}}), c.expected)
      << "value: " << c.value;
}

// The length must be given: built from the pointer alone, the string would stop at the NUL and
// hold just "a". The case using it expects the NUL to become U+FFFD, the bytes EF BF BD. Its
// expected literal is split before "b", since "\xBDb" would read the "b" as one more hex digit.
const std::string kNul("a\0b", 3);

INSTANTIATE_TEST_SUITE_P(
    Html, EscapedText,
    testing::Values(
        Case{"text", "<p>{{ v }}</p>", "<script>alert(1)</script>",
             "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
        Case{"text", "<p>{{ v }}</p>", "\"><img src=x onerror=alert(1)>",
             "<p>&#34;&gt;&lt;img src=x onerror=alert(1)&gt;</p>"},
        Case{"text: exactly seven replacements", "{{ v }}", "&'+\" <>=`/\\%;",
             "&amp;&#39;&#43;&#34; &lt;&gt;=`/\\%;"},
        Case{"text: NUL", "{{ v }}", kNul,
             "a\xEF\xBF\xBD"
             "b"},
        Case{"text: references stay text", "{{ v }}", "&#x3C;&lt;", "&amp;#x3C;&amp;lt;"},
        Case{"text: UTF-8 passes", "{{ v }}", "Zoë 😀", "Zoë 😀"},
        Case{"text after a comment and a doctype",
             "<!DOCTYPE html><!-- <a href=' --><b>{{ v }}</b>", "<i>",
             "<!DOCTYPE html><!-- <a href=' --><b>&lt;i&gt;</b>"},
        Case{"a script after a comment closed by --!>",
             "<!-- a --!><script>var s = '-->'; x = {{ v }};</script>", "alert(1)",
             "<!-- a --!><script>var s = '-->'; x = \"alert(1)\";</script>"},
        // What "<" began is forgotten once the markup ends: both ways round
        // end in plain text.
        Case{"text after declarations in both branches",
             "{% if v %}<!x>{% else %}<!-x>{% endif %}{{ v }}", "<b>", "<!x>&lt;b&gt;"},
        Case{"text after a processing instruction or a dropped end tag",
             "{% if v %}<?x>{% else %}</>{% endif %}{{ v }}", "<b>", "<?x>&lt;b&gt;"},
        Case{"text after a lone < or a tag", "{% if v %}a < b{% else %}<i>{% endif %}{{ v }}",
             "<b>", "a < b&lt;b&gt;"},
        Case{"text after a closed script", "<script>var a = 1;</script>{{ v }}", "<b>",
             "<script>var a = 1;</script>&lt;b&gt;"},
        Case{"title", "<title>{{ v }}</title>", "</title><script>alert(1)</script>",
             "<title>&lt;/title&gt;&lt;script&gt;alert(1)&lt;/script&gt;</title>"},
        Case{"textarea", "<textarea>{{ v }}</textarea>", "</textarea><b>",
             "<textarea>&lt;/textarea&gt;&lt;b&gt;</textarea>"},
        Case{"xmp", "<xmp>{{ v }}</xmp>", "</xmp><b>", "<xmp>&lt;/xmp&gt;&lt;b&gt;</xmp>"}));

INSTANTIATE_TEST_SUITE_P(
    Attributes, EscapedText,
    testing::Values(
        Case{"double-quoted", "<input value=\"{{ v }}\">", "\" autofocus onfocus=\"alert(1)",
             "<input value=\"&#34; autofocus onfocus=&#34;alert(1)\">"},
        Case{"single-quoted", "<input value='{{ v }}'>", "' autofocus onfocus='alert(1)",
             "<input value='&#39; autofocus onfocus=&#39;alert(1)'>"},
        Case{"unquoted", "<input value={{ v }}>", "x onfocus=alert(1)",
             "<input value=x&#32;onfocus&#61;alert(1)>"},
        Case{"unquoted: every ending character", "<input value={{ v }}>", "\t\n\f\r `=>'\"&+",
             "<input value=&#9;&#10;&#12;&#13;&#32;&#96;&#61;&gt;&#39;&#34;&amp;&#43;>"},
        Case{"unquoted: empty at the start", "<input value={{ v }} name=n>", "",
             "<input value=unsafe-empty name=n>"},
        Case{"unquoted: empty after text", "<input value=a{{ v }} name=n>", "",
             "<input value=a name=n>"},
        Case{"after a quoted value holding '>'", "<p title=\"a>b\" class=\"{{ v }}\">", "\"",
             "<p title=\"a>b\" class=\"&#34;\">"}));

// What is done depends on the literal text before the value. At the start of the URL the scheme is
// checked, and a refused value is replaced whole by "#unsafe-url". After "/alerts/" no scheme can
// begin, so ":" is kept. After "?" or "#" delimiters are encoded as well: "a=b c" gives
// "a%3Db%20c". Percent-encoding comes first and attribute escaping second, so "/s?q=a+b" keeps its
// "+" as a URL and is then written "a&#43;b". In a srcset, spaces and commas are encoded so that
// one value cannot add candidates.
INSTANTIATE_TEST_SUITE_P(
    Urls, EscapedText,
    testing::Values(
        Case{"javascript:", "<a href=\"{{ v }}\">", "javascript:alert(1)",
             "<a href=\"#unsafe-url\">"},
        Case{"mixed case", "<a href=\"{{ v }}\">", "JaVaScRiPt:alert(1)",
             "<a href=\"#unsafe-url\">"},
        Case{"tab inside the scheme", "<a href=\"{{ v }}\">", "jav\tascript:alert(1)",
             "<a href=\"#unsafe-url\">"},
        Case{"newline inside the scheme", "<a href=\"{{ v }}\">", "java\nscript:alert(1)",
             "<a href=\"#unsafe-url\">"},
        Case{"leading controls and spaces", "<a href=\"{{ v }}\">", " \x01\x1Fjavascript:alert(1)",
             "<a href=\"#unsafe-url\">"},
        Case{"entity for a tab", "<a href=\"{{ v }}\">", "jav&#x09;ascript:alert(1)",
             "<a href=\"#unsafe-url\">"},
        Case{"entity for the first letter", "<a href=\"{{ v }}\">", "&#x6A;avascript:alert(1)",
             "<a href=\"#unsafe-url\">"},
        Case{"data:", "<img src=\"{{ v }}\">",
             "data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==",
             "<img src=\"#unsafe-url\">"},
        Case{"vbscript:", "<a href=\"{{ v }}\">", "vbscript:msgbox(1)", "<a href=\"#unsafe-url\">"},
        Case{"unquoted javascript:", "<a href={{ v }}>", "javascript:alert(1)",
             "<a href=#unsafe-url>"},
        Case{"single-quoted uppercase name", "<a HREF='{{ v }}'>", "javascript:alert(1)",
             "<a HREF='#unsafe-url'>"},
        Case{"formaction", "<button formaction=\"{{ v }}\">", "javascript:alert(1)",
             "<button formaction=\"#unsafe-url\">"},
        Case{"namespaced href", "<use xlink:href=\"{{ v }}\">", "javascript:alert(1)",
             "<use xlink:href=\"#unsafe-url\">"},
        Case{"a name holding url", "<div data-next-url=\"{{ v }}\">", "javascript:alert(1)",
             "<div data-next-url=\"#unsafe-url\">"},
        Case{"http normalised", "<a href=\"{{ v }}\">", "http://example.com/a b?q=1&r=\"x\"",
             "<a href=\"http://example.com/a%20b?q=1&amp;r=%22x%22\">"},
        Case{"https in capitals", "<a href=\"{{ v }}\">", "HTTPS://example.com/",
             "<a href=\"HTTPS://example.com/\">"},
        Case{"mailto", "<a href=\"{{ v }}\">", "mailto:ed@example.org",
             "<a href=\"mailto:ed@example.org\">"},
        Case{"relative with a colon later", "<a href=\"{{ v }}\">", "/x/a:b",
             "<a href=\"/x/a:b\">"},
        Case{"escapes kept, stray percent encoded", "<a href=\"{{ v }}\">", "/a%2Fb/100%",
             "<a href=\"/a%2Fb/100%25\">"},
        Case{"reserved kept, then attribute-escaped", "<a href=\"{{ v }}\">", "/s?q=a+b&c='d'",
             "<a href=\"/s?q=a&#43;b&amp;c=&#39;d&#39;\">"},
        Case{"non-ASCII percent-encoded", "<a href=\"{{ v }}\">", "/ü", "<a href=\"/%C3%BC\">"},
        Case{"path after literal text", "<a href=\"/alerts/{{ v }}\">", "javascript:alert(1)",
             "<a href=\"/alerts/javascript:alert(1)\">"},
        Case{"query", "<a href=\"/find?q={{ v }}\">", "a b&c=d/e?#\"'<",
             "<a href=\"/find?q=a%20b%26c%3Dd%2Fe%3F%23%22%27%3C\">"},
        Case{"fragment", "<a href=\"#{{ v }}\">", "x y", "<a href=\"#x%20y\">"},
        Case{"unquoted query", "<a href=/find?q={{ v }}>", "a=b c", "<a href=/find?q=a%3Db%20c>"},
        Case{"after a referenced question mark", "<a href=\"/find&#63;q={{ v }}\">", "a/b",
             "<a href=\"/find&#63;q=a%2Fb\">"},
        // Browsers drop leading white space before they look for the scheme.
        Case{"after a space", "<a href=\" {{ v }}\">", "javascript:alert(1)",
             "<a href=\" #unsafe-url\">"},
        Case{"after a tab and a newline", "<a href=\"\t\n {{ v }}\">", "javascript:alert(1)",
             "<a href=\"\t\n #unsafe-url\">"},
        Case{"after spaces written as references", "<a href=\"&#32;&#x9;&Tab;&NewLine;{{ v }}\">",
             "javascript:alert(1)", "<a href=\"&#32;&#x9;&Tab;&NewLine;#unsafe-url\">"},
        Case{"unquoted, after a referenced space", "<a href=&#32;{{ v }}>", "javascript:alert(1)",
             "<a href=&#32;#unsafe-url>"},
        Case{"after a space, safe", "<a href=\" {{ v }}\">", "https://example.com/a b",
             "<a href=\" https://example.com/a%20b\">"},
        // Text that could still be the start of a scheme lets no ':' in.
        Case{"after scheme letters", "<a href=\"java{{ v }}\">", "script:alert(1)",
             "<a href=\"javascript%3Aalert%281%29\">"},
        Case{"between scheme letters", "<a href=\"page{{ v }}.html\">", "2",
             "<a href=\"page2.html\">"},
        Case{"after a scheme of the template's own", "<a href=\"tel:{{ v }}\">", "+44 1234",
             "<a href=\"tel:&#43;44%201234\">"},
        Case{"after a scheme written with a reference", "<a href=\"https&colon;//{{ v }}\">",
             "example.com/x", "<a href=\"https&colon;//example.com/x\">"},
        // After a lone "/" a value's own "/" would make "//", another host.
        Case{"after a lone slash", "<a href=\"/{{ v }}\">", "/evil.example/x",
             "<a href=\"/%2Fevil.example/x\">"},
        Case{"after a lone slash, a backslash", "<a href=\"/{{ v }}\">", "\\evil.example/x",
             "<a href=\"/%5Cevil.example/x\">"},
        Case{"after a spaced lone slash", "<a href=\" /{{ v }}\">", "/evil.example",
             "<a href=\" /%2Fevil.example\">"},
        Case{"after a lone slash, a path", "<a href=\"/{{ v }}\">", "alerts/7?x=/y",
             "<a href=\"/alerts/7?x=/y\">"},
        Case{"after a longer path, a slash", "<a href=\"/a/{{ v }}\">", "/b", "<a href=\"/a//b\">"},
        // A bare "&" may go before a value: a first letter is written as a
        // reference, so that the two cannot make one ("&lt" is "<").
        Case{"after a bare &", "<a href=\"/find?a=1&{{ v }}=1\">", "lt.x",
             "<a href=\"/find?a=1&&#108;t.x=1\">"},
        Case{"after a bare &, a reference's name", "<a href=\"/find?a=1&{{ v }}=1\">", "amp;",
             "<a href=\"/find?a=1&&#97;mp%3B=1\">"},
        Case{"after a bare &, a digit", "<a href=\"/find?&{{ v }}\">", "1",
             "<a href=\"/find?&1\">"},
        Case{"unquoted, after a bare &", "<a href=/find?&{{ v }}>", "quot",
             "<a href=/find?&&#113;uot>"},
        // Every candidate of a srcset is a URL of its own.
        Case{"srcset, a later candidate", "<img srcset=\"/a.png 1x, {{ v }} 2x\">",
             "javascript:alert(1)", "<img srcset=\"/a.png 1x, #unsafe-url 2x\">"},
        Case{"srcset, data:", "<img srcset=\"/a.png 1x, {{ v }} 2x\">", "data:text/html,x",
             "<img srcset=\"/a.png 1x, #unsafe-url 2x\">"},
        Case{"srcset, vbscript: after spaces", "<img srcset=\"/a.png 1x,\n {{ v }}\">",
             " \tVbScript:x", "<img srcset=\"/a.png 1x,\n #unsafe-url\">"},
        Case{"srcset, after a candidate without descriptors", "<img srcset=\"/a.png, {{ v }} 2x\">",
             "javascript:alert(1)", "<img srcset=\"/a.png, #unsafe-url 2x\">"},
        Case{"srcset, a value adding candidates", "<img srcset=\"{{ v }} 2x\">",
             "/b.png 1x, javascript:alert(1)",
             "<img srcset=\"/b.png%201x%2C%20javascript:alert(1) 2x\">"},
        Case{"srcset, empty", "<img srcset=\"{{ v }} 2x, /b.png 1x\">", "",
             "<img srcset=\"#unsafe-url 2x, /b.png 1x\">"},
        Case{"srcset, safe", "<img srcset=\"{{ v }} 2x\">", "https://example.com/a b.png",
             "<img srcset=\"https://example.com/a%20b.png 2x\">"},
        Case{"srcset, in a path", "<img srcset=\"/img/{{ v }} 2x\">", "a.png 1x,javascript:x",
             "<img srcset=\"/img/a.png%201x%2Cjavascript%3Ax 2x\">"},
        Case{"srcset, a descriptor", "<img srcset=\"/a.png {{ v }}w\">", "1, javascript:x",
             "<img srcset=\"/a.png 1%2C%20javascript%3Axw\">"},
        // A "," inside parentheses of descriptors ends no candidate.
        Case{"srcset, after a descriptor in parentheses",
             "<img srcset=\"/a.png 1x (a, b), {{ v }}\">", "javascript:x",
             "<img srcset=\"/a.png 1x (a, b), #unsafe-url\">"},
        Case{"srcset, inside a descriptor's parentheses",
             "<img srcset=\"/a.png 1x (a, {{ v }}), /b.png\">", "javascript:x",
             "<img srcset=\"/a.png 1x (a, javascript%3Ax), /b.png\">"},
        Case{"imagesrcset", "<link rel=preload as=image imagesrcset=\"{{ v }} 1x\">",
             "javascript:alert(1)", "<link rel=preload as=image imagesrcset=\"#unsafe-url 1x\">"}));

INSTANTIATE_TEST_SUITE_P(
    Scripts, EscapedText,
    testing::Values(
        Case{"closing the element", "<script>var x = {{ v }};</script>",
             "</script><script>alert(1)</script>",
             "<script>var x = "
             "\"\\u003c\\/script\\u003e\\u003cscript\\u003ealert(1)\\u003c\\/script\\u003e\";</"
             "script>"},
        Case{"closing the string", "<script>var x = {{ v }};</script>", "\"; alert(1); \"",
             "<script>var x = \"\\u0022; alert(1); \\u0022\";</script>"},
        Case{"quotes, ampersand, backslash", "<script>f({{ v }})</script>", "'&\\",
             "<script>f(\"\\u0027\\u0026\\\\\")</script>"},
        Case{"control characters", "<script>f({{ v }})</script>", std::string("a\nb\r\t\x01\0", 7),
             "<script>f(\"a\\nb\\r\\t\\u0001\\u0000\")</script>"},
        Case{"line and paragraph separators", "<script>f({{ v }})</script>", "\u2028\u2029",
             "<script>f(\"\\u2028\\u2029\")</script>"},
        Case{"HTML comment opener", "<script>f({{ v }})</script>", "<!--",
             "<script>f(\"\\u003c!--\")</script>"},
        Case{"inside a double-quoted string", "<script>var s = \"x{{ v }}y\";</script>",
             "\"+alert(1)+\"", "<script>var s = \"x\\u0022+alert(1)+\\u0022y\";</script>"},
        Case{"inside a single-quoted string", "<script>var s = '{{ v }}';</script>", "'+alert(1)+'",
             "<script>var s = '\\u0027+alert(1)+\\u0027';</script>"},
        Case{"after a regular expression", "<script>var r = /[/]\\//g; var x = {{ v }};</script>",
             "a", "<script>var r = /[/]\\//g; var x = \"a\";</script>"},
        Case{"after a division", "<script>var x = a / {{ v }};</script>", "2",
             "<script>var x = a / \"2\";</script>"},
        // A method named like a keyword is called: its ")" is an operand.
        Case{"after a call of a member named if", "<script>var z = a.if (1) /'/+'{{ v }};</script>",
             "+alert(1)+", "<script>var z = a.if (1) /'/+'\"+alert(1)+\";</script>"},
        Case{"after a number's '.'", "<script>var n = 1./'/+'{{ v }};</script>", "+alert(1)+",
             "<script>var n = 1./'/+'\"+alert(1)+\";</script>"},
        Case{"after comments", "<script>// it's\n/* \" */ var x = {{ v }};</script>", "a",
             "<script>// it's\n/* \" */ var x = \"a\";</script>"},
        Case{"after a line comment ended by U+2028",
             "<script>// it's\u2028 var x = {{ v }};</script>", "a",
             "<script>// it's\u2028 var x = \"a\";</script>"},
        Case{"onclick", "<button onclick=\"go({{ v }})\">", "\"); alert(1); (\"",
             "<button onclick=\"go(&#34;\\u0022); alert(1); (\\u0022&#34;)\">"},
        Case{"onclick string", "<button onclick=\"go('{{ v }}')\">", "'); alert(1);//",
             "<button onclick=\"go('\\u0027); alert(1);\\/\\/')\">"},
        Case{"onclick string opened by a reference", "<button onclick=\"go(&quot;{{ v }}&quot;)\">",
             "a\"b", "<button onclick=\"go(&quot;a\\u0022b&quot;)\">"},
        Case{"unquoted onclick", "<button onclick=go({{ v }})>", "a b",
             "<button onclick=go(&#34;a&#32;b&#34;)>"},
        // Backtick and "$" could end a template literal or open a substitution.
        Case{"backtick and dollar in a string", "<script>var s = \"{{ v }}\";</script>",
             "`${alert(1)}`", "<script>var s = \"\\u0060\\u0024{alert(1)}\\u0060\";</script>"},
        Case{"backtick and dollar as a value", "<button onclick=\"go({{ v }})\">", "`${x}",
             "<button onclick=\"go(&#34;\\u0060\\u0024{x}&#34;)\">"},
        Case{"inside a template substitution", "<script>var t = `a${ {{ v }} }b`;</script>",
             "`+alert(1)+`", "<script>var t = `a${ \"\\u0060+alert(1)+\\u0060\" }b`;</script>"},
        Case{"after a substitution holding a backtick in a string",
             "<script>var t = `${ \"`\" + '`' }`; var x = {{ v }};</script>", "+alert(1)+",
             "<script>var t = `${ \"`\" + '`' }`; var x = \"+alert(1)+\";</script>"},
        Case{
            "after substitutions holding braces and nested literals",
            "<script>var t = `${ (() => { return `${ {a: \"}\"}.a }`; })() }`; f({{ v "
            "}});</script>",
            "x",
            "<script>var t = `${ (() => { return `${ {a: \"}\"}.a }`; })() }`; f(\"x\");</script>"},
        Case{"an escaped dollar opens nothing", "<script>var t = `\\${`; f({{ v }});</script>", "x",
             "<script>var t = `\\${`; f(\"x\");</script>"},
        // Attribute values are read with the references browsers decode.
        Case{"onclick string opened by &QUOT;", "<button onclick=\"go(&QUOT;{{ v }}&QUOT;)\">",
             "+alert(1)+", "<button onclick=\"go(&QUOT;&#43;alert(1)&#43;&QUOT;)\">"},
        Case{"onclick string opened by &QUOT without ';'",
             "<button onclick=\"go(&QUOT)+f({{ v }})\">", "\"+alert(1)+\"",
             "<button onclick=\"go(&QUOT)+f(\\u0022&#43;alert(1)&#43;\\u0022)\">"},
        Case{"onclick template literal opened by &DiacriticalGrave;",
             "<button onclick=\"go(&DiacriticalGrave;&DiacriticalGrave;, {{ v }})\">", "a",
             "<button onclick=\"go(&DiacriticalGrave;&DiacriticalGrave;, &#34;a&#34;)\">"},
        Case{"&AMP;, &LT; and &GT; decoded",
             "<button onclick=\"a &AMP;&AMP; b &LT; c &GT; {{ v }}\">", "1",
             "<button onclick=\"a &AMP;&AMP; b &LT; c &GT; &#34;1&#34;\">"},
        Case{"&quot followed by '=' stays as written",
             "<button onclick=\"x &quot= 1; f({{ v }})\">", "a",
             "<button onclick=\"x &quot= 1; f(&#34;a&#34;)\">"}));

// CSS values are not escaped: one either passes as it is or is replaced whole by "unsafe-css",
// even inside a CSS string. The refused values here hold parentheses, a semicolon, a quote, a
// backslash or "<". Attribute escaping still follows, so in an unquoted attribute "1px 2px" passes
// the check and is then written "1px&#32;2px".
INSTANTIATE_TEST_SUITE_P(
    Styles, EscapedText,
    testing::Values(
        Case{"a colour word", "<p style=\"color: {{ v }}\">", "red", "<p style=\"color: red\">"},
        Case{"a hex colour", "<p style=\"color: {{ v }}\">", "#fff", "<p style=\"color: #fff\">"},
        Case{"units", "<p style=\"margin: {{ v }}\">", "1.5em -2px 10%",
             "<p style=\"margin: 1.5em -2px 10%\">"},
        Case{"expression()", "<p style=\"width: {{ v }}\">", "expression(alert(1))",
             "<p style=\"width: unsafe-css\">"},
        Case{"a second declaration", "<p style=\"color: {{ v }}\">",
             "red; background: url(javascript:alert(1))", "<p style=\"color: unsafe-css\">"},
        Case{"a quote", "<p style=\"color: {{ v }}\">", "red\" onclick=\"alert(1)",
             "<p style=\"color: unsafe-css\">"},
        Case{"escapes", "<p style=\"color: {{ v }}\">", "\\65xpression",
             "<p style=\"color: unsafe-css\">"},
        Case{"unquoted", "<p style=margin:{{ v }}>", "1px 2px", "<p style=margin:1px&#32;2px>"},
        Case{"closing the element", "<style>p { color: {{ v }} }</style>",
             "</style><script>alert(1)</script>", "<style>p { color: unsafe-css }</style>"},
        Case{"in a CSS string", "<style>p::after { content: \"{{ v }}\" }</style>", "a\"b",
             "<style>p::after { content: \"unsafe-css\" }</style>"},
        Case{"in a CSS string, safe", "<style>p::after { content: \"{{ v }}\" }</style>", "ok",
             "<style>p::after { content: \"ok\" }</style>"}));

// Integers are kept apart from the text table because a script must receive them as numbers,
// without quotes.
TEST(EscapedInteger, PrintsDigitsEverywhere) {
  // Needs no PrintTo, since the loop prints the source itself.
  struct IntCase {
    std::string source;
    std::int64_t value;
    std::string expected;
  };
  // A negative number in script code is put in parentheses: "1-" followed by "-5" would read as
  // the operator "--", so "1-(-5)" is expected. Inside a string or in other contexts the digits
  // stand alone. The last row is the smallest 64-bit value, which overflows if it is negated
  // before printing; it is written as a subtraction because 9223372036854775808 does not fit a
  // signed 64-bit literal.
  const IntCase cases[] = {
      {"<p>{{ v }}</p>", 42, "<p>42</p>"},
      {"<p>{{ v }}</p>", -7, "<p>-7</p>"},
      {"<a href=\"{{ v }}\">", 12, "<a href=\"12\">"},
      {"<a href=\"/alerts/{{ v }}\">", -3, "<a href=\"/alerts/-3\">"},
      {"<script>var n = {{ v }};</script>", 42, "<script>var n = 42;</script>"},
      {"<script>var n = 1-{{ v }};</script>", -5, "<script>var n = 1-(-5);</script>"},
      {"<script>var s = \"#{{ v }}\";</script>", 9, "<script>var s = \"#9\";</script>"},
      {"<p style=\"z-index: {{ v }}\">", -9223372036854775807 - 1,
       "<p style=\"z-index: -9223372036854775808\">"},
  };
  // EXPECT_EQ does not stop the loop, so one failing row does not hide the others, and the printed
  // source tells which row failed.
  for (const IntCase& c : cases) {
    EXPECT_EQ(renderOk(c.source, {{"v", html::Value::integer(c.value)}}), c.expected) << c.source;
  }
}

// A default-constructed value prints no word of its own; it lands like empty text.
TEST(EscapedNone, AnAbsentValuePrintsAsEmpty) {
  // The brackets show that nothing at all is printed between them.
  EXPECT_EQ(renderOk("<p>[{{ v }}]</p>", {{"v", html::Value()}}), "<p>[]</p>");
  // An empty string literal keeps the script valid and the argument count at one; printing nothing
  // would turn the call into f().
  EXPECT_EQ(renderOk("<script>f({{ v }})</script>", {{"v", html::Value()}}),
            "<script>f(\"\")</script>");
  EXPECT_EQ(renderOk("<p title={{ v }}>", {{"v", html::Value()}}), "<p title=unsafe-empty>");
}

// Contexts that are reached only by following branches and loops.
TEST(EscapedAcrossBlocks, BranchesAndLoopsKeepTheStrictestEscaping) {
  // The two loops below print these same values, once into a URL and once into a script, to show
  // that the place decides the escaping.
  html_test::VectorList parts{html::Value::text("javascript:alert(1)"), html::Value::text("a b")};
  // One way round the if the value starts the URL, the other it follows a
  // path: it is escaped so that it can start nothing.
  EXPECT_EQ(
      renderOk("<a href=\"{% if p %}/p/{% endif %}{{ v }}\">",
               {{"p", html::Value::text("")}, {"v", html::Value::text("javascript:alert(1)")}}),
      "<a href=\"javascript%3Aalert%281%29\">");
  // A second value in a URL may follow a "?" in the first.
  EXPECT_EQ(
      renderOk("<a href=\"{{ a }}{{ b }}\">",
               {{"a", html::Value::text("")}, {"b", html::Value::text("javascript:alert(1)")}}),
      "<a href=\"javascript%3Aalert%281%29\">");
  // On the first pass the value starts the URL, on later ones it follows a "/". Both passes use
  // the joined context, so the first item comes out as "javascript%3Aalert%281%29" and not as
  // "#unsafe-url", which the start of a URL alone would give.
  EXPECT_EQ(renderOk("<a href=\"{% for p in parts %}{{ p }}/{% endfor %}\">",
                     {{"parts", html::Value::list(parts)}}),
            "<a href=\"javascript%3Aalert%281%29/a%20b/\">");
  // Each pass begins outside a string, so each item gets its own quotes. The ":" stays, since this
  // is no URL, and the trailing comma is the template's own.
  EXPECT_EQ(renderOk("<script>var a = [{% for p in parts %}{{ p }}, {% endfor %}];</script>",
                     {{"parts", html::Value::list(parts)}}),
            "<script>var a = [\"javascript:alert(1)\", \"a b\", ];</script>");
  // With or without the branch, the scanner is still inside the quoted class value, so the title
  // after it is read correctly.
  EXPECT_EQ(renderOk("<div class=\"alert{% if n == 1 %} newest{% endif %}\" title=\"{{ v }}\">",
                     {{"n", html::Value::integer(1)}, {"v", html::Value::text("\"")}}),
            "<div class=\"alert newest\" title=\"&#34;\">");
  // Here the branch stands between attributes, and both ways round the tag is still open. The "'"
  // is escaped although the value stands in double quotes.
  EXPECT_EQ(renderOk("<input {% if on %}disabled{% endif %} value=\"{{ v }}\">",
                     {{"on", html::Value::integer(1)}, {"v", html::Value::text("'")}}),
            "<input disabled value=\"&#39;\">");
  // Zero counts as false, so the else branch is printed. Both branches end in a path, and the
  // literal "?" then starts the query, where "&" must become %26 or it would split q into two
  // parameters.
  EXPECT_EQ(renderOk("<a href=\"{% if s %}/search{% else %}/find{% endif %}?q={{ v }}\">",
                     {{"s", html::Value::integer(0)}, {"v", html::Value::text("a&b")}}),
            "<a href=\"/find?q=a%26b\">");
}

// A query string built in a loop: a bare "&" before each key.
TEST(EscapedAcrossBlocks, AQueryBuiltInALoop) {
  // Both items could complete a reference after a bare "&": "lt.x" would make "&lt", and "#1"
  // would make "&#1".
  html_test::VectorList items{html::Value::text("lt.x"), html::Value::text("#1")};
  // Each item is printed twice. As a key after "&", "lt.x" has its first letter written as &#108;
  // but after "=" it stays plain. "#1" becomes %231 in both places, because the query encoding
  // already removes the "#".
  EXPECT_EQ(renderOk("<a href='/find?{% for it in items %}&{{ it }}={{ it }}{% endfor %}'>",
                     {{"items", html::Value::list(items)}}),
            "<a href='/find?&&#108;t.x=lt.x&%231=%231'>");
}

// The check refuses by default: a value passes if it has no scheme or if its scheme is one of the
// three.
TEST(UrlScheme, OnlyHttpHttpsAndMailtoPass) {
  // Empty text has no scheme to refuse. The srcset case with an empty value still expects
  // "#unsafe-url", so emptiness is dealt with apart from this check.
  EXPECT_TRUE(html::hasSafeScheme(""));
  EXPECT_TRUE(html::hasSafeScheme("relative/path"));
  // A "?" ends the search, so the ":" after it belongs to the query.
  EXPECT_TRUE(html::hasSafeScheme("?q=a:b"));
  // Leading white space and letter case are ignored.
  EXPECT_TRUE(html::hasSafeScheme(" \tHtTpS://x\n"));
  // Browsers drop line breaks inside a URL, so this reads as "http".
  EXPECT_TRUE(html::hasSafeScheme("ht\ntp://x"));
  // A ":" with nothing before it is an empty scheme, not a relative URL.
  EXPECT_FALSE(html::hasSafeScheme(":x"));
  // This also covers values such as "&#x6A;avascript:alert(1)" in the table above: if the "#"
  // ended the search, the ":" would not be seen and the value would count as relative.
  EXPECT_FALSE(html::hasSafeScheme("#a:b"));  // a "#" does not end the search for a scheme
  // The whole scheme must match; beginning with "http" is not enough.
  EXPECT_FALSE(html::hasSafeScheme("httpx:x"));
  EXPECT_FALSE(html::hasSafeScheme("mailtoo:x"));
  // Refused merely for not being on the list, although it runs no script.
  EXPECT_FALSE(html::hasSafeScheme("ftp://x"));
  EXPECT_FALSE(html::hasSafeScheme("file:///etc/passwd"));
  EXPECT_FALSE(
      html::hasSafeScheme("\x7F"
                          "javascript:x"));  // DEL is not ignored: it joins the scheme
}

}  // namespace
