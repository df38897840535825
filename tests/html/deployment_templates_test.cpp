// The deployment's own templates parse, and the board shows typed markup
// as text in every field.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "alerts/alert.h"
#include "alerts/board.h"
#include "board_records.h"
#include "html_fixture.h"

using html::Value;
using html_test::StringSink;
using html_test::VectorList;

namespace {

std::string templatePath(const char* name) {
  return std::string(QM_SOURCE_DIR) + "/templates/" + name;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// An alert whose twelve texts all hold the same value, and which has no
// receipt.
class Alert : public html::Record {
 public:
  Alert(std::int64_t id, std::string text) : id_(id), text_(std::move(text)) {}
  int fieldIndex(std::string_view name) const override {
    auto at = std::find(html_test::kFields.begin(), html_test::kFields.end(), name);
    if (at != html_test::kFields.end()) return static_cast<int>(at - html_test::kFields.begin());
    auto mark = std::find(alerts::kMarkFields.begin(), alerts::kMarkFields.end(), name);
    return mark == alerts::kMarkFields.end()
               ? -1
               : static_cast<int>(html_test::kFields.size() + (mark - alerts::kMarkFields.begin()));
  }
  Value field(int index) const override {
    if (index >= static_cast<int>(html_test::kFields.size())) return Value();
    return index == 0 ? Value::integer(id_) : Value::text(text_);
  }

 private:
  std::int64_t id_;
  std::string text_;
};

// What the board's handler gives its template after a whole read.
html::Bindings boardData(const VectorList& alerts) {
  return {{"alerts", Value::list(alerts)},     {"board", Value::text("complete")},
          {"unavailable", Value::integer(0)},  {"incomplete", Value::integer(0)},
          {"timesMissing", Value::integer(0)}, {"newestRead", Value()}};
}

TEST(DeploymentTemplates, PagesWithoutActionsComeOutAsWritten) {
  for (const char* name : {"index.tmpl", "paramedicForm.tmpl"}) {
    Result<html::Template> t = html::Template::parseFile(templatePath(name));
    ASSERT_TRUE(t.ok()) << t.error().text;
    StringSink sink;
    EXPECT_TRUE(t->execute({}, sink).ok());
    EXPECT_EQ(sink.text, readFile(templatePath(name))) << name;
  }
}

// The form is a page without data, so it states the columns' width in its
// own text: this ties every place it does to the constant the table is
// built from, so that a changed width cannot leave the form stating the old.
TEST(DeploymentTemplates, TheFormStatesTheColumnsWidthWhereverItLimitsAField) {
  const std::string page = readFile(templatePath("paramedicForm.tmpl"));
  const std::string width = std::to_string(alerts::kFieldCharacters);
  EXPECT_NE(page.find("Each field takes up to " + width + " characters."), std::string::npos);
  const std::string attribute = "maxlength=\"";
  std::size_t limited = 0;
  for (std::size_t at = page.find(attribute); at != std::string::npos;
       at = page.find(attribute, at + 1)) {
    const std::size_t start = at + attribute.size();
    EXPECT_EQ(page.substr(start, page.find('"', start) - start), width) << "at byte " << at;
    ++limited;
  }
  // Every text field of the alert but the two chosen by buttons.
  EXPECT_EQ(limited, alerts::kTextFieldCount - 2);
}

TEST(DeploymentTemplates, TheBoardShowsTypedMarkupAsText) {
  Result<html::Template> t = html::Template::parseFile(templatePath("er.tmpl"));
  ASSERT_TRUE(t.ok()) << t.error().text;

  const std::string vector = "\"><script>alert(1)</script>";
  Alert newest(2, vector);
  Alert older(1, "'><img src=x onerror=alert(2)>");
  VectorList alerts{Value::record(newest), Value::record(older)};
  StringSink sink;
  ASSERT_TRUE(t->execute(boardData(alerts), sink).ok());
  const std::string& page = sink.text;
  EXPECT_EQ(count(page, "&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;"), 12u);
  EXPECT_EQ(count(page, "&#39;&gt;&lt;img src=x onerror=alert(2)&gt;"), 12u);
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_EQ(page.find("<img src=x"), std::string::npos);
  EXPECT_EQ(count(page, " newest\""), 1u);
  EXPECT_LT(page.find("Alert 2"), page.find("Alert 1"));

  VectorList none;
  StringSink empty;
  ASSERT_TRUE(t->execute(boardData(none), empty).ok());
  EXPECT_NE(empty.text.find("No alerts have been received."), std::string::npos);
  EXPECT_EQ(empty.text.find("<article"), std::string::npos);
}

}  // namespace
