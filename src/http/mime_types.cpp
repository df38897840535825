#include "http/mime_types.h"

#include <array>
#include <fstream>
#include <string>
#include <unordered_map>
#include <utility>

#include "text/ascii.h"

namespace http {
namespace {

struct Entry {
  std::string_view extension;
  std::string_view type;
};

// The types the service must give the same way on every host.
constexpr std::array<Entry, 16> kBuiltinTypes{{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
}};

// The host's MIME database, as Debian's media-types package installs it.
constexpr const char* kHostMimeDatabase = "/etc/mime.types";
// Lines longer than this are not part of a sane mime.types and are skipped.
constexpr std::size_t kMaxMimeLine = 4096;

std::string_view builtinType(std::string_view extension) {
  for (const Entry& e : kBuiltinTypes) {
    if (e.extension == extension) {
      return e.type;
    }
  }
  return {};
}

struct HostDatabase {
  std::unordered_map<std::string, std::string> exact;
  std::unordered_map<std::string, std::string> lower;
};

// Text types are served as UTF-8 unless the database names a charset, the
// same default the built-in table uses.
std::string withCharset(std::string type) {
  if (type.starts_with("text/") && type.find("charset=") == std::string::npos) {
    type += "; charset=utf-8";
  }
  return type;
}

HostDatabase loadHostDatabase() {
  HostDatabase db;
  std::ifstream in(kHostMimeDatabase);
  std::string line;
  while (in && std::getline(in, line)) {
    if (line.size() > kMaxMimeLine) {
      continue;
    }
    std::size_t pos = line.find_first_not_of(" \t\r");
    if (pos == std::string::npos || line[pos] == '#') {
      continue;
    }
    std::size_t end = line.find_first_of(" \t\r", pos);
    if (end == std::string::npos) {
      continue;  // a type without extensions
    }
    std::string type = withCharset(line.substr(pos, end - pos));
    pos = end;
    while ((pos = line.find_first_not_of(" \t\r", pos)) != std::string::npos) {
      if (line[pos] == '#') {
        break;
      }
      end = line.find_first_of(" \t\r", pos);
      if (end == std::string::npos) {
        end = line.size();
      }
      std::string extension = "." + line.substr(pos, end - pos);
      db.lower.emplace(text::lowerAscii(extension), type);
      db.exact.emplace(std::move(extension), type);
      pos = end;
    }
  }
  return db;
}

const HostDatabase& hostDatabase() {
  // Read once: the file belongs to the host and does not change under a
  // running service. Static initialisation is thread-safe.
  static const HostDatabase db = loadHostDatabase();
  return db;
}

}  // namespace

std::string contentTypeForExtension(std::string_view extension) {
  if (extension.empty()) {
    return {};
  }
  if (std::string_view t = builtinType(extension); !t.empty()) {
    return std::string(t);
  }
  std::string lower = text::lowerAscii(extension);
  if (std::string_view t = builtinType(lower); !t.empty()) {
    return std::string(t);
  }
  const HostDatabase& db = hostDatabase();
  if (auto it = db.exact.find(std::string(extension)); it != db.exact.end()) {
    return it->second;
  }
  if (auto it = db.lower.find(lower); it != db.lower.end()) {
    return it->second;
  }
  return {};
}

}  // namespace http
