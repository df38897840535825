#pragma once

#include "html/ast.h"

namespace html {

// Turns the escaped tree into t.program, a flat list of steps with jumps.
void buildProgram(TemplateData& t);

// Runs t.program with the bindings, streaming into sink.
Status runProgram(TemplateData& t, const Bindings& bindings, Sink& sink);

}  // namespace html
