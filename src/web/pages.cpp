/*
 * Both handlers ignore the request and render a fixed template with the default, empty bindings.
 */
#include "web/pages.h"

#include "web/render_page.h"

namespace web {

void getIndex(http::Request&, http::ResponseWriter& response) {
  renderPage(response, "templates/index.tmpl");
}

void getParamedicView(http::Request&, http::ResponseWriter& response) {
  renderPage(response, "templates/paramedicForm.tmpl");
}

}  // namespace web
