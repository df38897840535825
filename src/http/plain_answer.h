#pragma once

#include <string>
#include <string_view>

namespace http {

class ResponseWriter;

// The bodies of the plain answers given from more than one place: the status
// and its reason phrase (reasonPhrase), but for 404, whose words are the
// service's own.
inline constexpr std::string_view kBadRequestText = "400 Bad Request";
inline constexpr std::string_view kNotFoundText = "404 page not found";
inline constexpr std::string_view kServerErrorText = "500 Internal Server Error";

// The plain-text answers the server gives of its own (errors, mostly), in
// the two forms it needs them.

// A whole response of status with body as text, that ends the connection:
// for answers written straight to the socket, outside any handler.
std::string closingPlainAnswer(int status, std::string_view body);

// The same answer through a handler's writer, as long as its head has not
// gone out: body and a line end, never sniffed.
void writePlainAnswer(ResponseWriter& response, int status, std::string_view body);

}  // namespace http
