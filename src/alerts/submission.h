#pragma once

#include <string>
#include <string_view>

#include "alerts/alert.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "sql/pool.h"

namespace alerts {

// The insert that stores one alert, exactly as sent to be prepared.
extern const std::string_view kInsertStatement;

// Builds an Alert from the form in the request body (Id left 0).
Alert alertFromForm(http::Request& request);

// Where the browser goes after a stored alert: the paramedic page on the
// host the browser used, when its Host header is a well-formed host[:port];
// otherwise the fixed loopback address.
std::string paramedicPageUrl(const http::Request& request);

// Stores the posted alert and sends the browser back to the form. A
// submission that was not stored is answered with a page saying so (503
// when the database could not be reached, 500 otherwise), never a redirect.
void postParamedicForm(sql::Pool& database, http::Request& request, http::ResponseWriter& response);

}  // namespace alerts
