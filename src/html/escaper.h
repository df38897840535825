#pragma once

#include "html/ast.h"

namespace html {

// Follows the HTML around every action of t.root and records the escaping
// each one needs. Fails, naming file and line, where no escaping is safe:
// actions inside tag names, comments or regular expressions, branches
// that end in different contexts, loops that do not end where they began,
// or a template that ends inside a tag.
Status escapeTemplate(TemplateData& t);

}  // namespace html
