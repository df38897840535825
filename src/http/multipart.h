#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/form.h"
#include "http/limits.h"
#include "http/request.h"
#include "result.h"

namespace http {

// Reads a multipart/form-data body with the given boundary from body into
// form: the first value of each text field whose name the form asks for;
// other text fields are read and counted against the limits, file parts
// read through, and both dropped. The values kept may take maxValueBytes in
// all. Any fault, a limit passed included, is an error and the form is left
// without values; the error's kind is ErrorKind::kLimitPassed for one of the
// limits passed, kValuesTooLarge for the values kept passing maxValueBytes,
// and kGeneral for a malformed body or one that broke off. The body is read
// up to the close delimiter; the epilogue is left unread.
Status readMultipart(BodyReader& body, std::string_view boundary, Form& form,
                     std::size_t maxValueBytes = SIZE_MAX, const Limits& limits = kDefaultLimits);

// The boundary parameter of a Content-Type value such as
// "multipart/form-data; boundary=xyz", unquoted; an error when the
// parameters are malformed or hold no boundary. readMultipart checks it.
Result<std::string> boundaryParameter(std::string_view contentType);

}  // namespace http
