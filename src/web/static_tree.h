#pragma once

#include <string>

#include "http/file_server.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"

namespace web {

// A URL prefix ending in "/" served from a root directory: the prefix is
// removed from the request's paths and the rest is looked up below the root.
class StaticTree {
 public:
  StaticTree(std::string prefix, std::string root);

  const std::string& prefix() const { return prefix_; }
  // A handler for the router; it holds its own copy of the tree.
  http::Handler handler() const;
  // Answers 404 unless both the decoded and, when sent, the raw path start
  // with the prefix; otherwise serves a copy of the request with the prefix
  // removed. The request itself is left unchanged.
  void serve(const http::Request& request, http::ResponseWriter& response) const;

 private:
  std::string prefix_;
  http::FileServer files_;
};

}  // namespace web
