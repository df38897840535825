/*
 * Builds one plain-text answer in two ways: as complete response bytes with their own head, or
 * through a ResponseWriter that frames the body itself.
 */
#include "http/plain_answer.h"

#include "http/http_date.h"
#include "http/response_writer.h"

namespace http {

std::string closingPlainAnswer(int status, std::string_view body) {
  std::string out = "HTTP/1.1 ";
  out.append(std::to_string(status));
  out.push_back(' ');
  out.append(reasonPhrase(status));
  out.append("\r\nContent-Type: text/plain; charset=utf-8\r\nDate: ");
  appendHttpDate(out);
  out.append("\r\nContent-Length: ");
  // Counts the body exactly as given, no line end added: "404 page not found" gives 18.
  out.append(std::to_string(body.size()));
  out.append("\r\nConnection: close\r\n\r\n");
  out.append(body);
  return out;
}

void writePlainAnswer(ResponseWriter& response, int status, std::string_view body) {
  // A length set earlier for another body would cut this one short or leave the peer waiting.
  response.removeHeader("Content-Length");
  response.setHeader("Content-Type", "text/plain; charset=utf-8");
  response.setHeader("X-Content-Type-Options", "nosniff");
  response.setStatus(status);
  std::string text(body);
  text += '\n';
  response.write(text);
}

}  // namespace http
