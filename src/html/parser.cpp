/*
 * Builds the node tree of a template under t.root, with its expressions in flat tables that refer
 * to each other by index. run() pulls items from Lexer; text becomes a node directly, while
 * print() and tag() tokenise the item's body and parse it by recursive descent. target_ is the
 * body that receives new nodes, open_ the stack of unclosed blocks and scope_ the stack of loops,
 * and tag() keeps the three in step. The first failure stays in error_ and ends the loop in run().
 * Expression methods return an index into t_.exprs, or -1 once a failure has been recorded.
 */
#include "html/parser.h"

#include <charconv>
#include <utility>

#include "html/lexer.h"

namespace html {
namespace {

// Parentheses and "not" nested deeper than this are refused: expressions
// are parsed and evaluated recursively.
constexpr int kMaxExpressionDepth = 32;

// These words cannot name a variable, but parsePrimary does not ask after a '.', so x.in is a
// valid path.
bool isKeyword(std::string_view s) { return s == "not" || s == "and" || s == "or" || s == "in"; }

std::string describe(const Token& token) {
  if (token.kind == Tok::kEnd) {
    return "the end of the expression";
  }
  return "'" + std::string(token.text) + "'";
}

class Parser {
 public:
  // Reading starts in the root body; each block then moves target_ inwards and its end tag moves
  // it back out.
  explicit Parser(TemplateData& t) : t_(t), target_(&t.root) {}

  Status run() {
    Lexer lexer(t_.source);
    Item item;
    while (error_.ok() && lexer.next(item)) {
      switch (item.kind) {
        case Item::Kind::kText: {
          Node& node = addNode(NodeKind::kText, item.line);
          node.offset = static_cast<std::uint32_t>(item.offset);
          node.length = static_cast<std::uint32_t>(item.body.size());
          break;
        }
        case Item::Kind::kPrint:
          print(item);
          break;
        case Item::Kind::kTag:
          tag(item);
          break;
      }
    }
    // A parser error comes first. The lexer's own error also ends the loop, because next() then
    // returns false just as at the end of the source.
    if (!error_.ok()) {
      return error_;
    }
    if (lexer.error()) {
      return errorAt(t_, lexer.error()->line, lexer.error()->message);
    }
    // The whole source has been consumed here, so this is the line of its end.
    t_.lastLine = lexer.line();
    if (!open_.empty()) {
      const Open& innermost = open_.back();
      return errorAt(
          t_, innermost.node->line,
          innermost.node->kind == NodeKind::kIf ? "unclosed {% if %}" : "unclosed {% for %}");
    }
    return {};
  }

 private:
  struct LoopName {
    std::string_view name;
    std::uint8_t slot;  // the loop's depth, which holds its variable and index
    bool running;       // false in the loop's own {% else %}
  };

  struct Open {
    // Points into *outer, so it holds only while that vector does not grow. New nodes go to the
    // inner body until the block is closed.
    Node* node;
    std::vector<Node>* outer;  // the body the block itself sits in
    bool inElse;
  };

  // The tokens of one action or tag with one token of look-ahead.
  struct Tokens {
    ExprLexer lexer;
    Token current;
  };

  void fail(std::uint32_t line, std::string_view message) {
    // Only the first error is kept; one reported later, while the calls unwind, cannot replace it.
    if (error_.ok()) {
      error_ = errorAt(t_, line, message);
    }
  }

  // Moves the look-ahead on by one token. On failure the error is recorded and current keeps the
  // old token, so callers must return at once.
  bool advance(Tokens& in) {
    std::optional<Token> token = in.lexer.next();
    if (!token) {
      fail(in.lexer.error()->line, in.lexer.error()->message);
      return false;
    }
    in.current = *token;
    return true;
  }

  bool isName(const Tokens& in, std::string_view name) const {
    return in.current.kind == Tok::kName && in.current.text == name;
  }

  bool expectEnd(Tokens& in, std::string_view what) {
    if (in.current.kind == Tok::kEnd) {
      return true;
    }
    fail(in.current.line, "unexpected " + describe(in.current) + " after " + std::string(what));
    return false;
  }

  // Operands are added before the expression that uses them, so an index stored in an expression
  // is lower than that expression's own.
  std::int32_t add(Expr e) {
    t_.exprs.push_back(e);
    return static_cast<std::int32_t>(t_.exprs.size() - 1);
  }

