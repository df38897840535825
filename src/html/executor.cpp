/*
 * Flattens the template tree into a list of instructions and runs that list against a caller's
 * values. buildProgram lays out the nodes with jump targets as indexes into t.program, and needs
 * the escapers already chosen. runProgram matches bindings to the template's global names, then
 * Machine steps through the program, evaluates expressions and writes through a buffered Output to
 * the sink. Errors in the template's use of values stop the run with a Status, but output made
 * before them is still sent.
 */
#include "html/executor.h"

#include <array>
#include <memory>

#include "html/escape.h"

namespace html {
namespace {

// Output is gathered up to this many bytes before each Sink::write: few
// large writes, and a page of any length costs one bounded buffer.
constexpr std::size_t kOutputBufferSize = std::size_t{64} * 1024;

// Emits code in tree order. A forward jump is pushed with its target unset and filled in once the
// code it skips has been emitted.
class Emitter {
 public:
  explicit Emitter(TemplateData& t) : t_(t) {}

  void nodes(const std::vector<Node>& list) {
    for (const Node& node : list) {
      one(node);
    }
  }

 private:
  // Returns an index rather than a reference, because later pushes may move the program's storage.
  std::size_t push(Instr in) {
    t_.program.push_back(in);
    return t_.program.size() - 1;
  }
  std::uint32_t here() const { return static_cast<std::uint32_t>(t_.program.size()); }

  void one(const Node& node) {
    Instr in;
    in.line = node.line;
    switch (node.kind) {
      case NodeKind::kText:
        in.op = Op::kText;
        in.a = node.offset;
        in.b = node.length;
        push(in);
        break;
      case NodeKind::kPrint:
        in.op = Op::kPrint;
        in.a = static_cast<std::uint32_t>(node.expr);
        in.print = printerFor(node.escaper);
        push(in);
        break;
      // With one text in each of two branches, the second an else, this gives 0 test, 1 text, 2
      // jump, 3 text. The test goes to 3 when false, and the jump goes to 4, past the whole
      // construct.
      case NodeKind::kIf: {
        std::vector<std::size_t> toEnd;
        for (std::size_t i = 0; i < node.branches.size(); ++i) {
          const Branch& branch = node.branches[i];
          const bool last = i + 1 == node.branches.size();
          // A negative condition marks the else part, which needs no test: control reaches it only
          // when the earlier tests have failed.
          if (branch.cond < 0) {
            nodes(branch.body);
            continue;
          }
          Instr test;
          test.op = Op::kJumpIfFalse;
          test.line = branch.line;
          test.a = static_cast<std::uint32_t>(branch.cond);
          std::size_t at = push(test);
          nodes(branch.body);
          if (!last) {
            Instr jump;
            jump.op = Op::kJump;
            jump.line = branch.line;
            toEnd.push_back(push(jump));
          }
          // Set after the jump is pushed, so a false test lands on the next branch and not on the
          // jump that leaves the construct.
          t_.program[at].b = here();
        }
        for (std::size_t at : toEnd) {
          t_.program[at].b = here();
        }
        break;
      }
      // With one text in the body and one in the else part, this gives 0 begin, 1 body, 2 next, 3
      // else. An empty list goes from 0 to 3, while 2 goes back to 1 for another item or on to 4
      // when the list is done.
      case NodeKind::kFor: {
        in.op = Op::kForBegin;
        in.a = static_cast<std::uint32_t>(node.expr);
        in.depth = node.depth;
        std::size_t begin = push(in);
        const std::uint32_t bodyStart = here();
        nodes(node.branches[0].body);
        Instr next;
        next.op = Op::kForNext;
        next.line = node.line;
        next.depth = node.depth;
        next.b = bodyStart;
        std::size_t at = push(next);
        t_.program[begin].b = here();  // an empty list goes to the else part, or past the loop
        if (node.hasElse) {
          nodes(node.branches[1].body);
        }
        t_.program[at].c = here();
        break;
      }
    }
  }

  TemplateData& t_;
};

// Empty text, zero, an empty list and no value are false. Text is judged by length alone, so the
// text "0" is true.
bool truthy(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kText:
      return !v.asText().empty();
    case Value::Kind::kInteger:
      return v.asInteger() != 0;
    case Value::Kind::kList:
      return v.asList()->size() != 0;
    case Value::Kind::kRecord:
      return true;
    case Value::Kind::kNone:
      break;
  }
  return false;
}

const char* kindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kText:
      return "text";
    case Value::Kind::kInteger:
      return "an integer";
    case Value::Kind::kList:
      return "a list";
    case Value::Kind::kRecord:
      return "a record";
    case Value::Kind::kNone:
      break;
  }
  return "no value";
}

