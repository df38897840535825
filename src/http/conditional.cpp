#include "http/conditional.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http_date.h"
#include "http/tokens.h"

namespace http {
namespace {

// Every field line of a list header joined, as a recipient may combine them.
std::optional<std::string> listHeader(const Request& request, std::string_view name) {
  std::vector<std::string_view> values = request.headerValues(name);
  if (values.empty()) {
    return std::nullopt;
  }
  std::string joined;
  for (std::string_view v : values) {
    if (!joined.empty()) {
      joined += ',';
    }
    joined += v;
  }
  return joined;
}

// Splits the first entity tag off s: the tag (empty when s does not start
// with a valid one) and the rest.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  s = trimSpace(s);
  std::size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') {
    return {};
  }
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      return {s.substr(0, i + 1), s.substr(i + 1)};
    }
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) {
      return {};
    }
  }
  return {};
}

// Outcome of walking a tag list where the service has issued no tag: "*"
// matches any current representation, a listed tag never matches.
enum class TagList { kAny, kNoMatch };

TagList walkTagList(std::string_view list) {
  std::string_view element;
  for (ListElements elements(list); elements.next(element);) {
    if (element == "*") {
      return TagList::kAny;
    }
    // What is not one entity tag ends the list: the rest is not read.
    auto [tag, rest] = scanETag(element);
    if (tag.empty() || !rest.empty()) {
      break;
    }
  }
  return TagList::kNoMatch;
}

Condition checkIfMatch(const Request& request) {
  std::optional<std::string> value = listHeader(request, "If-Match");
  if (!value) {
    return Condition::kNone;
  }
  return walkTagList(*value) == TagList::kAny ? Condition::kTrue : Condition::kFalse;
}

Condition checkIfNoneMatch(const Request& request) {
  std::optional<std::string> value = listHeader(request, "If-None-Match");
  if (!value) {
    return Condition::kNone;
  }
  return walkTagList(*value) == TagList::kAny ? Condition::kFalse : Condition::kTrue;
}

// A modification time of the epoch itself stands for "unknown".
bool knownTime(std::time_t modified) { return modified != 0; }

// The date a date condition compares with; nullopt when the condition is to
// be ignored: absent, empty, no date, or the time unknown.
std::optional<std::time_t> conditionDate(const Request& request, std::string_view name,
                                         std::time_t modified) {
  auto value = request.header(name);
  if (!value || value->empty() || !knownTime(modified)) {
    return std::nullopt;
  }
  return parseHttpDate(*value);
}

Condition checkIfUnmodifiedSince(const Request& request, std::time_t modified) {
  std::optional<std::time_t> t = conditionDate(request, "If-Unmodified-Since", modified);
  if (!t) {
    return Condition::kNone;
  }
  return modified <= *t ? Condition::kTrue : Condition::kFalse;
}

}  // namespace

Condition checkIfModifiedSince(const Request& request, std::time_t modified) {
  if (request.method != "GET" && request.method != "HEAD") {
    return Condition::kNone;
  }
  std::optional<std::time_t> t = conditionDate(request, "If-Modified-Since", modified);
  if (!t) {
    return Condition::kNone;
  }
  return modified <= *t ? Condition::kFalse : Condition::kTrue;
}

Condition checkIfRange(const Request& request, std::time_t modified) {
  auto value = request.header("If-Range");
  if (!value || value->empty()) {
    return Condition::kNone;
  }
  if (!scanETag(*value).first.empty()) {
    return Condition::kFalse;
  }
  if (!knownTime(modified)) {
    return Condition::kFalse;
  }
  std::optional<std::time_t> t = parseHttpDate(trimSpace(*value));
  return t && *t == modified ? Condition::kTrue : Condition::kFalse;
}

void setLastModified(ResponseWriter& response, std::time_t modified) {
  if (!knownTime(modified)) {
    return;
  }
  if (std::string date = httpDate(modified); !date.empty()) {
    response.setHeader("Last-Modified", date);
  }
}

Precondition checkPreconditions(const Request& request, std::time_t modified) {
  Condition c = checkIfMatch(request);
  if (c == Condition::kNone) {
    c = checkIfUnmodifiedSince(request, modified);
  }
  if (c == Condition::kFalse) {
    return Precondition::kFailed;
  }
  switch (checkIfNoneMatch(request)) {
    case Condition::kFalse:
      if (request.method == "GET" || request.method == "HEAD") {
        return Precondition::kNotModified;
      }
      return Precondition::kFailed;
    case Condition::kNone:
      if (checkIfModifiedSince(request, modified) == Condition::kFalse) {
        return Precondition::kNotModified;
      }
      break;
    case Condition::kTrue:
      break;
  }
  return Precondition::kProceed;
}

}  // namespace http
