#pragma once

#include <ctime>

#include "http/request.h"
#include "http/response_writer.h"

namespace http {

// Conditional requests against a representation whose only validator is its
// modification time (RFC 9110 section 13): no entity tags are ever issued. A
// modification time of the epoch itself stands for "unknown".

// The outcome of one condition: absent (or not applicable), true or false.
enum class Condition { kNone, kTrue, kFalse };

// If-Modified-Since, which only GET and HEAD evaluate.
Condition checkIfModifiedSince(const Request& request, std::time_t modified);

// Whether a Range may be honoured: a tag never matches (none is issued), a
// date must equal the modification time exactly.
Condition checkIfRange(const Request& request, std::time_t modified);

enum class Precondition { kProceed, kNotModified, kFailed };

// If-Match, If-Unmodified-Since, If-None-Match and If-Modified-Since in the
// order of RFC 9110 section 13.2.2: 304 for kNotModified, 412 for kFailed.
Precondition checkPreconditions(const Request& request, std::time_t modified);

// Sets Last-Modified, unless the time is unknown.
void setLastModified(ResponseWriter& response, std::time_t modified);

}  // namespace http