  // Binding gets tighter from here down: or, and, not, comparison, primary. So a or not b == c and
  // d reads as a or ((not (b == c)) and d).
  std::int32_t parseOr(Tokens& in, int depth) { return parseChain(in, depth, "or", ExprKind::kOr); }

  // a and b and c / a or b or c: one node with all operands, so that long
  // chains do not make the tree deep.
  std::int32_t parseChain(Tokens& in, int depth, std::string_view word, ExprKind kind) {
    // depth grows only through "not" and parentheses; passing from "or" to "and" leaves it
    // unchanged, so a long flat chain never reaches the limit.
    if (depth > kMaxExpressionDepth) {
      fail(in.current.line, "expression nested too deeply");
      return -1;
    }
    const std::uint32_t line = in.current.line;
    std::int32_t first =
        kind == ExprKind::kOr ? parseChain(in, depth, "and", ExprKind::kAnd) : parseNot(in, depth);
    // A lone operand is returned as it is, with no node around it.
    if (first < 0 || !isName(in, word)) {
      return first;
    }
    // Operands are gathered locally because a nested chain writes its own to t_.operands
    // meanwhile, and each chain needs a contiguous range there.
    std::vector<std::uint32_t> operands{static_cast<std::uint32_t>(first)};
    while (isName(in, word)) {
      if (!advance(in)) {
        return -1;
      }
      std::int32_t next = kind == ExprKind::kOr ? parseChain(in, depth, "and", ExprKind::kAnd)
                                                : parseNot(in, depth);
      if (next < 0) {
        return -1;
      }
      operands.push_back(static_cast<std::uint32_t>(next));
    }
    Expr e;
    e.kind = kind;
    e.line = line;
    // a is the start of the range and b its length. For x or y and z, the names get expressions 0,
    // 1 and 2; "and" stores operands 1, 2 with a = 0, b = 2 and becomes expression 3; "or" then
    // stores 0, 3 with a = 2, b = 2.
    e.a = static_cast<std::uint32_t>(t_.operands.size());
    e.b = static_cast<std::uint32_t>(operands.size());
    t_.operands.insert(t_.operands.end(), operands.begin(), operands.end());
    return add(e);
  }

  std::int32_t parseNot(Tokens& in, int depth) {
    if (!isName(in, "not")) {
      return parseCompare(in, depth);
    }
    const std::uint32_t line = in.current.line;
    // "not" recurses without passing through parseChain, so it checks the limit itself. From depth
    // 0, 32 of them in a row pass and the 33rd is refused.
    if (depth + 1 > kMaxExpressionDepth) {
      fail(line, "expression nested too deeply");
      return -1;
    }
    if (!advance(in)) {
      return -1;
    }
    std::int32_t operand = parseNot(in, depth + 1);
    if (operand < 0) {
      return -1;
    }
    Expr e;
    e.kind = ExprKind::kNot;
    e.line = line;
    e.a = static_cast<std::uint32_t>(operand);
    return add(e);
  }

  // Both sides are primaries, so a == not b is refused at "not", while not a == b negates the
  // whole comparison.
  std::int32_t parseCompare(Tokens& in, int depth) {
    std::int32_t left = parsePrimary(in, depth);
    if (left < 0) {
      return -1;
    }
    if (in.current.kind != Tok::kEqual && in.current.kind != Tok::kNotEqual) {
      return left;
    }
    Expr e;
    e.kind = in.current.kind == Tok::kEqual ? ExprKind::kEqual : ExprKind::kNotEqual;
    e.line = in.current.line;
    if (!advance(in)) {
      return -1;
    }
    std::int32_t right = parsePrimary(in, depth);
    if (right < 0) {
      return -1;
    }
    // Without this test a == b == c would still fail, but with the caller's general message about
    // an unexpected token.
    if (in.current.kind == Tok::kEqual || in.current.kind == Tok::kNotEqual) {
      fail(in.current.line, "comparisons cannot be chained; use parentheses");
      return -1;
    }
    e.a = static_cast<std::uint32_t>(left);
    e.b = static_cast<std::uint32_t>(right);
    return add(e);
  }

