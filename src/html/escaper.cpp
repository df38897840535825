/*
 * Walks the template tree in document order with a Context that says where in the HTML the output
 * stands, and stores in each print node the escaper that fits there. Text moves the Context on
 * through scanText, and branches and loops are analysed separately and then joined into one
 * Context. The tree must be built beforehand, and this must succeed before buildProgram, which
 * turns each node's escaper into a print function.
 */
#include "html/escaper.h"

#include <algorithm>

#include "html/context.h"
#include "html/tokenizer.h"

namespace html {
namespace {

// A loop whose body changes the context is analysed again from the joined
// context, and nested loops can repeat that; this bound on the text scanned
// and nodes visited, a multiple of the template's size, keeps a hostile
// template from taking exponential time.
constexpr std::size_t kAnalysisWorkPerByte = 64;
// Templates of up to 1,024 bytes get this same allowance, since 1,024 times 64 is 65,536.
constexpr std::size_t kMinAnalysisWork = 1u << 16;

class Analysis {
 public:
  explicit Analysis(TemplateData& t)
      : t_(t), budget_(std::max(kMinAnalysisWork, t.source.size() * kAnalysisWorkPerByte)) {}

  Status run() {
    Context c;
    if (Status s = body(t_.root, c); !s.ok()) {
      return s;
    }
    if (insideTag(c)) {
      return errorAt(t_, t_.lastLine, "the template ends inside " + describe(c));
    }
    return {};
  }

 private:
  // Compares before subtracting, because the budget is unsigned and would wrap round to a huge
  // value.
  bool spend(std::size_t work) {
    if (work > budget_) {
      return false;
    }
    budget_ -= work;
    return true;
  }

  Status tooComplex(std::uint32_t line) {
    return errorAt(t_, line, "the template's loops are too involved to work out its escaping");
  }

  // Moves c from the context before the nodes to the one after them. On an error c is left
  // partway, which is harmless because callers give up at once.
  Status body(std::vector<Node>& nodes, Context& c) {
    for (Node& node : nodes) {
      // The extra 1 makes nodes without text cost something too, so nested loops with empty bodies
      // still use up the budget.
      if (!spend(1 + (node.kind == NodeKind::kText ? node.length : 0))) {
        return tooComplex(node.line);
      }
      switch (node.kind) {
        case NodeKind::kText: {
          std::string_view text(t_.source.data() + node.offset, node.length);
          if (std::optional<ScanError> e = scanText(c, text)) {
            auto line =
                node.line +
                static_cast<std::uint32_t>(std::count(
                    text.begin(), text.begin() + static_cast<std::ptrdiff_t>(e->offset), '\n'));
            return errorAt(t_, line, e->message);
          }
          break;
        }
        case NodeKind::kPrint: {
          Result<html::Escaper> chosen = escaperFor(c);
          if (!chosen.ok()) {
            return errorAt(t_, node.line, chosen.error().text);
          }
          // A second pass over a loop body overwrites the first choice with the one made for the
          // joined context.
          node.escaper = chosen.value();
          afterAction(c);
          break;
        }
        case NodeKind::kIf:
          if (Status s = ifNode(node, c); !s.ok()) {
            return s;
          }
          break;
        case NodeKind::kFor:
          if (Status s = forNode(node, c); !s.ok()) {
            return s;
          }
          break;
      }
    }
    return {};
  }

  Status mismatch(std::uint32_t line, std::string_view what, const Context& a, const Context& b) {
    return errorAt(t_, line,
                   std::string(what) + " end in different contexts (" + describe(a) + " and " +
                       describe(b) + "), so their escaping cannot be worked out");
  }

  // Every branch starts from the same context, as only one of them runs. There must be at least
  // one branch, or joined would be empty when it is read below.
  Status ifNode(Node& node, Context& c) {
    const Context start = c;
    std::optional<Context> joined;
    for (Branch& branch : node.branches) {
      Context end = start;
      if (Status s = body(branch.body, end); !s.ok()) {
        return s;
      }
      if (!joined) {
        joined = end;
        continue;
      }
      std::optional<Context> next = join(*joined, end);
      if (!next) {
        return mismatch(node.line, "the branches of this {% if %}", *joined, end);
      }
      joined = std::move(next);
    }
    if (!node.hasElse) {
      // Without {% else %} nothing at all may be printed.
      std::optional<Context> next = join(*joined, start);
      if (!next) {
        return mismatch(node.line, "this {% if %} and the way around it", *joined, start);
      }
      joined = std::move(next);
    }
    c = std::move(*joined);
    return {};
  }

  // Finds one context that holds at the start of every round, however many there are, and fails if
  // two passes over the body do not settle it.
  Status forNode(Node& node, Context& c) {
    const Context start = c;
    Context end = start;
    if (Status s = body(node.branches[0].body, end); !s.ok()) {
      return s;
    }
    std::optional<Context> loop = join(start, end);
    if (!loop) {
      return mismatch(node.line, "the body of this {% for %} and the context it began in", start,
                      end);
    }
    if (!(*loop == start)) {
      // Later rounds begin where earlier ones ended: work the body out
      // again from the context that covers both.
      Context again = *loop;
      if (Status s = body(node.branches[0].body, again); !s.ok()) {
        return s;
      }
      std::optional<Context> settled = join(*loop, again);
      // The second pass must add nothing new to the joined context. Otherwise a third round could
      // begin in a context for which the body's escapers were not chosen.
      if (!settled || !(*settled == *loop)) {
        return mismatch(node.line, "the body of this {% for %} and the context it began in", *loop,
                        again);
      }
    }
    // The joined context also covers start, so it holds for an empty list that skips the body.
    Context after = *loop;
    if (node.hasElse) {
      // The else part runs only for an empty list, so it begins where the loop began and never
      // after a round of the body.
      Context otherwise = start;
      if (Status s = body(node.branches[1].body, otherwise); !s.ok()) {
        return s;
      }
      std::optional<Context> joined = join(after, otherwise);
      if (!joined) {
        return mismatch(node.line, "the body and the {% else %} of this {% for %}", after,
                        otherwise);
      }
      after = std::move(*joined);
    }
    c = std::move(after);
    return {};
  }

  TemplateData& t_;
  std::size_t budget_;
};

}  // namespace

Status escapeTemplate(TemplateData& t) { return Analysis(t).run(); }

}  // namespace html
