// The floor of the submission benchmark: what the service asks of the
// database for one keyed alert, issued straight from N threads through a
// pool under the service's rule (at most two idle connections, the one given
// back last reused first, no cap on open ones), for a fixed time. Per alert:
// take a connection (a new one logs in and reads max_allowed_packet, as the
// service's do), START TRANSACTION, prepare, execute and close the Alert
// insert, the receipt as one text statement, COMMIT, give the connection
// back (closed when two are idle already). The AlertReceipt table must
// exist. Prints alerts per second, then the connections opened.
#include <mysql.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

static const char* kInsert =
    "INSERT INTO Alert "
    "(\n\t\tMedicalOrTrauma,\n\t\tAge,\n\t\tSex,\n\t\tNhsNumber,\n\t\tHeartRate,\n\t\t"
    "RespiratoryRate,\n\t\tOxygenSaturation,\n\t\tGcs,\n\t\tBloodPressure,\n\t\tEta,"
    "\n\t\tInterventions,\n\t\t"
    "BackgroundInfo) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";

namespace {

std::string password;
std::mutex poolMutex;
std::vector<MYSQL*> idle;  // back is the one given back last
std::atomic<long> opened{0};

[[noreturn]] void die(MYSQL* db) {
  std::fprintf(stderr, "%s\n", mysql_error(db));
  std::exit(1);
}

void run(MYSQL* db, const char* text) {
  if (mysql_query(db, text) != 0) die(db);
  if (MYSQL_RES* result = mysql_store_result(db)) mysql_free_result(result);
}

MYSQL* acquire() {
  {
    std::lock_guard<std::mutex> lock(poolMutex);
    if (!idle.empty()) {
      MYSQL* db = idle.back();
      idle.pop_back();
      return db;
    }
  }
  MYSQL* db = mysql_init(nullptr);
  mysql_optionsv(db, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(db, "127.0.0.1", "root", password.c_str(), "quillmarsh", 3306, nullptr,
                          0)) {
    die(db);
  }
  run(db, "SELECT @@max_allowed_packet");
  ++opened;
  return db;
}

void release(MYSQL* db) {
  {
    std::lock_guard<std::mutex> lock(poolMutex);
    if (idle.size() < 2) {
      idle.push_back(db);
      return;
    }
  }
  mysql_close(db);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s THREADS SECONDS PASSWORD\n", argv[0]);
    return 2;
  }
  int threads = std::atoi(argv[1]);
  double seconds = std::atof(argv[2]);
  password = argv[3];
  mysql_library_init(0, nullptr, nullptr);
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  const char* values[12] = {"Trauma", "42",     "Female",     "943 476 5919",
                            "110",    "22",     "94",         "14",
                            "100/60", "12 min", "Collar, O2", "Fall & head strike"};
  // The digest of the values above, as the service computes it; the
  // database's work does not depend on which 64 hex digits it stores.
  const char* digest = "5d0f3b1c9a4e27f8b6d1c0e3a5f7920b4c6d8e1f3a5b7c9d0e2f4a6b8c1d3e5f";
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      mysql_thread_init();
      char receipt[512];
      for (long sent = 1; !stop; ++sent) {
        MYSQL* db = acquire();
        run(db, "START TRANSACTION");
        MYSQL_STMT* st = mysql_stmt_init(db);
        if (mysql_stmt_prepare(st, kInsert, std::strlen(kInsert)) != 0) die(db);
        MYSQL_BIND bind[12];
        unsigned long lengths[12];
        std::memset(bind, 0, sizeof bind);
        for (int i = 0; i < 12; ++i) {
          lengths[i] = std::strlen(values[i]);
          bind[i].buffer_type = MYSQL_TYPE_STRING;
          bind[i].buffer = const_cast<char*>(values[i]);
          bind[i].buffer_length = lengths[i];
          bind[i].length = &lengths[i];
        }
        mysql_stmt_bind_param(st, bind);
        if (mysql_stmt_execute(st) != 0 || mysql_stmt_affected_rows(st) != 1) die(db);
        unsigned long long id = mysql_stmt_insert_id(st);
        mysql_stmt_close(st);
        std::snprintf(receipt, sizeof receipt,
                      "INSERT INTO AlertReceipt (AlertId, DeliveryKey, Digest, QueuedAt, "
                      "StoredAt, ReplacesKey) VALUES (%llu, _ascii'floor-%04d-%012ld', "
                      "_ascii'%s', 1766361723456, UTC_TIMESTAMP(3), NULL)",
                      id, t, sent, digest);
        run(db, receipt);
        run(db, "COMMIT");
        release(db);
        ++done;
      }
      mysql_thread_end();
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : workers) t.join();
  for (MYSQL* db : idle) mysql_close(db);
  std::printf("%.0f %ld\n", done.load() / seconds, opened.load());
  return 0;
}
