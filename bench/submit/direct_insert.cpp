// The reference for the submission benchmark: the same prepared INSERT issued
// straight to the database by N threads, each on its own connection, for a
// fixed time. Prints inserts per second.
#include <mysql.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

static const char* kInsert =
    "INSERT INTO Alert "
    "(\n\t\tMedicalOrTrauma,\n\t\tAge,\n\t\tSex,\n\t\tNhsNumber,\n\t\tHeartRate,\n\t\t"
    "RespiratoryRate,\n\t\tOxygenSaturation,\n\t\tGcs,\n\t\tBloodPressure,\n\t\tEta,"
    "\n\t\tInterventions,\n\t\t"
    "BackgroundInfo) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s THREADS SECONDS PASSWORD\n", argv[0]);
    return 2;
  }
  int threads = std::atoi(argv[1]);
  double seconds = std::atof(argv[2]);
  std::string password = argv[3];
  mysql_library_init(0, nullptr, nullptr);
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  const char* values[12] = {"Trauma", "42",     "Female",     "943 476 5919",
                            "110",    "22",     "94",         "14",
                            "100/60", "12 min", "Collar, O2", "Fall & head strike"};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      mysql_thread_init();
      MYSQL* db = mysql_init(nullptr);
      if (!mysql_real_connect(db, "127.0.0.1", "root", password.c_str(), "quillmarsh", 3306,
                              nullptr, 0)) {
        std::fprintf(stderr, "%s\n", mysql_error(db));
        std::exit(1);
      }
      while (!stop) {
        // Prepared, executed and closed per alert, as the service does.
        MYSQL_STMT* st = mysql_stmt_init(db);
        if (mysql_stmt_prepare(st, kInsert, std::strlen(kInsert)) != 0) std::exit(1);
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
        if (mysql_stmt_execute(st) != 0 || mysql_stmt_affected_rows(st) != 1) std::exit(1);
        mysql_stmt_close(st);
        ++done;
      }
      mysql_close(db);
      mysql_thread_end();
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : pool) t.join();
  std::printf("%.0f\n", done.load() / seconds);
  return 0;
}