// One running loop. The size is read once on entry and index counts from zero.
struct Frame {
  const List* list = nullptr;
  std::size_t size = 0;
  std::size_t index = 0;
};

// Runs one program once. Loop items and frames sit in fixed arrays indexed by nesting depth, so
// each depth must be below kMaxNesting. The globals and the output are held by reference and must
// outlive the machine.
class Machine {
 public:
  Machine(TemplateData& t, const std::vector<const Value*>& globals, Output& out)
      : t_(t), globals_(globals), out_(out) {}

  // Each instruction sets pc itself, either to the next index or to a jump target, and the run
  // ends when pc reaches the program's size.
  Status run() {
    const Instr* program = t_.program.data();
    const std::size_t size = t_.program.size();
    const char* source = t_.source.data();
    std::size_t pc = 0;
    while (pc < size) {
      const Instr& in = program[pc];
      switch (in.op) {
        case Op::kText:
          out_.append(std::string_view(source + in.a, in.b));
          ++pc;
          break;
        case Op::kPrint: {
          Value v;
          if (!eval(in.a, v)) {
            return error_;
          }
          // The printers would treat these kinds as empty text, so they are refused here to give
          // an error instead of silent blank output.
          if (v.kind() == Value::Kind::kList || v.kind() == Value::Kind::kRecord) {
            return errorAt(t_, in.line, std::string("cannot print ") + kindName(v));
          }
          in.print(v, out_);
          ++pc;
          break;
        }
        case Op::kJumpIfFalse: {
          Value v;
          if (!eval(in.a, v)) {
            return error_;
          }
          pc = truthy(v) ? pc + 1 : in.b;
          break;
        }
        case Op::kJump:
          pc = in.b;
          break;
        case Op::kForBegin: {
          Value v;
          if (!eval(in.a, v)) {
            return error_;
          }
          if (v.kind() != Value::Kind::kList) {
            return errorAt(t_, in.line, std::string("cannot loop over ") + kindName(v));
          }
          const List* list = v.asList();
          const std::size_t count = list->size();
          // Leaves before the frame is set up, since at(0) below needs at least one item.
          if (count == 0) {
            pc = in.b;
            break;
          }
          // Fills the slot afresh on each entry, so an inner loop starts from its first item in
          // every round of the outer one.
          frames_[in.depth] = Frame{list, count, 0};
          locals_[in.depth] = list->at(0);
          ++pc;
          break;
        }
        case Op::kForNext: {
          Frame& f = frames_[in.depth];
          if (++f.index < f.size) {
            locals_[in.depth] = f.list->at(f.index);
            pc = in.b;
          } else {
            pc = in.c;
          }
          break;
        }
      }
      // Stops early once the sink has refused data. As output is buffered, this can show up well
      // after the instruction that produced the refused bytes.
      if (out_.failed()) {
        return deliveryFailed();
      }
    }
    return {};
  }

  Status deliveryFailed() const { return Error{t_.name + ": the output could not be delivered"}; }

 private:
  // Keeps the error for run() to return, and gives false so that eval and path can fail in one
  // statement.
  bool fail(std::uint32_t line, const std::string& message) {
    error_ = errorAt(t_, line, message);
    return false;
  }

