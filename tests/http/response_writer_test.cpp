/*
 * Checks how a response turns into bytes, either over a connection to a TestServer or with a
 * writer on an in-memory transport, where sends can be inspected or refused. Writes collect in a
 * buffer, and the head stays open until the body outgrows it or the response ends; that moment
 * settles the type and the framing: a length, chunks or a closed connection. Chunks are then held
 * back until a batch fills. A response that fails or falls short also costs the connection its
 * reuse.
 */
#include "http/response_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <new>
#include <stdexcept>
#include <string>

#include "support/test_support.h"

namespace {

using testing_support::exchange;
using testing_support::TestServer;

using testing_support::normalized;

// Returns the raw answer with the changing Date value replaced by "*", so that whole responses can
// be compared as text.
std::string get(std::uint16_t port, const std::string& target, const std::string& method = "GET",
                const std::string& version = "HTTP/1.1") {
  return normalized(testing_support::exchange(
      port, method + " " + target + " " + version + "\r\nHost: h\r\n\r\n"));
}

// Writes "/SIZE/PIECE": SIZE bytes of 'a' in writes of PIECE bytes.
void writeSized(http::Request& request, http::ResponseWriter& response) {
  // stoul stops at the slash, so "/2048/700" gives 2048 here; the next line starts after the
  // second slash and gives 700.
  std::size_t size = std::stoul(request.path.substr(1));
  // PIECE must not be zero, or the loop below would never end. The last write is cut to what is
  // left: 2049 bytes in pieces of 700 end with one of 649.
  std::size_t piece = std::stoul(request.path.substr(request.path.find('/', 1) + 1));
  std::string data(piece, 'a');
  for (std::size_t done = 0; done < size; done += piece)
    response.write(std::string_view(data).substr(0, size - done));
}

TEST(ResponseWriter, SendsWhatFitsTheBufferWithALengthAndTheRestInChunks) {
  TestServer server(writeSized);
  const std::string text =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: *\r\n";
  // Pieces of 1 and 700 fill the buffer step by step, while 5000 is larger than either body and so
  // gives a single write.
  for (std::size_t piece : {std::size_t{1}, std::size_t{700}, std::size_t{5000}}) {
    std::string fits(2048, 'a');
    EXPECT_EQ(get(server.port(), "/2048/" + std::to_string(piece)),
              text + "Content-Length: 2048\r\n\r\n" + fits)
        << "pieces of " << piece;
    std::string over(2049, 'a');
    // Bytes go out in chunks as the buffer fills, whatever the write sizes.
    std::string raw = get(server.port(), "/2049/" + std::to_string(piece));
    // 30 is the length of "Transfer-Encoding: chunked" (26) with two line ends (4). The chunk
    // sizes after it may differ with the piece, so the body is compared once decoded.
    ASSERT_EQ(raw.substr(0, text.size() + 30), text + "Transfer-Encoding: chunked\r\n\r\n");
    EXPECT_EQ(testing_support::parseResponse(raw).body, over);
    EXPECT_EQ(raw.substr(raw.size() - 5), "0\r\n\r\n");
  }
  // The exact chunking of one write past the buffer: buffer and write as one chunk.
  EXPECT_EQ(get(server.port(), "/2049/1"), text + "Transfer-Encoding: chunked\r\n\r\n801\r\n" +
                                               std::string(2049, 'a') + "\r\n0\r\n\r\n");
  // Chunk sizes are hexadecimal, and bb8 is 3000. Each write is larger than the 2048-byte buffer
  // and leaves as a chunk of its own.
  EXPECT_EQ(get(server.port(), "/6000/3000"), text + "Transfer-Encoding: chunked\r\n\r\nbb8\r\n" +
                                                  std::string(3000, 'a') + "\r\nbb8\r\n" +
                                                  std::string(3000, 'a') + "\r\n0\r\n\r\n");
  // HTTP/1.0 has no chunks: the end of the connection ends the body.
  EXPECT_EQ(get(server.port(), "/2049/1", "GET", "HTTP/1.0"),
            text + "Connection: close\r\n\r\n" + std::string(2049, 'a'));
  // One byte less still fits the buffer, so the length is known in time and HTTP/1.0 gets it too,
  // along with the close.
  EXPECT_EQ(get(server.port(), "/2048/1", "GET", "HTTP/1.0"),
            text + "Content-Length: 2048\r\nConnection: close\r\n\r\n" + std::string(2048, 'a'));
}

TEST(ResponseWriter, AnswersHeadWithTheHeadAlone) {
  TestServer server([](http::Request& request, http::ResponseWriter& response) {
    // These 12 bytes stay in the buffer until the end, so the HEAD answer can give the same
    // Content-Length as GET.
    if (request.path == "/small") response.write("<p>hello</p>");
    // 5000 bytes outgrow the buffer before the total is known, so this HEAD answer names neither a
    // length nor chunks.
    if (request.path == "/large") response.write(std::string(5000, 'x'));
  });
  // Pipelined: a HEAD answer without a body leaves the connection usable.
  std::string raw =
      exchange(server.port(),
               "HEAD /small HTTP/1.1\r\nHost: h\r\n\r\nHEAD /large HTTP/1.1\r\nHost: h\r\n\r\n"
               "HEAD /empty HTTP/1.1\r\nHost: h\r\n\r\nGET /small HTTP/1.1\r\nHost: h\r\n\r\n");
  // The /empty answer has no length either, whereas an empty GET answer says 0. The last answer is
  // the only one with a body; it would not line up if an earlier one had left stray bytes.
  EXPECT_EQ(normalized(raw),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nDate: "
            "*\r\nContent-Length: 12\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: *\r\n\r\n"
            "HTTP/1.1 200 OK\r\nDate: *\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nDate: "
            "*\r\nContent-Length: 12\r\n\r\n"
            "<p>hello</p>");
}

TEST(ResponseWriter, SendsAnEmptyResponseWithZeroLengthAndNoType) {
  TestServer server([](http::Request&, http::ResponseWriter&) {});
  // With no bytes there is nothing to sniff, so no type is sent. The zero length is still needed:
  // without it the client could not tell where the answer ends on an open connection.
  EXPECT_EQ(get(server.port(), "/"), "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(get(server.port(), "/", "POST"),
            "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\n\r\n");
}

TEST(ResponseWriter, SniffsTheTypeOnlyWhenTheHandlerSetNone) {
  TestServer server([](http::Request& request, http::ResponseWriter& response) {
    if (request.path == "/typed") response.setHeader("Content-Type", "text/plain");
    // The length 3 is given because the data starts with a NUL byte, where a plain literal would
    // be taken to end.
    std::string body = request.path == "/binary" ? std::string("\x00\x01\x02", 3)
                                                 : "<!DOCTYPE html><title>x</title>";
    // Small writes: the type comes from the first bytes, not the first write.
    for (char c : body) response.write(std::string_view(&c, 1));
    // The HTML start is already in the buffer when these bytes force the head out. The type stays
    // text/html, since sniffing goes by how the body begins.
    if (request.path == "/long") response.write(std::string(3000, '\x01'));
  });
  struct Case {
    const char* path;
    const char* type;
  };
  for (Case c :
       {Case{"/html", "text/html; charset=utf-8"}, Case{"/typed", "text/plain"},
        Case{"/binary", "application/octet-stream"}, Case{"/long", "text/html; charset=utf-8"}})
    EXPECT_EQ(testing_support::parseResponse(get(server.port(), c.path)).header("Content-Type"),
              c.type)
        << c.path;
}

TEST(ResponseWriter, WritesReasonPhrasesAndNoBodyWhereStatusForbidsOne) {
  TestServer server([](http::Request& request, http::ResponseWriter& response) {
    // The path carries the status. A number that is no valid status, such as 42, is answered as
    // 500, while the unnamed 599 is sent with an empty reason after the space.
    response.setStatus(std::stoi(request.path.substr(1)));
    response.setHeader("Content-Type", "text/plain");
    response.write("x");
  });
  // Ends the answers that may have a body. 204 and 304 stop after Date instead: neither the length
  // nor the "x" is sent.
  const std::string tail = "\r\nContent-Type: text/plain\r\nDate: *\r\nContent-Length: 1\r\n\r\nx";
  struct Case {
    int status;
    std::string expected;
  };
  const Case cases[] = {
      {201, "HTTP/1.1 201 Created" + tail},
      {302, "HTTP/1.1 302 Found" + tail},
      {404, "HTTP/1.1 404 Not Found" + tail},
      {418, "HTTP/1.1 418 I'm a teapot" + tail},
      {500, "HTTP/1.1 500 Internal Server Error" + tail},
      {503, "HTTP/1.1 503 Service Unavailable" + tail},
      {599, "HTTP/1.1 599 " + tail},
      {204, "HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\nDate: *\r\n\r\n"},
      {304, "HTTP/1.1 304 Not Modified\r\nContent-Type: text/plain\r\nDate: *\r\n\r\n"},
      {42, "HTTP/1.1 500 Internal Server Error" + tail},
  };
  for (const Case& c : cases)
    EXPECT_EQ(get(server.port(), "/" + std::to_string(c.status)), c.expected) << c.status;
  // No body means nothing left over to confuse the next answer on the connection.
  std::string raw = exchange(
      server.port(), "GET /204 HTTP/1.1\r\nHost: h\r\n\r\nGET /201 HTTP/1.1\r\nHost: h\r\n\r\n");
  // Indexes 7 and 0 are the 204 and 201 rows, so a row added ahead of them changes what this line
  // compares.
  EXPECT_EQ(normalized(raw), cases[7].expected + cases[0].expected);
}

TEST(ResponseWriter, HonoursALengthTheHandlerDeclared) {
  TestServer server([](http::Request& request, http::ResponseWriter& response) {
    // 3000 bytes outgrow the buffer, but with the length declared up front the body goes out plain
    // and not in chunks.
    response.setHeader("Content-Length", "3000");
    response.setHeader("Content-Type", "text/plain");
    response.write(std::string(request.path == "/short" ? 100 : 3000, 'z'));
    if (request.path == "/over") {
      // The declared 3000 bytes are used up, so this write is refused. Extra bytes on the wire
      // would be read as the start of the next answer.
      EXPECT_FALSE(response.write("more"));
    }
  });
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: *\r\nContent-Length: 3000\r\n\r\n";
  EXPECT_EQ(get(server.port(), "/full"), head + std::string(3000, 'z'));
  EXPECT_EQ(get(server.port(), "/over"), head + std::string(3000, 'z'));
  // A body that ends short can only be ended by closing the connection.
  testing_support::RawClient client(server.port());
  ASSERT_TRUE(
      client.send("GET /short HTTP/1.1\r\nHost: h\r\n\r\nGET /full HTTP/1.1\r\nHost: h\r\n\r\n"));
  // The pipelined GET /full stays unanswered, because the client would take its answer for the
  // missing 2900 bytes.
  EXPECT_EQ(normalized(client.readAll(3000)), head + std::string(100, 'z'));
}

TEST(ResponseWriter, KeepsHandlerHeadersOnOneLineAndFramingToItself) {
  TestServer server([](http::Request&, http::ResponseWriter& response) {
    // CR and LF each become a space, hence the two spaces in the expected value. Left as they are,
    // they would start a second header.
    response.setHeader("X-Note", "a\r\nSet-Cookie: evil=1");
    response.addHeader("X-Twice", "1");
    response.addHeader("X-Twice", "2");
    // Framing is the writer's own choice: this header is left out and Content-Length: 2 is sent.
    // "Bad Name" is dropped because a header name cannot contain a space.
    response.setHeader("Transfer-Encoding", "chunked");
    response.setHeader("Bad Name", "dropped");
    // Taken as a request to close: the line appears last, after Content-Length, and not where the
    // handler set it.
    response.setHeader("Connection", "close");
    response.setHeader("Content-Type", "text/plain");
    response.write("ok");
  });
  EXPECT_EQ(get(server.port(), "/"),
            "HTTP/1.1 200 OK\r\nX-Note: a  Set-Cookie: evil=1\r\nX-Twice: 1\r\nX-Twice: "
            "2\r\nContent-Type: text/plain\r\n"
            "Date: *\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
}

TEST(ResponseWriter, SendsFilesWithTheirLengthOrInChunks) {
  testing_support::TempDir dir;
  std::string small = dir.path() + "/small.txt";
  std::string large = dir.path() + "/large.bin";
  // The temporary stream closes at the end of its statement, so the file is fully written before
  // the server opens it.
  std::ofstream(small) << "plain words";
  std::ofstream(large) << std::string(5000, 'L');
  TestServer server([&](http::Request& request, http::ResponseWriter& response) {
    bool isLarge = request.path != "/small";
    int fd = ::open((isLarge ? large : small).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // This case skips 10 of the 5000 bytes and declares the other 4990, which keeps the file out
    // of chunks. The undeclared large file is chunked.
    if (request.path == "/declared") response.setHeader("Content-Length", "4990");
    response.sendFile(fd, request.path == "/declared" ? 10 : 0,
                      isLarge ? (request.path == "/declared" ? 4990 : 5000) : 11);
    ::close(fd);
  });
  EXPECT_EQ(get(server.port(), "/small"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: "
            "*\r\nContent-Length: 11\r\n\r\n"
            "plain words");
  EXPECT_EQ(get(server.port(), "/declared"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: "
            "*\r\nContent-Length: 4990\r\n\r\n" +
                std::string(4990, 'L'));
  // 1388 is 5000 in hexadecimal: the whole file makes one chunk.
  EXPECT_EQ(get(server.port(), "/chunked"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: "
            "*\r\nTransfer-Encoding: chunked\r\n\r\n"
            "1388\r\n" +
                std::string(5000, 'L') + "\r\n0\r\n\r\n");
  // HEAD keeps the declared length although no byte of the file follows.
  EXPECT_EQ(get(server.port(), "/declared", "HEAD"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: "
            "*\r\nContent-Length: 4990\r\n\r\n");
}

using testing_support::StringTransport;

TEST(ResponseWriter, StopsWritingOnceThePeerIsGone) {
  StringTransport transport;
  http::Request request = http::Request::make("GET", "/");
  http::ResponseWriter response(transport, request, true);
  // 2048 bytes just fill the buffer, so nothing has been sent when the peer goes away on the next
  // line.
  EXPECT_TRUE(response.write(std::string(2048, 'a')));
  transport.open = false;
  // The head and the first chunk are held back for one send; the peer's
  // end shows when they go, once the held bytes pass the batch.
  EXPECT_TRUE(response.write("b"));
  EXPECT_EQ(transport.out, "");
  // Added to the bytes already held, this passes the batch, so the send happens inside this call
  // and its failure is returned here.
  EXPECT_FALSE(response.write(std::string(http::ResponseWriter::kSendBatch, 'b')));
  EXPECT_TRUE(response.failed());
  EXPECT_FALSE(response.keepAlive());
  // After a failure neither write nor finish may send again, so the size must stay as it is now.
  std::size_t sent = transport.out.size();
  EXPECT_FALSE(response.write("c"));
  EXPECT_FALSE(response.finish());
  EXPECT_EQ(transport.out.size(), sent);
}

// Counts sends: on the server's socket each call is one sendmsg.
class CountingTransport : public StringTransport {
 public:
  // Counts first and then lets the base class do its part, so a test can check both the number of
  // sends and the bytes.
  bool writeParts(const std::string_view* parts, std::size_t count, bool more) override {
    ++sends;
    return StringTransport::writeParts(parts, count, more);
  }
  int sends = 0;
};

TEST(ResponseWriter, AFewChunksLeaveInOneSendAndALongBodyStillStreams) {
  http::Request request = http::Request::make("GET", "/");
  {
    CountingTransport transport;
    http::ResponseWriter response(transport, request, true);
    // The third write brings the total to 3000, past the buffer, and so starts the chunks, but all
    // four together stay below one batch.
    for (int i = 0; i < 4; ++i) {
      EXPECT_TRUE(response.write(std::string(1000, 'a')));
    }
    EXPECT_EQ(transport.sends, 0) << "the head and the first chunk wait for the rest";
    EXPECT_TRUE(response.finish());
    EXPECT_EQ(transport.sends, 1);
    EXPECT_EQ(testing_support::parseResponse(transport.out).body, std::string(4000, 'a'));
  }
  {
    CountingTransport transport;
    http::ResponseWriter response(transport, request, true);
    // Eight batches tell streaming from hoarding: a writer that kept everything until finish would
    // have sent nothing by the check below.
    const std::size_t total = 8 * http::ResponseWriter::kSendBatch;
    for (std::size_t done = 0; done < total; done += 1000) {
      // The last write is cut to the remainder, so exactly total bytes are written even where 1000
      // does not divide it.
      EXPECT_TRUE(response.write(std::string(std::min<std::size_t>(1000, total - done), 'b')));
    }
    // All but one batch and one buffer left while the handler still wrote.
    EXPECT_GE(transport.out.size(),
              total - http::ResponseWriter::kSendBatch - http::ResponseWriter::kBufferSize);
    EXPECT_TRUE(response.finish());
    EXPECT_EQ(testing_support::parseResponse(transport.out).body, std::string(total, 'b'));
  }
  {
    // A handler that fails part-way: what had left the buffer still goes
    // out, so the client sees a response without its last chunk.
    CountingTransport transport;
    http::ResponseWriter response(transport, request, true);
    // 3000 bytes leave the buffer as a chunk but do not fill a batch, so they are still held when
    // the handler gives up.
    EXPECT_TRUE(response.write(std::string(3000, 'c')));
    // Sends the held head and chunk at once, without a call to finish, and leaves out the closing
    // "0" chunk.
    response.abandon();
    EXPECT_EQ(normalized(transport.out),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: *\r\n"
              "Transfer-Encoding: chunked\r\n\r\nbb8\r\n" +
                  std::string(3000, 'c') + "\r\n");
    // The client is still waiting for chunks of this body, so another answer on the connection
    // would be misread.
    EXPECT_FALSE(response.keepAlive());
  }
}

// Fails the way memory running out fails while the body is drained.
class ThrowingHook : public http::HeadHook {
 public:
  // Runs before the head goes out, so a throw from here leaves the transport without a single
  // byte.
  Verdict beforeHead() override {
    ++calls;
    throw std::bad_alloc();
  }
  int calls = 0;
};

TEST(ResponseWriter, AFailureWhileFinishingEndsTheResponseOnce) {
  StringTransport transport;
  ThrowingHook hook;
  http::Request request = http::Request::make("POST", "/");
  {
    http::ResponseWriter response(transport, request, true);
    response.setHeadHook(&hook);
    response.write("answer");
    // The short answer fits the buffer, so the head is not due until finish, and the hook throws
    // there and not in write.
    EXPECT_THROW(response.finish(), std::bad_alloc);
    EXPECT_FALSE(response.keepAlive());
    // The exception ended the response for good: a late write is refused although nothing was ever
    // sent.
    EXPECT_FALSE(response.write("more"));
  }  // the destructor does not finish again (which would throw during unwinding)
  EXPECT_EQ(hook.calls, 1);
  EXPECT_EQ(transport.out, "");
  // Unwinding through a writer whose head never went out ends the same way.
  EXPECT_THROW(
      {
        http::ResponseWriter response(transport, request, true);
        response.setHeadHook(&hook);
        throw std::runtime_error("handler");
      },
      std::runtime_error);
  // The destructor ran the hook during unwinding and kept its bad_alloc inside. Had that escaped,
  // std::terminate would have ended the program; instead the runtime_error arrives.
  EXPECT_EQ(hook.calls, 2);
}

// The handler refused the request already: its own page is sent when the
// body then turns out malformed too, with the connection closed after it.
class BadFramingHook : public http::HeadHook {
 public:
  // The verdict is the same for each response; the writer weighs it against the status the handler
  // chose.
  Verdict beforeHead() override { return Verdict::kBadRequest; }
};

TEST(ResponseWriter, MalformedFramingReplacesOnlyAnAnswerThatWasNotARefusal) {
  BadFramingHook hook;
  http::Request request = http::Request::make("POST", "/");
  // 200 and 302 are replaced by a 400 answer, while 403 and 415 go out as the handler made them.
  for (int status : {200, 302, 403, 415}) {
    StringTransport transport;
    http::ResponseWriter response(transport, request, true);
    response.setHeadHook(&hook);
    response.setStatus(status);
    response.write("page");
    response.finish();
    // Holds for all four statuses: with malformed framing there is no telling where the next
    // request would begin.
    EXPECT_FALSE(response.keepAlive());
    std::string expectedStart =
        status < 400 ? "HTTP/1.1 400 Bad Request" : "HTTP/1.1 " + std::to_string(status);
    EXPECT_EQ(transport.out.substr(0, expectedStart.size()), expectedStart) << status;
    // Checks the body as well, so that a replaced answer cannot still carry the handler's page.
    EXPECT_EQ(transport.out.ends_with("page"), status >= 400) << status;
  }
}

}  // namespace

namespace {

// Writes "/N" bytes of 'c' (declaring "?length=M" first when asked), then
// cuts the response short, as a page whose making failed part-way.
void writeThenCut(http::Request& request, http::ResponseWriter& response) {
  // Whatever follows the "=" becomes the declared length, so "/100?length=500" promises 500 bytes
  // and writes 100.
  if (!request.query.empty()) {
    response.setHeader("Content-Length", request.query.substr(request.query.find('=') + 1));
  }
  response.setHeader("Content-Type", "text/html; charset=utf-8");
  // "/0" writes an empty string here. It must not become a chunk, since a chunk of size zero would
  // end the body properly.
  response.write(std::string(std::stoul(request.path.substr(1)), 'c'));
  response.cutShort();
  // None of the expected answers holds this text: a write after the cut adds nothing.
  response.write("never sent");
}

}  // namespace

// A normal finish would give 100 buffered bytes a Content-Length of 100, and the page would look
// whole. After the cut they go out as a chunk of 64 (hexadecimal for 100) with no last chunk, so
// an HTTP/1.1 client can see that the body is unfinished.
TEST(ResponseWriter, APageCutShortCannotBeTakenForAWholeOne) {
  TestServer server(writeThenCut);
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nDate: *\r\n";
  struct Case {
    const char* name;
    std::string target;
    std::string version;
    std::string expected;  // all that comes before the server closes
  };
  // 3000 bytes outgrow the buffer, so the head was settled before the cut. That is why its row has
  // no "Connection: close" line, though the server closes all the same.
  const std::string many(3000, 'c');
  const Case cases[] = {
      {"what fits the buffer goes out as a chunk, and no last chunk follows", "/100", "HTTP/1.1",
       head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n64\r\n" +
           std::string(100, 'c') + "\r\n"},
      {"nothing written: a chunked head and no chunk at all", "/0", "HTTP/1.1",
       head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"},
      {"a response already in chunks ends without its last one", "/3000", "HTTP/1.1",
       head + "Transfer-Encoding: chunked\r\n\r\nbb8\r\n" + many + "\r\n"},
      {"a declared length is left short", "/100?length=500", "HTTP/1.1",
       head + "Content-Length: 500\r\nConnection: close\r\n\r\n" + std::string(100, 'c')},
      {"HTTP/1.0 has only the close", "/100", "HTTP/1.0",
       head + "Connection: close\r\n\r\n" + std::string(100, 'c')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A second request behind the first: the server closes after the cut
    // one, so it is never answered.
    testing_support::RawClient client(server.port());
    ASSERT_TRUE(client.send("GET " + c.target + " " + c.version + "\r\nHost: h\r\n\r\nGET " +
                            c.target + " " + c.version + "\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(normalized(client.readAll()), c.expected);
  }
}
