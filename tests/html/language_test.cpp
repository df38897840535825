// The template language: text, actions, blocks, expressions, truth, and the
// errors it reports with file and line.

#include <gtest/gtest.h>

#include <string>

#include "html_fixture.h"

using html::Value;
using html_test::MapRecord;
using html_test::parseError;
using html_test::render;
using html_test::renderOk;
using html_test::VectorList;

namespace {

TEST(Text, OutsideDelimitersIsCopiedAsItIs) {
  EXPECT_EQ(renderOk(""), "");
  EXPECT_EQ(renderOk("plain { text } with }} and %} and #} and a lone {"),
            "plain { text } with }} and %} and #} and a lone {");
  // Markup in the template itself is not escaped, so "&amp;" does not become "&amp;amp;"; line
  // ends and tabs stay as well. Escaping is for values printed by actions.
  EXPECT_EQ(renderOk("<p class=\"x\">&amp; &lt;kept&gt;</p>\r\n\t"),
            "<p class=\"x\">&amp; &lt;kept&gt;</p>\r\n\t");
  // A comment may span lines, and the "{{" inside it opens nothing.
  EXPECT_EQ(renderOk("a{# a comment\nover {{ lines }} #}b"), "ab");
  // A closing delimiter within a string literal is part of the text and does not end the action,
  // in double or single quotes.
  EXPECT_EQ(renderOk("{{ \"}}\" }}{{ '%}' }}"), "}}%}");
  // Once C++ has read the literal, the template holds "a\"b\\c\n" with its backslashes. The
  // template's own escapes turn that into a quote, one backslash and a line end, and the quote is
  // then printed as &#34;.
  EXPECT_EQ(renderOk("{{ \"a\\\"b\\\\c\\n\" }}"), "a&#34;b\\c\n");
}

TEST(Truth, EmptyTextZeroEmptyListAndNoValueAreFalse) {
  VectorList empty;
  VectorList one{Value::text("x")};
  MapRecord record;
  struct TruthCase {
    const char* what;
    Value value;
    bool truthy;
  };
  // Text is judged by its length and not its content, so "0" is true while the integer 0 is false.
  // The record is true although it has no fields. A name bound to no value can be tested quietly,
  // unlike a name that is not bound, which stops execution in UnknownNames below.
  const TruthCase cases[] = {
      {"empty text", Value::text(""), false},    {"text", Value::text("0"), true},
      {"zero", Value::integer(0), false},        {"integer", Value::integer(-1), true},
      {"empty list", Value::list(empty), false}, {"list", Value::list(one), true},
      {"record", Value::record(record), true},   {"no value", Value(), false},
  };
  for (const TruthCase& c : cases) {
    EXPECT_EQ(renderOk("{% if v %}T{% else %}F{% endif %}", {{"v", c.value}}), c.truthy ? "T" : "F")
        << c.what;
    // The negated form must give the opposite branch for the same value, so "not" and a bare test
    // share one idea of truth.
    EXPECT_EQ(renderOk("{% if not v %}T{% else %}F{% endif %}", {{"v", c.value}}),
              c.truthy ? "F" : "T")
        << c.what;
  }
}

TEST(Expressions, OperatorsComparisonsAndParentheses) {
  const html::Bindings b = {{"yes", Value::text("y")},
                            {"no", Value::text("")},
                            {"one", Value::integer(1)},
                            {"zero", Value::integer(0)},
                            {"name", Value::text("Ann")}};
  struct ExprCase {
    const char* source;
    const char* expected;
  };
  // Comparisons and "not" give the integers 1 and 0: the last case prints 1, 0 and 0 in a row.
  // That is also why (one == 1) == 1 holds, the parentheses yielding 1; without them it would be
  // refused as a chained comparison. In an elif chain the first true condition wins, so zero, no,
  // one selects "c".
  const ExprCase cases[] = {
      {"{% if yes and one %}T{% else %}F{% endif %}", "T"},
      {"{% if yes and no %}T{% else %}F{% endif %}", "F"},
      {"{% if no or zero or one %}T{% else %}F{% endif %}", "T"},
      {"{% if not (no or zero) %}T{% else %}F{% endif %}", "T"},
      {"{% if not no and not zero %}T{% else %}F{% endif %}", "T"},
      {"{% if no or yes and zero %}T{% else %}F{% endif %}", "F"},  // and binds tighter than or
      {"{% if name == \"Ann\" %}T{% else %}F{% endif %}", "T"},
      {"{% if name != 'Ann' %}T{% else %}F{% endif %}", "F"},
      {"{% if one == 1 and zero != 1 %}T{% else %}F{% endif %}", "T"},
      {"{% if (one == 1) == 1 %}T{% else %}F{% endif %}", "T"},
      {"{% if zero %}a{% elif no %}b{% elif one %}c{% else %}d{% endif %}", "c"},
      {"{% if zero %}a{% elif no %}b{% else %}d{% endif %}", "d"},
      {"{% if zero %}a{% endif %}", ""},
      // and/or give the operand that decided.
      {"{{ no or \"none given\" }}", "none given"},
      {"{{ name or \"none given\" }}", "Ann"},
      {"{{ yes and name }}", "Ann"},
      {"{{ one == 1 }}{{ one != 1 }}{{ not one }}", "100"},
  };
  for (const ExprCase& c : cases) {
    EXPECT_EQ(renderOk(c.source, b), c.expected) << c.source;
  }
}

class AlertRecord : public html::Record {
 public:
  AlertRecord(std::int64_t id, std::string nhs) : id_(id), nhs_(std::move(nhs)) {}
  int fieldIndex(std::string_view name) const override {
    // The engine asks for a name's number here and passes that number to field; -1 says that the
    // record has no such field.
    return name == "Id" ? 0 : name == "NhsNumber" ? 1 : -1;
  }
  Value field(int index) const override {
    // Everything but 0 is answered with the text, so field relies on being given a number that
    // fieldIndex returned.
    return index == 0 ? Value::integer(id_) : Value::text(nhs_);
  }

