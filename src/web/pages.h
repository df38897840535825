#pragma once

#include "http/request.h"
#include "http/response_writer.h"

namespace web {

// The landing page: "/" and every path that no other route takes.
void getIndex(http::Request& request, http::ResponseWriter& response);
// The paramedic's form page.
void getParamedicView(http::Request& request, http::ResponseWriter& response);

}  // namespace web
