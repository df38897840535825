/*
 * Checks http::sniffContentType, which maps the leading bytes of some data to a MIME type. One
 * test runs a table of byte strings through it, with near misses beside the matches, so a
 * signature that became too loose fails as surely as one that got lost. The other puts a NUL byte
 * and a tag on either side of http::kSniffLength to pin where reading stops. The tests share no
 * state and may run in any order.
 */
#include "http/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using std::string_literals::operator""s;

// The data is a std::string rather than a C string because many inputs hold NUL bytes that must
// reach the sniffer.
struct Case {
  std::string name;
  std::string data;
  std::string type;
};

// The length follows from the rates: 144 * 128000 / 44100 = 417.96, cut to 417. Two of these
// joined put the second header at offset 417, where the length computed from the first header says
// it should be.
std::string mp3Frame() {
  // MPEG-1 layer III, 128 kbit/s, 44.1 kHz, no padding: 417 bytes a frame.
  std::string frame = "\xFF\xFB\x90\x00"s;
  // Resizing keeps the four header bytes and appends 413 bytes of filler.
  frame.resize(417, '\x55');
  return frame;
}

TEST(Sniff, FollowsTheMimeSniffingTables) {
  const std::string html = "text/html; charset=utf-8";
  const std::string text = "text/plain; charset=utf-8";
  const std::string binary = "application/octet-stream";
  // Literals with a NUL need the s suffix, or the conversion to std::string ends at the first NUL.
  // Some are split in two because a hex escape takes every hex digit after it: \x18 joined to ftyp
  // would swallow the f.
  const Case cases[] = {
      {"empty", "", text},
      {"doctype", "<!DOCTYPE HTML><html></html>", html},
      {"doctype lower case", "<!doctype html>\n<p>x", html},
      {"leading white space", " \t\r\n\f<HTML>", html},
      {"html then space", "<html lang=en>", html},
      {"mixed case tag", "<ScRiPt>alert(1)</script>", html},
      {"comment", "<!-- note -->", html},
      {"each short tag", "<b>", html},
      {"br", "<BR>", html},
      {"p", "<p >", html},
      {"a", "<a href=x>", html},
      {"h1", "<h1>Title", html},
      {"tag without terminator", "<html", text},
      {"tag followed by other byte", "<htmlx>", text},
      {"unknown tag", "<section>", text},
      {"white space other than html's", "\xA0<html>", text},
      {"xml", "  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"xml is case-sensitive", "<?XML version=\"1.0\"?>", text},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"pdf after space", " %PDF-1.7", text},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhello", text},
      {"ico", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"cur", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"bmp", "BM\x10\x00\x00\x00"s, "image/bmp"},
      {"gif87a", "GIF87a..", "image/gif"},
      {"gif89a", "GIF89a..", "image/gif"},
      {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"png", "\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"aiff",
       "FORM\x00\x00\x00\x10"
       "AIFF"s,
       "audio/aiff"},
      {"mp3 with id3", "ID3\x03\x00"s, "audio/mpeg"},
      {"mp3 without id3", mp3Frame() + mp3Frame(), "audio/mpeg"},
      {"one mp3 frame header and no second", mp3Frame() + "\x01\x02\x03\x04"s, binary},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"avi",
       "RIFF\x00\x10\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"wave", "RIFF\x00\x10\x00\x00WAVEfmt "s, "audio/wave"},
      {"mp4 major brand",
       "\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00isommp42"s,
       "video/mp4"},
      {"mp4 compatible brand",
       "\x00\x00\x00\x18"
       "ftypisom\x00\x00\x00\x00mp41isom"s,
       "video/mp4"},
      {"ftyp without mp4 brand",
       "\x00\x00\x00\x14"
       "ftypqt  \x00\x00\x00\x00qt  "s,
       binary},
      {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87"s, "video/webm"},
      {"matroska is not webm", "\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska"s, binary},
      {"eot", std::string(34, '\x01') + "LP" + "\x00\x00"s, "application/vnd.ms-fontobject"},
      {"ttf", "\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
      {"otf", "OTTO\x00\x10"s, "font/otf"},
      {"ttc", "ttcf\x00\x01"s, "font/collection"},
      {"woff", "wOFF\x00\x01"s, "font/woff"},
      {"woff2", "wOF2\x00\x01"s, "font/woff2"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"rar5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"wasm",
       "\x00"
       "asm\x01\x00\x00\x00"s,
       "application/wasm"},
      {"plain text", "Heart rate 92, GCS 15\n", text},
      {"text with escape and form feed", "a\x1B[0m\f\t\r\n", text},
      {"utf-8 text", "caf\xC3\xA9", text},
      {"nul byte", "abc\x00"s, binary},
      {"control byte", "abc\x01", binary},
      {"byte 0x1C", "abc\x1C", binary},
  };
  for (const Case& c : cases) EXPECT_EQ(http::sniffContentType(c.data), c.type) << c.name;
}

TEST(Sniff, LooksAtTheFirst512BytesOnly) {
  std::string text(http::kSniffLength, 'a');
  // The NUL is at index kSniffLength, the first byte past the window, so it does not make the text
  // binary.
  EXPECT_EQ(http::sniffContentType(text + '\0'), "text/plain; charset=utf-8");
  // Overwriting the last letter keeps the length and puts the NUL at index kSniffLength - 1, the
  // last byte that counts.
  text.back() = '\0';
  EXPECT_EQ(http::sniffContentType(text), "application/octet-stream");
  // White space before a tag counts against the window too.
  EXPECT_EQ(http::sniffContentType(std::string(http::kSniffLength - 6, ' ') + "<html>"),
            "text/html; charset=utf-8");
  // One more space pushes the closing bracket of the six-byte tag out of the window. What remains
  // is a tag without its terminator, which is plain text as in the table above.
  EXPECT_EQ(http::sniffContentType(std::string(http::kSniffLength - 5, ' ') + "<html>"),
            "text/plain; charset=utf-8");
}

}  // namespace
