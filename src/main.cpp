// quillmarsh: ambulance crews send pre-arrival alerts; the emergency
// department sees every alert received, newest first.

#include <malloc.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "alerts/board.h"
#include "alerts/receipt.h"
#include "alerts/submission.h"
#include "http/router.h"
#include "http/server.h"
#include "output.h"
#include "sql/pool.h"
#include "web/pages.h"
#include "web/static_tree.h"

namespace {

// The MySQL client's settings. All are fixed but the password, which the
// deployment supplies; the service carries none of its own.
struct DatabaseSettings {
  std::string user = "root";
  std::string password;
  std::string network = "tcp";
  std::string host = "127.0.0.1";
  std::uint16_t port = 3306;
  std::string databaseName = "quillmarsh";
};

constexpr std::uint16_t kServicePort = 3333;

// The password from the file named by QUILLMARSH_DB_PASSWORD_FILE (one
// trailing newline ignored), else from QUILLMARSH_DB_PASSWORD.
Result<std::string> databasePassword() {
  if (const char* file = std::getenv("QUILLMARSH_DB_PASSWORD_FILE"); file && *file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      return Error{
          std::string(
              "cannot read the database password file named by QUILLMARSH_DB_PASSWORD_FILE: ") +
          file};
    }
    std::string password((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!password.empty() && password.back() == '\n') {
      password.pop_back();
    }
    if (!password.empty() && password.back() == '\r') {
      password.pop_back();
    }
    return password;
  }
  if (const char* password = std::getenv("QUILLMARSH_DB_PASSWORD")) {
    return std::string(password);
  }
  return Error{
      "no database password: set QUILLMARSH_DB_PASSWORD_FILE to a file that holds it, or "
      "QUILLMARSH_DB_PASSWORD"};
}

sql::Settings clientSettings(const DatabaseSettings& s) {
  return sql::Settings{s.user, s.password, s.host, s.port, s.databaseName, s.network};
}

}  // namespace

// Failed starts end with a non-zero status so that a supervisor restarts the
// service rather than taking the stop for a clean one.
int main() {
  // Every connection holds a descriptor and costs little else: take all the
  // descriptors the system allows this process.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  // Buffers of 128 KiB and more (long heads, large bodies) are mapped on
  // their own and unmapped when freed, so what a connection held goes back
  // to the system when it ends. glibc would otherwise raise this threshold
  // after the first such free and carve them from the heap, where a small
  // allocation made next to them (the reactors keep theirs for reuse)
  // pins the memory for good.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);

  Result<std::string> password = databasePassword();
  if (!password.ok()) {
    printLine(password.error().text);
    return 1;
  }
  DatabaseSettings settings;
  settings.password = std::move(password.value());

  sql::initLibrary();
  sql::DbResult<std::unique_ptr<sql::Pool>> opened = sql::Pool::open(clientSettings(settings));
  if (!opened.ok()) {
    printLine(opened.error().text);
    return 1;
  }
  sql::Pool& database = *opened.value();

  // Without a database that answers, no alert could be stored: the process
  // ends before it listens, and the supervisor's restarts retry until the
  // database is back. Crews whose form cannot reach the service keep their
  // alerts in its outbox meanwhile.
  if (auto failed = database.ping(); !failed.ok()) {
    printLine(failed.error().text);
    database.close();
    return 1;
  }
  printLine("Connected to database");

  // A table that cannot be created is printed and start-up goes on, unlike
  // a failed ping: the database answers, and an account that may not create
  // tables still stores and reads alerts in tables an operator made. Where
  // the tables are missing, each submission is answered "NOT stored" and the
  // board says it cannot read the alerts, which is what crews and the
  // department must see; restarting would change nothing.
  alerts::setupDatabaseTable(database);
  alerts::setupReceiptTable(database);

  http::Router router;
  router.handle("/", web::getIndex);
  router.handle("/paramedic", web::getParamedicView);
  router.handle("/paramedicForm",
                [&database](http::Request& request, http::ResponseWriter& response) {
                  alerts::postParamedicForm(database, request, response);
                });
  router.handle("/er", [&database](http::Request& request, http::ResponseWriter& response) {
    alerts::getERView(database, request, response);
  });
  const web::StaticTree styles("/styles/", "styles");
  const web::StaticTree images("/images/", "images");
  router.handle(styles.prefix(), styles.handler());
  router.handle(images.prefix(), images.handler());

  // "Serving" comes before the listener opens, and a listener that cannot
  // open (the port taken) or later fails ends the process without a line of
  // its own: the two start-up lines are the whole output operators and the
  // tests rely on, and the exit status tells the failure.
  printLine("Serving");

  http::Server server([&router](http::Request& request, http::ResponseWriter& response) {
    router.serve(request, response);
  });
  server.setThreadExitHook(sql::threadEnd);
  Status ended = server.listen(kServicePort);
  if (ended.ok()) {
    ended = server.serve();  // returns only once the listener has failed
  }
  database.close();
  // The service has no orderly stop, so serving only ends by failing: the
  // non-zero status is what tells a supervisor to restart it.
  return ended.ok() ? 0 : 1;
}
