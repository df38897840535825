#pragma once

#include "html/ast.h"

namespace html {

// Parses t.source into t.root and the expression tables. The error names
// t.name and the line.
Status parseTemplate(TemplateData& t);

}  // namespace html
