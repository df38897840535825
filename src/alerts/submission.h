#pragma once

#include <string>
#include <string_view>

#include "alerts/alert.h"
#include "http/form.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "sql/pool.h"

namespace alerts {

// Builds an Alert from the values of a form (Id left 0).
Alert alertFromForm(const http::Form& form);

// Where the browser goes after a stored alert: the paramedic page on the
// host the browser used (an absolute-form target's authority, else Host),
// when that is a well-formed host[:port]; otherwise the fixed loopback address.
std::string paramedicPageUrl(const http::Request& request);

// Stores the posted alert and sends the browser back to the form. A
// submission that was not stored is answered with a page saying so and why,
// never a redirect: 403 for a form posted from another site's page, 400 for
// a body that is malformed or broke off or a malformed delivery field
// (delivery-key, queued-at, replaces-key), 409 for a delivery key already
// stored with other values, 413 over a limit, 415 for a body that is no
// form, 422 for a value the database refused, 503 when the database could
// not be reached, 500 for its other failures. A delivery key already stored
// with the same values is answered as stored, and nothing is stored again.
void postParamedicForm(sql::Pool& database, http::Request& request, http::ResponseWriter& response);

}  // namespace alerts
