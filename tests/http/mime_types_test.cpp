#include "http/mime_types.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(MimeTypes, BuiltinTableExactThenLowerCaseThenHostDatabase) {
  EXPECT_EQ(http::contentTypeForExtension(".css"), "text/css; charset=utf-8");
  EXPECT_EQ(http::contentTypeForExtension(".CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(http::contentTypeForExtension(".Js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(http::contentTypeForExtension(".svg"), "image/svg+xml");
  EXPECT_EQ(http::contentTypeForExtension(".wasm"), "application/wasm");
  // The built-in table wins over the host's, which types .xml differently.
  EXPECT_EQ(http::contentTypeForExtension(".xml"), "text/xml; charset=utf-8");
  EXPECT_EQ(http::contentTypeForExtension(""), "");
  EXPECT_EQ(http::contentTypeForExtension("."), "");
  EXPECT_EQ(http::contentTypeForExtension(".no-such-extension"), "");
  if (::access("/etc/mime.types", R_OK) != 0) {
    GTEST_SKIP() << "the host has no /etc/mime.types";
  }
  EXPECT_EQ(http::contentTypeForExtension(".mp3"), "audio/mpeg");
  EXPECT_EQ(http::contentTypeForExtension(".MP3"), "audio/mpeg");
  // Text types from the host get the same UTF-8 default as the table's.
  EXPECT_EQ(http::contentTypeForExtension(".txt"), "text/plain; charset=utf-8");
}

}  // namespace
