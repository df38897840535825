// What a page costs the template engine at every request: the file read,
// parsed, its escaping worked out and executed into a sink that only counts,
// as the service does for each GET. Against the reference of reading the
// same file and handing its bytes to the sink as they are (what a server
// that sends the file from memory pays). Prints microseconds and heap
// allocations per request for both, and their ratio.
//   bench_template_form [TEMPLATE] [REQUESTS] [ROUNDS]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "board_records.h"
#include "html/template.h"

namespace {

std::atomic<std::size_t> allocations{0};

using Clock = std::chrono::steady_clock;

// The reference: the file read whole at every request, then given to the
// sink in one piece.
bool readAndCopy(const std::string& path, html::Sink& sink) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  std::string bytes;
  char chunk[16 * 1024];
  ssize_t n = 0;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return n == 0 && sink.write(bytes);
}

bool render(const std::string& path, html::Sink& sink) {
  auto parsed = html::Template::parseFile(path);
  if (!parsed.ok()) {
    std::fprintf(stderr, "%s\n", parsed.error().text.c_str());
    return false;
  }
  return parsed->execute({}, sink).ok();
}

class KeepingSink : public html::Sink {
 public:
  bool write(std::string_view data) override {
    bytes.append(data);
    return true;
  }
  std::string bytes;
};

struct Measure {
  double micros = 1e300;  // best round, per request
  double allocs = 0;      // per request
  std::size_t bytes = 0;  // per request
};

template <class Fn>
void measure(Measure& m, int requests, Fn fn) {
  html_test::CountingSink sink;
  const std::size_t before = allocations.load(std::memory_order_relaxed);
  const auto start = Clock::now();
  for (int i = 0; i < requests; ++i) {
    if (!fn(sink)) {
      std::exit(1);
    }
  }
  const double micros =
      std::chrono::duration<double, std::micro>(Clock::now() - start).count() / requests;
  m.micros = std::min(m.micros, micros);
  m.allocs = static_cast<double>(allocations.load(std::memory_order_relaxed) - before) / requests;
  m.bytes = sink.bytes / static_cast<std::size_t>(requests);
}

}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "templates/paramedicForm.tmpl";
  const int requests = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  std::string source;
  {
    KeepingSink kept;
    if (!readAndCopy(path, kept)) {
      return 1;
    }
    source = kept.bytes;
  }
  auto parsedOnce = html::Template::parse(source, path);
  if (!parsedOnce.ok()) {
    return 1;
  }
  Measure page;
  Measure file;
  Measure parse;
  Measure execute;
  for (int round = 0; round < rounds; ++round) {
    measure(page, requests, [&](html::Sink& sink) { return render(path, sink); });
    measure(file, requests, [&](html::Sink& sink) { return readAndCopy(path, sink); });
    measure(parse, requests, [&](html::Sink&) { return html::Template::parse(source, path).ok(); });
    measure(execute, requests,
            [&](html::Sink& sink) { return parsedOnce->execute({}, sink).ok(); });
  }
  std::printf(
      "%s, %zu bytes out: template %.2f us and %.1f allocations a request, file read %.2f us "
      "and %.1f, ratio %.2f\n",
      path.c_str(), page.bytes, page.micros, page.allocs, file.micros, file.allocs,
      page.micros / std::max(file.micros, 1e-9));
  std::printf(
      "  of the template: parse and escaping from memory %.2f us (%.1f allocations), "
      "execution %.2f us (%.1f)\n",
      parse.micros, parse.allocs, execute.micros, execute.allocs);
  return 0;
}
