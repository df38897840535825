#pragma once

#include <string>

#include "html/template.h"
#include "http/response_writer.h"

namespace web {

// Reads and parses the template file at path (at every call: an edited
// template shows on the next request) and executes it with data straight
// into the response. A read or parse failure prints one line and writes
// nothing; a failure part-way prints one line and ends the response there.
// Sets no status and no Content-Type: the response writer sniffs it.
void renderPage(http::ResponseWriter& response, const std::string& path,
                const html::Bindings& data = {});

}  // namespace web