  std::int32_t parsePrimary(Tokens& in, int depth) {
    // A copy, because advance() overwrites in.current while the token's text and line are still
    // needed.
    const Token token = in.current;
    Expr e;
    e.line = token.line;
    std::int32_t base = -1;
    switch (token.kind) {
      case Tok::kString: {
        e.kind = ExprKind::kText;
        // The decoded text goes to the end of the shared t_.literals; a is its offset and b its
        // length after decoding, so "a\n" counts 2.
        e.a = static_cast<std::uint32_t>(t_.literals.size());
        decodeStringLiteral(token.text, t_.literals);
        e.b = static_cast<std::uint32_t>(t_.literals.size() - e.a);
        if (!advance(in)) {
          return -1;
        }
        base = add(e);
        break;
      }
      case Tok::kInteger: {
        e.kind = ExprKind::kInteger;
        auto [end, ec] =
            std::from_chars(token.text.data(), token.text.data() + token.text.size(), e.integer);
        // Tested before the malformed case, so a number that is too large is reported as such.
        if (ec == std::errc::result_out_of_range) {
          fail(token.line, "integer " + std::string(token.text) + " is out of range");
          return -1;
        }
        // from_chars stops at the first character that is not a digit, so end short of the token's
        // end exposes input like 12ab.
        if (ec != std::errc() || end != token.text.data() + token.text.size()) {
          fail(token.line, "malformed number " + std::string(token.text));
          return -1;
        }
        if (!advance(in)) {
          return -1;
        }
        base = add(e);
        break;
      }
      case Tok::kLeftParen: {
        if (!advance(in)) {
          return -1;
        }
        // Parentheses add no node of their own; they restart at the loosest binding, one level
        // deeper.
        base = parseOr(in, depth + 1);
        if (base < 0) {
          return -1;
        }
        if (in.current.kind != Tok::kRightParen) {
          fail(in.current.line, "expected ')' but found " + describe(in.current));
          return -1;
        }
        if (!advance(in)) {
          return -1;
        }
        break;
      }
      case Tok::kName: {
        if (isKeyword(token.text)) {
          fail(token.line, "expected a value but found '" + std::string(token.text) + "'");
          return -1;
        }
        if (!advance(in)) {
          return -1;
        }
        // Outside a for block, loop is an ordinary global. loopDepth_ still counts a loop whose {%
        // else %} is being read, so there the name stays reserved.
        if (token.text == "loop" && loopDepth_ > 0) {
          // loop.index is resolved here: it is the only field loop has.
          if (in.current.kind != Tok::kDot) {
            fail(token.line, "loop can only be used as loop.index");
            return -1;
          }
          if (!advance(in)) {
            return -1;
          }
          if (in.current.kind != Tok::kName) {
            fail(in.current.line,
                 "expected a field name after '.' but found " + describe(in.current));
            return -1;
          }
          if (in.current.text != "index") {
            fail(in.current.line, "unknown field " + std::string(in.current.text));
            return -1;
          }
          if (!advance(in)) {
            return -1;
          }
          // loop.index is that of the innermost loop that is running; in a
          // loop's {% else %} that loop has not run.
          const LoopName* running = innermostRunning();
          if (!running) {
            fail(token.line, "loop.index is not defined in the {% else %} of a {% for %}");
            return -1;
          }
          e.kind = ExprKind::kLoopIndex;
          e.a = running->slot;
        } else if (const LoopName* name = loopName(token.text)) {
          // Left in scope, the variable would hold a value of an earlier loop.
          if (!name->running) {
            fail(token.line,
                 std::string(token.text) + " is not defined in the {% else %} of its {% for %}");
            return -1;
          }
          e.kind = ExprKind::kLocal;
          e.a = name->slot;
        } else {
          e.kind = ExprKind::kGlobal;
          e.a = global(token.text);
        }
        base = add(e);
        break;
      }
      default:
        fail(token.line, "expected a value but found " + describe(token));
        return -1;
    }
    // A path may follow any primary, including a parenthesised one such as (a).b.
    if (in.current.kind != Tok::kDot) {
      return base;
    }
    Expr path;
    path.kind = ExprKind::kPath;
    path.line = token.line;
    path.a = static_cast<std::uint32_t>(base);
    // Read only after the base is complete, since a parenthesised base may have added steps of its
    // own. The loop below parses no expressions, so this path's steps stay contiguous: a.b.c on an
    // empty table gives b = 0 and c = 2.
    path.b = static_cast<std::uint32_t>(t_.steps.size());
    while (in.current.kind == Tok::kDot) {
      if (!advance(in)) {
        return -1;
      }
      if (in.current.kind != Tok::kName) {
        fail(in.current.line, "expected a field name after '.' but found " + describe(in.current));
        return -1;
      }
      FieldStep step;
      step.name = in.current.text;
      t_.steps.push_back(step);
      if (!advance(in)) {
        return -1;
      }
    }
    path.c = static_cast<std::uint32_t>(t_.steps.size() - path.b);
    return add(path);
  }

