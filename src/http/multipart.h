#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/form.h"
#include "http/request.h"
#include "result.h"

namespace http {

constexpr std::size_t kMaxMultipartParts = 1000;     // bounds per-part bookkeeping
constexpr std::size_t kMaxMultipartHeaders = 10000;  // bounds header parsing work
// Bounds memory held for text fields.
constexpr std::size_t kMaxMultipartTextBytes = (32u << 20) + (10u << 20);
// Counted per text field, beside its name and value, against the limit above.
constexpr std::size_t kMultipartFieldOverhead = 200;
// Bounds the header block (lines, their CRLFs and the blank line) of one part.
constexpr std::size_t kMaxPartHeaderBytes = 10u << 10;

// Reads a multipart/form-data body with the given boundary from body into
// form: the first value of each text field whose name the form asks for;
// other text fields are read and counted against the limits, file parts
// read through, and both dropped. The values kept may take maxValueBytes in
// all. Any fault, a limit passed included, is an error and the form is left
// without values. The body is read up to the close delimiter; the epilogue
// is left unread.
Status readMultipart(BodyReader& body, std::string_view boundary, Form& form,
                     std::size_t maxValueBytes = SIZE_MAX);

// Whether an error of readMultipart is one of the limits above passed, as
// against a malformed body or one that broke off.
bool multipartLimitPassed(const Error& error);
// Whether it is the values kept passing maxValueBytes.
bool multipartValuesTooLarge(const Error& error);

// The boundary parameter of a Content-Type value such as
// "multipart/form-data; boundary=xyz", unquoted; an error when the
// parameters are malformed or hold no boundary. readMultipart checks it.
Result<std::string> boundaryParameter(std::string_view contentType);

}  // namespace http
