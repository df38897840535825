#include "web/render_page.h"

#include "output.h"

namespace web {
namespace {

class ResponseSink : public html::Sink {
 public:
  explicit ResponseSink(http::ResponseWriter& response) : response_(response) {}
  bool write(std::string_view data) override { return response_.write(data); }

 private:
  http::ResponseWriter& response_;
};

}  // namespace

void renderPage(http::ResponseWriter& response, const std::string& path,
                const html::Bindings& data) {
  Result<html::Template> parsed = html::Template::parseFile(path);
  if (!parsed.ok()) {
    printLine(parsed.error().text);
    return;
  }
  ResponseSink sink(response);
  if (Status failed = parsed->execute(data, sink); !failed.ok()) {
    printLine(failed.error().text);
    // What was written stays sent, but the page must not read as whole.
    response.cutShort();
  }
}

}  // namespace web