  // The innermost running loop of that name, else the innermost one in
  // whose {% else %} the parser stands, else nullptr.
  const LoopName* loopName(std::string_view name) const {
    const LoopName* stopped = nullptr;
    for (auto it = scope_.rbegin(); it != scope_.rend(); ++it) {
      if (it->name == name) {
        // A running loop further out wins over a stopped one further in. With x as the variable of
        // two nested loops, x in the inner {% else %} is the outer loop's x.
        if (it->running) {
          return &*it;
        }
        if (!stopped) {
          stopped = &*it;
        }
      }
    }
    return stopped;
  }

  const LoopName* innermostRunning() const {
    for (auto it = scope_.rbegin(); it != scope_.rend(); ++it) {
      if (it->running) {
        return &*it;
      }
    }
    return nullptr;
  }

  // Returns the index of a global, adding it on first use. Each name is stored once, and earlier
  // indices stay valid because names are only appended.
  std::uint32_t global(std::string_view name) {
    for (std::size_t i = 0; i < t_.globals.size(); ++i) {
      if (t_.globals[i] == name) {
        return static_cast<std::uint32_t>(i);
      }
    }
    t_.globals.push_back(name);
    return static_cast<std::uint32_t>(t_.globals.size() - 1);
  }

  // A whole expression that must fill the rest of the tokens.
  std::int32_t wholeExpression(Tokens& in, std::string_view what) {
    std::int32_t e = parseOr(in, 0);
    // Rejects leftovers: in a b the expression ends after a, and b is reported.
    if (e < 0 || !expectEnd(in, what)) {
      return -1;
    }
    return e;
  }

  void print(const Item& item) {
    Tokens in{ExprLexer(item.body, item.line), {}};
    if (!advance(in)) {
      return;
    }
    if (in.current.kind == Tok::kEnd) {
      return fail(item.line, "empty {{ }}");
    }
    std::int32_t e = wholeExpression(in, "the value");
    if (e < 0) {
      return;
    }
    // The node is added only once its expression has parsed, so a failed action leaves no node
    // behind.
    addNode(NodeKind::kPrint, item.line).expr = e;
  }

  // Every node is made here, at the end of the body being read.
  Node& addNode(NodeKind kind, std::uint32_t line) {
    // The reference holds only until the same body gets another node, since that may move its
    // elements.
    Node& node = target_->emplace_back();
    node.kind = kind;
    node.line = line;
    return node;
  }

  // The body being read goes on in a new branch of the innermost block.
  void openBranch(Node& block, std::int32_t cond, std::uint32_t line) {
    // This may move the block's earlier branches, and with them the body target_ pointed to, so
    // target_ is set again right after. No open block sits in an earlier branch, because a block
    // gets a new branch only while it is the innermost one.
    block.branches.push_back(Branch{cond, line, {}});
    target_ = &block.branches.back().body;
  }

  // A block whose first branch is read next. The outer body does not grow
  // while the block is open, so the node stays where it is.
  Node& openBlock(NodeKind kind, std::uint32_t line, std::int32_t cond) {
    Node& block = addNode(kind, line);
    // The outer body has to be recorded before openBranch points target_ at the new one; the end
    // tag restores it from here.
    open_.push_back(Open{&block, target_, false});
    openBranch(block, cond, line);
    return block;
  }

