#pragma once

#include <cstddef>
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

// Reads a multipart/form-data body with the given boundary from body. Text
// fields are collected; file parts are read through and dropped. Any fault,
// a limit passed included, is an error and no values are kept. The body is
// read up to the close delimiter; the epilogue is left unread.
Result<Form> readMultipart(BodyReader& body, std::string_view boundary);

// Whether an error of readMultipart is one of the limits above passed, as
// against a malformed body or one that broke off.
bool multipartLimitPassed(const Error& error);

// The boundary parameter of a Content-Type value such as
// "multipart/form-data; boundary=xyz", unquoted; an error when the
// parameters are malformed or hold no boundary. readMultipart checks it.
Result<std::string> boundaryParameter(std::string_view contentType);

}  // namespace http