  // Puts the value of expression id in v, calling itself for operands. When it returns false,
  // error_ is set and v must not be used.
  bool eval(std::uint32_t id, Value& v) {
    const Expr& e = t_.exprs[id];
    switch (e.kind) {
      case ExprKind::kText:
        v = Value::text(std::string_view(t_.literals.data() + e.a, e.b));
        return true;
      case ExprKind::kInteger:
        v = Value::integer(e.integer);
        return true;
      case ExprKind::kGlobal:
        // An unbound name fails only when it is evaluated, so one in a branch not taken causes no
        // error.
        if (globals_[e.a] == nullptr) {
          return fail(e.line, "unknown name " + std::string(t_.globals[e.a]));
        }
        v = *globals_[e.a];
        return true;
      case ExprKind::kLocal:
        v = locals_[e.a];
        return true;
      case ExprKind::kLoopIndex:
        // Templates count rounds from 1 while the frame counts from 0.
        v = Value::integer(static_cast<std::int64_t>(frames_[e.a].index + 1));
        return true;
      case ExprKind::kPath:
        return path(e, v);
      case ExprKind::kNot: {
        Value x;
        if (!eval(e.a, x)) {
          return false;
        }
        v = Value::integer(truthy(x) ? 0 : 1);
        return true;
      }
      case ExprKind::kAnd:
      case ExprKind::kOr: {
        // The value of the operand that decided, as in "a or b".
        const bool stopWhen = e.kind == ExprKind::kOr;
        // "or" stops at the first true operand and "and" at the first false one, leaving later
        // operands unevaluated. If none decides, v keeps the last: 0 or 5 gives 5, and 3 and 5
        // also gives 5.
        for (std::uint32_t i = 0; i < e.b; ++i) {
          if (!eval(t_.operands[e.a + i], v)) {
            return false;
          }
          if (truthy(v) == stopWhen) {
            return true;
          }
        }
        return true;
      }
      case ExprKind::kEqual:
      case ExprKind::kNotEqual: {
        Value l, r;
        if (!eval(e.a, l) || !eval(e.b, r)) {
          return false;
        }
        bool equal = false;
        // A missing value may be compared with any kind and equals only another missing value.
        // Other kinds must match, so text "1" against integer 1 is an error, not false.
        if (l.kind() == Value::Kind::kNone || r.kind() == Value::Kind::kNone) {
          equal = l.kind() == r.kind();
        } else if (l.kind() != r.kind() || l.kind() == Value::Kind::kList ||
                   l.kind() == Value::Kind::kRecord) {
          return fail(e.line,
                      std::string("cannot compare ") + kindName(l) + " with " + kindName(r));
        } else {
          equal = l.kind() == Value::Kind::kText ? l.asText() == r.asText()
                                                 : l.asInteger() == r.asInteger();
        }
        // Flips the result for "not equal": with different values, equal is false and so is the
        // kind test, which gives 1.
        v = Value::integer(equal == (e.kind == ExprKind::kEqual) ? 1 : 0);
        return true;
      }
    }
    return fail(e.line, "unknown expression");
  }

  // Follows a chain of field names from a base value, with v holding the value reached so far.
  // Each step but the last must therefore yield a record.
  bool path(const Expr& e, Value& v) {
    if (!eval(e.a, v)) {
      return false;
    }
    for (std::uint32_t k = 0; k < e.c; ++k) {
      FieldStep& step = t_.steps[e.b + k];
      if (v.kind() != Value::Kind::kRecord) {
        return fail(e.line, "cannot read field " + std::string(step.name) + " of " + kindName(v));
      }
      const Record* record = v.asRecord();
      const std::type_info& type = typeid(*record);
      // Remembers the index found for the last record type seen at this step, so a loop over
      // records of one type looks the name up once. This relies on records of the same type giving
      // a field the same index, and it means that a run writes to t.
      if (step.recordType == nullptr || *step.recordType != type) {
        step.index = record->fieldIndex(step.name);
        step.recordType = &type;
      }
      // A failed lookup is remembered as well, as a negative index.
      if (step.index < 0) {
        return fail(e.line, "unknown field " + std::string(step.name));
      }
      v = record->field(step.index);
    }
    return true;
  }

  TemplateData& t_;
  const std::vector<const Value*>& globals_;
  Output& out_;
  std::array<Value, kMaxNesting> locals_{};
  std::array<Frame, kMaxNesting> frames_{};
  Status error_;
};

}  // namespace

// Clears the old program first, because jump targets count from index 0 and the emitter only
// appends.
void buildProgram(TemplateData& t) {
  t.program.clear();
  Emitter(t).nodes(t.root);
}

Status runProgram(TemplateData& t, const Bindings& bindings, Sink& sink) {
  std::vector<const Value*> globals(t.globals.size(), nullptr);
  // The first binding of a name wins if there are duplicates. Names without a binding stay null
  // for eval to report, and bindings the template does not use are ignored.
  for (std::size_t i = 0; i < t.globals.size(); ++i) {
    for (const auto& [name, value] : bindings) {
      if (name == t.globals[i]) {
        globals[i] = &value;
        break;
      }
    }
  }
  std::unique_ptr<char[]> buffer(new char[kOutputBufferSize]);
  Output out(sink, buffer.get(), kOutputBufferSize);
  Machine machine(t, globals, out);
  Status status = machine.run();
  // What was produced before a failure is delivered all the same.
  if (!out.flush() && status.ok()) {
    // Reported only if the run itself succeeded, so an earlier error that names a line is not
    // replaced by this more general one.
    return machine.deliveryFailed();
  }
  return status;
}

}  // namespace html
