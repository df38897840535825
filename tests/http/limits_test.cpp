/*
 * Starts a server with small limits and sends it one request per case, at a limit or past it, to
 * see that the limits it was given are the ones applied. The handler reports the outcome of
 * http::readFormChecked as the word read or refused, so a form that is too large still gets status
 * 200, while a head that is too large gets 431.
 */
#include "http/limits.h"

#include <gtest/gtest.h>

#include <string>

#include "http/form.h"
#include "support/test_support.h"

namespace {

// What a server is given is what its requests are read under: the head by
// the server itself, the body by the form readers the handler calls.
TEST(Limits, AServerKeepsToTheLimitsItIsGivenAndHandsThemToItsRequests) {
  http::Limits limits;
  limits.maxRequestHead = 512;
  limits.maxUrlencodedBody = 8;
  limits.maxMultipartParts = 2;
  testing_support::TestServer server(
      [](http::Request& request, http::ResponseWriter& response) {
        http::FormReading reading = http::readFormChecked(request);
        response.setHeader("Content-Type", "text/plain");
        response.write(reading.fault == http::FormFault::kNone ? "read" : "refused");
      },
      0, limits);
  const std::string multipartHead =
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=B\r\n";
  // Builds a whole multipart body of n fields; its size also supplies the Content-Length, so both
  // must come from the same n.
  auto parts = [](int n) {
    std::string body;
    for (int i = 0; i < n; ++i)
      body += "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n";
    return body + "--B--\r\n";
  };
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  };
  // a=123456 is exactly the 8 bytes allowed and a=1234567 is 9. The last head passes 512 with its
  // X line alone.
  const Case cases[] = {
      {"urlencoded at the limit",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 8\r\n\r\na=123456",
       200, "read"},
      {"urlencoded one byte over",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 9\r\n\r\na=1234567",
       200, "refused"},
      {"multipart at the limit",
       multipartHead + "Content-Length: " + std::to_string(parts(2).size()) + "\r\n\r\n" + parts(2),
       200, "read"},
      {"multipart one part over",
       multipartHead + "Content-Length: " + std::to_string(parts(3).size()) + "\r\n\r\n" + parts(3),
       200, "refused"},
      {"a head over the limit",
       "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(512, 'x') + "\r\n\r\n", 431, ""},
  };
  for (const Case& c : cases) {
    auto r = testing_support::parseResponse(testing_support::exchange(server.port(), c.request));
    EXPECT_EQ(r.status, c.status) << c.name;
    // An empty body in a case means that only the status is compared.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
  }
}

}  // namespace
