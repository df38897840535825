#include "web/static_tree.h"

#include <string_view>
#include <utility>

#include "http/plain_answer.h"

namespace web {
namespace {

// Removes prefix from the front of s; false when s did not get shorter.
bool stripPrefix(std::string_view s, std::string_view prefix, std::string& out) {
  if (prefix.empty() || !s.starts_with(prefix)) {
    return false;
  }
  out = std::string(s.substr(prefix.size()));
  return true;
}

}  // namespace

StaticTree::StaticTree(std::string prefix, std::string root)
    : prefix_(std::move(prefix)), files_(std::move(root)) {}

http::Handler StaticTree::handler() const {
  return [tree = *this](http::Request& request, http::ResponseWriter& response) {
    tree.serve(request, response);
  };
}

void StaticTree::serve(const http::Request& request, http::ResponseWriter& response) const {
  http::Request stripped = request;
  // The raw path must lose the prefix as well: a prefix spelled with a
  // percent-escape is not this tree's prefix.
  if (!stripPrefix(request.path, prefix_, stripped.path) ||
      (!request.rawPath.empty() && !stripPrefix(request.rawPath, prefix_, stripped.rawPath))) {
    http::sendError(response, 404, http::kNotFoundText);
    return;
  }
  files_.serve(stripped, response);
}

}  // namespace web
