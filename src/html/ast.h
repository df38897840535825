#pragma once

// The parsed form of a template, shared by the parser, the escaper and the
// executor. Nothing here is part of the module's interface.

#include <cstdint>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "html/template.h"

namespace html {

// Blocks ({% if %} and {% for %}) nested deeper than this are refused: the
// escaper and the code generator walk the tree recursively on 256 KiB stacks.
constexpr std::size_t kMaxNesting = 32;

// How a value is turned into text before it lands in the page.
enum class Content : std::uint8_t {
  kText,      // as it is (HTML text, RCDATA, plain attribute values)
  kUrlStart,  // the start of a URL: scheme filter (else kUnsafeUrl), then normalised
  kUrlPath,   // inside a URL before any query: normalised
  kUrlQuery,  // query, fragment or unknown position: query-escaped
  kJsValue,   // a JavaScript string literal or number
  kJsString,  // the body of a JavaScript string literal the template opened
  kCss,       // a plainly safe CSS value, else kUnsafeCss
  // right after a lone "/" that starts a URL: normalised, and a leading "/"
  // escaped, so that the value cannot make it "//" and name another host
  kUrlAfterSlash,
  // the start of a candidate URL in a srcset: the scheme filter, then
  // normalised with "," escaped too, never empty
  kSrcsetStart,
};

// What the converted text passes through on its way into the HTML.
enum class Outer : std::uint8_t {
  kNone,               // script and style element bodies
  kHtml,               // text, RCDATA and quoted attribute values
  kHtmlUnquoted,       // inside an unquoted attribute value
  kHtmlUnquotedStart,  // the whole start of an unquoted attribute value
  // right after a bare "&" in a quoted or unquoted value: a first letter or
  // "#" is written as a reference, so that it cannot finish one with the "&"
  kHtmlAfterAmp,
  kHtmlUnquotedAfterAmp,
};

struct Escaper {
  Content content = Content::kText;
  Outer outer = Outer::kHtml;
};

enum class ExprKind : std::uint8_t {
  kText,       // a string literal: a = offset, b = length in literals
  kInteger,    // an integer literal
  kGlobal,     // a name the caller binds: a = index in globals
  kLocal,      // a loop variable: a = loop depth
  kLoopIndex,  // loop.index: a = loop depth
  kPath,       // a = base expression, b = first step, c = number of steps
  kNot,        // a = operand
  kAnd,        // a = first entry in operands, b = count
  kOr,         // a = first entry in operands, b = count
  kEqual,      // a, b = operands
  kNotEqual,   // a, b = operands
};

struct Expr {
  ExprKind kind = ExprKind::kText;
  std::uint32_t line = 0;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::uint32_t c = 0;
  std::int64_t integer = 0;
};

// One ".Name" of a field access. The index is looked up on first use and
// kept; it is asked again only if a record of another class shows up there.
struct FieldStep {
  std::string_view name;
  int index = -1;
  const std::type_info* recordType = nullptr;
};

enum class NodeKind : std::uint8_t { kText, kPrint, kIf, kFor };

struct Node;

// One arm of an {% if %} chain (cond < 0 for {% else %}), or the body and
// the else part of a {% for %}.
struct Branch {
  std::int32_t cond = -1;
  std::uint32_t line = 0;
  std::vector<Node> body;
};

struct Node {
  NodeKind kind = NodeKind::kText;
  std::uint32_t line = 0;
  std::uint32_t offset = 0;  // kText: the text in source
  std::uint32_t length = 0;
  std::int32_t expr = -1;  // kPrint: the value; kFor: the list
  Escaper escaper;         // kPrint: decided by the escaper
  std::uint8_t depth = 0;  // kFor: loop depth, which is also the variable's slot
  bool hasElse = false;    // kIf/kFor: the last branch is an {% else %}
  std::vector<Branch> branches;
};

using PrintFn = void (*)(const Value& value, class Output& out);

enum class Op : std::uint8_t { kText, kPrint, kJumpIfFalse, kJump, kForBegin, kForNext };

// One step of the flat program the executor runs.
struct Instr {
  Op op = Op::kText;
  std::uint8_t depth = 0;
  std::uint32_t line = 0;
  std::uint32_t a = 0;  // kText: offset; kPrint/kJumpIfFalse/kForBegin: expression
  std::uint32_t b = 0;  // kText: length; jumps: target; kForNext: body start
  std::uint32_t c = 0;  // kForNext: the instruction after the loop
  PrintFn print = nullptr;
};

struct TemplateData {
  std::string name;
  std::string source;
  std::string literals;
  std::vector<Expr> exprs;
  std::vector<std::uint32_t> operands;
  std::vector<FieldStep> steps;
  std::vector<std::string_view> globals;  // views into source
  std::vector<Node> root;
  std::vector<Instr> program;
  std::uint32_t lastLine = 1;
};

// "name:line: message", the form of every error a template reports.
Error errorAt(const TemplateData& t, std::uint32_t line, std::string_view message);

}  // namespace html
