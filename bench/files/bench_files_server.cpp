// Serves the two static trees as start-up registers them, and nothing else:
// "/styles/" from <dir>/styles and "/images/" from <dir>/images, on a port,
// so that the file service can be measured without a database.
//   bench_files_server <port> <dir>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/router.h"
#include "http/server.h"
#include "output.h"
#include "web/static_tree.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    printLine("usage: bench_files_server <port> <dir>");
    return 2;
  }
  const long port = std::strtol(argv[1], nullptr, 10);
  if (port <= 0 || port > 65535) {
    printLine("bench_files_server: bad port");
    return 2;
  }
  const std::string dir = argv[2];
  const web::StaticTree styles("/styles/", dir + "/styles");
  const web::StaticTree images("/images/", dir + "/images");
  http::Router router;
  router.handle(styles.prefix(), styles.handler());
  router.handle(images.prefix(), images.handler());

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
