#pragma once

#include <string>
#include <string_view>

#include "http/plain_answer.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace http {

// Serves the files below a root directory: lexical resolution that never
// leaves the root, canonical redirects, index.html or a listing for
// directories, typed files with Last-Modified, conditional requests and byte
// ranges. Every method gets the same answer; HEAD gets the head alone.
class FileServer {
 public:
  explicit FileServer(std::string root);
  void serve(const Request& request, ResponseWriter& response) const;

 private:
  // The file-system path of a cleaned name that starts with "/".
  std::string underRoot(const std::string& name) const;

  std::string root_;
};

// Answers a plain-text error: the message and a newline, with nosniff.
inline void sendError(ResponseWriter& response, int status, std::string_view message) {
  writePlainAnswer(response, status, message);
}

}  // namespace http
