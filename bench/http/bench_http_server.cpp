// Answers every request with the bytes of one small page, read once at
// start, through the router and the response writer as the service does (the
// type is sniffed), so that the HTTP layer can be measured on its own.
//   bench_http_server <port> <page file>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "http/router.h"
#include "http/server.h"
#include "output.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    printLine("usage: bench_http_server <port> <page file>");
    return 2;
  }
  const long port = std::strtol(argv[1], nullptr, 10);
  if (port <= 0 || port > 65535) {
    printLine("bench_http_server: bad port");
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.is_open() || page.empty()) {
    printLine(std::string("bench_http_server: cannot read ") + argv[2]);
    return 2;
  }

  http::Router router;
  router.handle("/",
                [&page](http::Request&, http::ResponseWriter& response) { response.write(page); });
  http::Server server([&router](http::Request& request, http::ResponseWriter& response) {
    router.serve(request, response);
  });
  Status failed = server.listen(static_cast<std::uint16_t>(port));
  if (failed.ok()) {
    printLine("Serving");
    failed = server.serve();
  }
  if (!failed.ok()) {
    printLine(failed.error().text);
  }
  return 1;
}
