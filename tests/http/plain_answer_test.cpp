#include "http/plain_answer.h"

#include <gtest/gtest.h>

#include <string>

#include "http/response_writer.h"

namespace {

// The shared bodies say their status as the status line does, but for 404.
TEST(PlainAnswer, SharedBodiesNameTheirStatusAsTheStatusLineDoes) {
  struct Case {
    int status;
    std::string_view text;
  };
  for (const Case& c : {Case{400, http::kBadRequestText}, Case{500, http::kServerErrorText}}) {
    EXPECT_EQ(c.text, std::to_string(c.status) + " " + std::string(http::reasonPhrase(c.status)));
  }
  EXPECT_EQ(http::kNotFoundText, "404 page not found");
  EXPECT_EQ(http::reasonPhrase(404), "Not Found");
}

}  // namespace