 private:
  std::int64_t id_;
  std::string nhs_;
};

TEST(Loops, RecordsLoopIndexAndElse) {
  AlertRecord a(7, "943 476 5919");
  AlertRecord b(3, "<b>");
  VectorList alerts{Value::record(a), Value::record(b)};
  VectorList none;
  // Covers the index, a comparison on it, an integer field and a text field in one pass. For the
  // first record loop.index is 1, so " newest" is added and the row reads "[1 newest: 7 943 476
  // 5919]"; the second has index 2 and skips it.
  const char* source =
      "{% for alert in alerts %}"
      "[{{ loop.index }}{% if loop.index == 1 %} newest{% endif %}: {{ alert.Id }} {{ "
      "alert.NhsNumber }}]"
      "{% else %}no alerts{% endfor %}";
  EXPECT_EQ(renderOk(source, {{"alerts", Value::list(alerts)}}),
            "[1 newest: 7 943 476 5919][2: 3 &lt;b&gt;]");
  // The same source with no items takes the else branch. The next check drops the else, and then
  // an empty list leaves no output.
  EXPECT_EQ(renderOk(source, {{"alerts", Value::list(none)}}), "no alerts");
  EXPECT_EQ(renderOk("{% for x in alerts %}x{% endfor %}after", {{"alerts", Value::list(none)}}),
            "after");
}

TEST(Loops, NestedLoopsSeeTheirOwnIndexAndOuterVariables) {
  VectorList inner{Value::text("a"), Value::text("b")};
  // Both rows hold the same inner list, so the index has to start again at 1 for the second row:
  // "r2.1a" and not "r2.3a".
  MapRecord r1{{"Name", Value::text("r1")}, {"Items", Value::list(inner)}};
  MapRecord r2{{"Name", Value::text("r2")}, {"Items", Value::list(inner)}};
  VectorList outer{Value::record(r1), Value::record(r2)};
  // The index in parentheses is printed after the inner loop has ended. It must be the outer
  // loop's again, (1) and then (2), and not the 2 on which the inner loop stopped.
  EXPECT_EQ(renderOk("{% for r in rows %}{% for i in r.Items %}{{ r.Name }}.{{ loop.index }}{{ i "
                     "}} {% endfor %}"
                     "({{ loop.index }}){% endfor %}",
                     {{"rows", Value::list(outer)}}),
            "r1.1a r1.2b (1)r2.1a r2.2b (2)");
  // A loop variable hides a bound name of the same name only inside the loop.
  EXPECT_EQ(renderOk("{{ i }}{% for i in items %}{{ i }}{% endfor %}{{ i }}",
                     {{"i", Value::text("-")}, {"items", Value::list(inner)}}),
            "-ab-");
  // Outside any loop, loop is an ordinary name.
  EXPECT_EQ(renderOk("{{ loop }}", {{"loop", Value::text("bound")}}), "bound");
}

TEST(Loops, ElseDoesNotSeeItsOwnLoopsNames) {
  // In a loop's {% else %} the loop has not run: its variable and loop.index
  // would hold what an earlier loop left there.
  struct ParseCase {
    const char* source;
    const char* error;
  };
  const ParseCase refused[] = {
      {"{% for a in xs %}{% endfor %}"
       "{% for b in ys %}{% else %}{{ loop.index }}{{ b }}{% endfor %}",
       "t.tmpl:1: loop.index is not defined in the {% else %} of a {% for %}"},
      {"{% for b in ys %}{% else %}\n\n{{ b }}{% endfor %}",
       "t.tmpl:3: b is not defined in the {% else %} of its {% for %}"},
      {"{% for b in ys %}{% else %}{% if b.Id == 1 %}{% endif %}{% endfor %}",
       "t.tmpl:1: b is not defined in the {% else %} of its {% for %}"},
      {"{% for b in ys %}{% else %}{% for c in b %}{% endfor %}{% endfor %}",
       "t.tmpl:1: b is not defined in the {% else %} of its {% for %}"},
      {"{% for r in rows %}{% for i in r.Items %}{% else %}\n{{ i }}{% endfor %}{% endfor %}",
       "t.tmpl:2: i is not defined in the {% else %} of its {% for %}"},
  };
  for (const ParseCase& c : refused) {
    EXPECT_EQ(parseError(c.source), c.error) << c.source;
  }

  VectorList empty;
  VectorList letters{Value::text("p"), Value::text("q")};
  // The empty Items lists make the inner loops below take their else branch for both rows.
  MapRecord r1{{"Name", Value::text("r1")}, {"Items", Value::list(empty)}};
  MapRecord r2{{"Name", Value::text("r2")}, {"Items", Value::list(empty)}};
  VectorList rows{Value::record(r1), Value::record(r2)};
  // b is bound so that the last case below can find it after a loop whose variable has the same
  // name; none is an empty list that sends a loop to its else.
  const html::Bindings bindings{{"rows", Value::list(rows)},
                                {"letters", Value::list(letters)},
                                {"none", Value::list(empty)},
                                {"b", Value::text("bound")}};
  struct RenderCase {
    const char* source;
    const char* output;
  };
  // In the first case the inner else prints the outer row and the outer index, giving "r1.1 " and
  // "r2.2 ". In the second, the inner x would range over an empty list, so x in the else is the
  // outer letter, "p" and then "q". In the third, the loop within the else counts from 1 by
  // itself: "1p2q".
  const RenderCase allowed[] = {
      // Inside an inner loop's else the outer loop is running: its names
      // and its index stay.
      {"{% for r in rows %}{% for i in r.Items %}{% else %}{{ r.Name }}.{{ loop.index }} "
       "{% endfor %}{% endfor %}",
       "r1.1 r2.2 "},
      // An inner loop's name hides an outer one only while the inner runs.
      {"{% for x in letters %}{% for x in none %}{% else %}{{ x }}{% endfor %}{% endfor %}", "pq"},
      // A loop inside the else has names of its own.
      {"{% for b in none %}{% else %}{% for c in letters %}{{ loop.index }}{{ c }}{% endfor %}"
       "{% endfor %}",
       "1p2q"},
      // After the loop, the bound name of the same name is back.
      {"{% for b in none %}{% else %}-{% endfor %}{{ b }}", "-bound"},
  };
  for (const RenderCase& c : allowed) {
    EXPECT_EQ(renderOk(c.source, bindings), c.output) << c.source;
  }
}

TEST(UnknownNames, StopExecutionWithFileAndLine) {
  MapRecord record{{"Known", Value::text("k")}};
  VectorList list{Value::record(record)};
  // What was written before the failure stays written.
  html_test::Rendered r = render("before\n{{ missing }}after", {});
  EXPECT_EQ(r.error, "t.tmpl:2: unknown name missing");
  EXPECT_EQ(r.output, "before\n");

  r = render("{% for a in list %}{{ a.Known }}\n\n{{ a.Foo }}{% endfor %}",
             {{"list", Value::list(list)}}, "templates/er.tmpl");
  EXPECT_EQ(r.error, "templates/er.tmpl:3: unknown field Foo");
  // The field before the failing one is printed along with the line ends between them, so output
  // stops exactly at the failing action.
  EXPECT_EQ(r.output, "k\n\n");

  struct Failing {
    const char* source;
    const char* error;
  };
  // Each source parses; what fails depends on the kind of the bound value, so the error appears on
  // execution. Comparing needs two values of comparable kinds: text against an integer is an
  // error, not simply unequal, and two lists are refused even when they are the same list. In
  // rec.Known.Deeper the first step succeeds and gives text, so the message names the second
  // field.
  const Failing cases[] = {
      {"{{ list }}", "t.tmpl:1: cannot print a list"},
      {"{{ rec }}", "t.tmpl:1: cannot print a record"},
      {"{% for x in text %}{% endfor %}", "t.tmpl:1: cannot loop over text"},
      {"{{ text.Field }}", "t.tmpl:1: cannot read field Field of text"},
      {"{{ rec.Known.Deeper }}", "t.tmpl:1: cannot read field Deeper of text"},
      {"{% if text == 1 %}{% endif %}", "t.tmpl:1: cannot compare text with an integer"},
      {"{% if list == list %}{% endif %}", "t.tmpl:1: cannot compare a list with a list"},
      {"{% if nothing %}{% endif %}", "t.tmpl:1: unknown name nothing"},
  };
  for (const Failing& c : cases) {
    EXPECT_EQ(render(c.source, {{"list", Value::list(list)},
                                {"rec", Value::record(record)},
                                {"text", Value::text("t")}})
                  .error,
              c.error)
        << c.source;
  }
  // A name that is not reached is never asked for: data decides.
  EXPECT_EQ(renderOk("{% if 0 %}{{ missing.Field }}{% endif %}ok"), "ok");
}

TEST(Parse, ErrorsNameTheFileAndLine) {
  struct ParseCase {
    std::string source;
    std::string error;
  };
  const ParseCase cases[] = {
      {"a\n{% if x %}\nb", "t.tmpl:2: unclosed {% if %}"},
      {"{% for x in y %}\n{% if x %}{% endfor %}", "t.tmpl:2: {% endfor %} without {% for %}"},
      {"{% for x in y %}{% if z %}\n{% endif %}", "t.tmpl:1: unclosed {% for %}"},
      {"a\n\n{% endif %}", "t.tmpl:3: {% endif %} without {% if %}"},
      {"{% endfor %}", "t.tmpl:1: {% endfor %} without {% for %}"},
      {"{% else %}", "t.tmpl:1: {% else %} without {% if %} or {% for %}"},
      {"{% elif x %}", "t.tmpl:1: {% elif %} without {% if %}"},
      {"{% if x %}{% else %}{% elif y %}{% endif %}", "t.tmpl:1: {% elif %} after {% else %}"},
      {"{% if x %}{% else %}{% else %}{% endif %}", "t.tmpl:1: a second {% else %} in one block"},
      {"a\n{{ x", "t.tmpl:2: unclosed {{"},
      {"a\n{{ x }\n}", "t.tmpl:2: unclosed {{"},
      {"{% if x", "t.tmpl:1: unclosed {%"},
      {"{# forever", "t.tmpl:1: unclosed {#"},
      {"{# one\ntwo #}\n{% endif %}", "t.tmpl:3: {% endif %} without {% if %}"},
      {"{{ \"abc }}", "t.tmpl:1: unclosed string literal"},
      {"{{ }}", "t.tmpl:1: empty {{ }}"},
      {"{% %}", "t.tmpl:1: expected a tag name after {%"},
      {"{% include x %}", "t.tmpl:1: unknown tag include"},
      {"{% if %}{% endif %}", "t.tmpl:1: expected a value but found the end of the expression"},
      {"{{ a b }}", "t.tmpl:1: unexpected 'b' after the value"},
      {"{{ a == b == c }}", "t.tmpl:1: comparisons cannot be chained; use parentheses"},
      {"{{ (a }}", "t.tmpl:1: expected ')' but found the end of the expression"},
      {"{{ a. }}", "t.tmpl:1: expected a field name after '.' but found the end of the expression"},
      {"{{ a & b }}", "t.tmpl:1: unexpected character '&' in expression"},
      {"{{ and }}", "t.tmpl:1: expected a value but found 'and'"},
      {"{{ 99999999999999999999 }}", "t.tmpl:1: integer 99999999999999999999 is out of range"},
      {"{{ 12ab }}", "t.tmpl:1: malformed number 12ab"},
      {"{% else x %}", "t.tmpl:1: unexpected 'x' after else"},
      {"{% for in y %}{% endfor %}", "t.tmpl:1: expected a loop variable after {% for"},
      {"{% for x y %}{% endfor %}", "t.tmpl:1: expected 'in' after the loop variable"},
      {"{% for loop in y %}{% endfor %}", "t.tmpl:1: loop is reserved for loop.index"},
      {"{% for x in y %}{{ loop }}{% endfor %}", "t.tmpl:1: loop can only be used as loop.index"},
      {"{% for x in y %}\n{{ loop.first }}{% endfor %}", "t.tmpl:2: unknown field first"},
      {"{{ a\n ==\n & }}", "t.tmpl:3: unexpected character '&' in expression"},
  };
  for (const ParseCase& c : cases) {
    // parseError does not execute, so names such as x and y need no bindings.
    EXPECT_EQ(parseError(c.source), c.error) << c.source;
  }
}

TEST(Parse, NestingIsBounded) {
  std::string deep;
  for (int i = 0; i < 40; ++i) {
    deep += "{% if x %}";
  }
  for (int i = 0; i < 40; ++i) {
    deep += "{% endif %}";
  }
  EXPECT_EQ(parseError(deep), "t.tmpl:1: blocks nested more than 32 deep");

  std::string ok;
  // Exactly 32 blocks must still parse, which fixes the limit from the other side. These are loops
  // where the case above used conditions, so both kinds of block count.
  for (int i = 0; i < 32; ++i) {
    ok += "{% for x in y %}";
  }
  for (int i = 0; i < 32; ++i) {
    ok += "{% endfor %}";
  }
  EXPECT_TRUE(html::Template::parse(ok, "t.tmpl").ok());

  // The parentheses are balanced, so the error can come from their depth alone.
  EXPECT_EQ(parseError("{{ " + std::string(100, '(') + "x" + std::string(100, ')') + " }}"),
            "t.tmpl:1: expression nested too deeply");
  EXPECT_EQ(parseError("{{ " +
                       [] {
                         std::string s;
                         // "not" takes another "not" as its operand, so a run of them nests just
                         // as parentheses do and falls under the same limit.
                         for (int i = 0; i < 100; ++i) {
                           s += "not ";
                         }
                         return s;
                       }() +
                       "x }}"),
            "t.tmpl:1: expression nested too deeply");
  // Long chains are flat, not deep.
  std::string chain = "a";
  // Gives 5001 operands. "and" yields the operand that decided; as they are all true, that is the
  // last, and "x" is printed once.
  for (int i = 0; i < 5000; ++i) {
    chain += " and a";
  }
  EXPECT_EQ(renderOk("{{ " + chain + " }}", {{"a", Value::text("x")}}), "x");
  std::string fields = "r";
  // Field steps in a row must not count as nesting either: 5000 of them have to get past the limit
  // that stopped 100 parentheses.
  for (int i = 0; i < 5000; ++i) {
    fields += ".Self";
  }
  class SelfRecord : public html::Record {
   public:
    int fieldIndex(std::string_view name) const override { return name == "Self" ? 0 : -1; }
    // Returns the record itself, so a chain of whatever length can be followed with one object.
    Value field(int) const override { return Value::record(*this); }
  } self;
  // The expected error is the proof: printing is refused after the whole chain has been parsed and
  // followed to its end, where the value is still a record. A depth limit would have given a
  // different message.
  EXPECT_EQ(render("{{ " + fields + " }}", {{"r", Value::record(self)}}).error,
            "t.tmpl:1: cannot print a record");
}

}  // namespace