  void tag(const Item& item) {
    Tokens in{ExprLexer(item.body, item.line), {}};
    if (!advance(in)) {
      return;
    }
    if (in.current.kind != Tok::kName) {
      return fail(item.line, "expected a tag name after {%");
    }
    const std::string_view word = in.current.text;
    if (!advance(in)) {
      return;
    }
    // Points into open_, so it must not be used after a block has been pushed or popped.
    Open* top = open_.empty() ? nullptr : &open_.back();

    if (word == "if" || word == "for") {
      // This also bounds loopDepth_, which cannot exceed the number of open blocks; kMaxNesting
      // must therefore fit the eight bits of a slot.
      if (open_.size() >= kMaxNesting) {
        return fail(item.line, "blocks nested more than " + std::to_string(kMaxNesting) + " deep");
      }
    }
    if (word == "if") {
      std::int32_t cond = wholeExpression(in, "the condition");
      if (cond < 0) {
        return;
      }
      openBlock(NodeKind::kIf, item.line, cond);
    } else if (word == "elif") {
      if (!top || top->node->kind != NodeKind::kIf) {
        return fail(item.line, "{% elif %} without {% if %}");
      }
      if (top->inElse) {
        return fail(item.line, "{% elif %} after {% else %}");
      }
      std::int32_t cond = wholeExpression(in, "the condition");
      if (cond < 0) {
        return;
      }
      openBranch(*top->node, cond, item.line);
    } else if (word == "else") {
      if (!expectEnd(in, "else")) {
        return;
      }
      if (!top) {
        return fail(item.line, "{% else %} without {% if %} or {% for %}");
      }
      if (top->inElse) {
        return fail(item.line, "a second {% else %} in one block");
      }
      top->inElse = true;
      top->node->hasElse = true;
      if (top->node->kind == NodeKind::kFor) {
        scope_.back().running = false;  // the open for's own name is the last
      }
      // A condition of -1 marks a branch without one: an {% else %}, or the main body of a {% for
      // %}.
      openBranch(*top->node, -1, item.line);
    } else if (word == "endif" || word == "endfor") {
      if (!expectEnd(in, word)) {
        return;
      }
      const NodeKind kind = word == "endif" ? NodeKind::kIf : NodeKind::kFor;
      // Only the innermost block can be closed, so {% endfor %} inside an open {% if %} is
      // refused.
      if (!top || top->node->kind != kind) {
        return fail(item.line, word == "endif" ? "{% endif %} without {% if %}"
                                               : "{% endfor %} without {% for %}");
      }
      // Frees the slot for reuse: two loops side by side both get slot 0, while a loop nested in
      // either gets slot 1.
      if (kind == NodeKind::kFor) {
        scope_.pop_back();
        --loopDepth_;
      }
      // Must come before pop_back(), which destroys the entry top points to.
      target_ = top->outer;
      open_.pop_back();
    } else if (word == "for") {
      if (in.current.kind != Tok::kName || isKeyword(in.current.text)) {
        return fail(item.line, "expected a loop variable after {% for");
      }
      const std::string_view variable = in.current.text;
      if (variable == "loop") {
        return fail(item.line, "loop is reserved for loop.index");
      }
      if (!advance(in)) {
        return;
      }
      if (!isName(in, "in")) {
        return fail(item.line, "expected 'in' after the loop variable");
      }
      if (!advance(in)) {
        return;
      }
      // The list is parsed before the variable enters scope_, so in {% for x in x.items %} the
      // second x is an outer loop's variable or a global.
      std::int32_t list = wholeExpression(in, "the list");
      if (list < 0) {
        return;
      }
      Node& block = openBlock(NodeKind::kFor, item.line, -1);
      block.expr = list;
      // The depth before the increment is the loop's slot, the same number that scope_ hands to
      // kLocal and kLoopIndex expressions.
      block.depth = loopDepth_;
      scope_.push_back(LoopName{variable, loopDepth_, true});
      ++loopDepth_;
    } else {
      fail(item.line, "unknown tag " + std::string(word));
    }
  }

  TemplateData& t_;
  std::vector<Node>* target_;
  std::vector<Open> open_;
  std::vector<LoopName> scope_;  // loop variables, innermost last
  // Equal to scope_.size() between tags, counting loops whose {% else %} is being read.
  std::uint8_t loopDepth_ = 0;
  Status error_;
};

}  // namespace

// t.source must be set beforehand. Results are appended to the tables of t, and after a failure t
// keeps whatever was parsed up to that point.
Status parseTemplate(TemplateData& t) { return Parser(t).run(); }

}  // namespace html
