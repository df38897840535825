#include "http/sniff.h"

#include <array>
#include <cstdint>

namespace http {

namespace {

using Bytes = std::string_view;

unsigned char at(Bytes d, std::size_t i) { return static_cast<unsigned char>(d[i]); }

bool isWhitespace(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

// Tag-terminating bytes end an HTML tag name: a space or '>'.
bool isTagTerminator(unsigned char c) { return c == 0x20 || c == 0x3E; }

// A byte that never appears in plain text.
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// A signature: the bytes of data at the same place, under the mask, equal
// the pattern. A zero mask byte leaves that place free.
struct Signature {
  Bytes pattern;
  Bytes mask;  // empty: every byte must match exactly
  const char* type;
};

bool matches(Bytes data, const Signature& s) {
  if (data.size() < s.pattern.size()) {
    return false;
  }
  for (std::size_t i = 0; i < s.pattern.size(); ++i) {
    unsigned char m = s.mask.empty() ? 0xFF : static_cast<unsigned char>(s.mask[i]);
    if ((at(data, i) & m) != static_cast<unsigned char>(s.pattern[i])) {
      return false;
    }
  }
  return true;
}

std::size_t skipWhitespace(Bytes data) {
  std::size_t i = 0;
  while (i < data.size() && isWhitespace(at(data, i))) {
    ++i;
  }
  return i;
}

// The HTML signatures: after optional white space, a tag name in any letter
// case followed by a tag-terminating byte.
constexpr std::array<Bytes, 17> kHtmlTags = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

bool isHtml(Bytes data) {
  Bytes rest = data.substr(skipWhitespace(data));
  for (Bytes tag : kHtmlTags) {
    if (rest.size() <= tag.size()) {
      continue;
    }
    bool same = true;
    for (std::size_t i = 0; i < tag.size() && same; ++i) {
      unsigned char c = at(rest, i);
      unsigned char t = static_cast<unsigned char>(tag[i]);
      // Letters compare without case; other bytes exactly.
      if (t >= 'A' && t <= 'Z') {
        c &= 0xDF;
      }
      same = c == t;
    }
    if (same && isTagTerminator(at(rest, tag.size()))) {
      return true;
    }
  }
  return false;
}

bool startsWith(Bytes data, Bytes prefix) { return data.substr(0, prefix.size()) == prefix; }

// Images, audio and video with fixed signatures, then fonts and archives, in
// the order the sniffing rules try them.
const Signature kImageSignatures[] = {
    {Bytes("\x00\x00\x01\x00", 4), {}, "image/x-icon"},
    {Bytes("\x00\x00\x02\x00", 4), {}, "image/x-icon"},
    {"BM", {}, "image/bmp"},
    {"GIF87a", {}, "image/gif"},
    {"GIF89a", {}, "image/gif"},
    {Bytes("RIFF\x00\x00\x00\x00WEBPVP", 14),
     Bytes("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF", 14), "image/webp"},
    {"\x89PNG\r\n\x1A\n", {}, "image/png"},
    {"\xFF\xD8\xFF", {}, "image/jpeg"},
};

const Signature kAudioVideoSignatures[] = {
    {Bytes("FORM\x00\x00\x00\x00"
           "AIFF",
           12),
     Bytes("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12), "audio/aiff"},
    {"ID3", {}, "audio/mpeg"},
    {Bytes("OggS\x00", 5), {}, "application/ogg"},
    {Bytes("MThd\x00\x00\x00\x06", 8), {}, "audio/midi"},
    {Bytes("RIFF\x00\x00\x00\x00"
           "AVI ",
           12),
     Bytes("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12), "video/avi"},
    {Bytes("RIFF\x00\x00\x00\x00WAVE", 12),
     Bytes("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12), "audio/wave"},
};

const Signature kFontAndArchiveSignatures[] = {
    // Embedded OpenType: "LP" at offset 34.
    {Bytes("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP",
           36),
     Bytes("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF",
           36),
     "application/vnd.ms-fontobject"},
    {Bytes("\x00\x01\x00\x00", 4), {}, "font/ttf"},
    {"OTTO", {}, "font/otf"},
    {"ttcf", {}, "font/collection"},
    {"wOFF", {}, "font/woff"},
    {"wOF2", {}, "font/woff2"},
    {"\x1F\x8B\x08", {}, "application/x-gzip"},
    {"PK\x03\x04", {}, "application/zip"},
    {Bytes("Rar!\x1A\x07\x00", 7), {}, "application/x-rar-compressed"},
    {Bytes("Rar!\x1A\x07\x01\x00", 8), {}, "application/x-rar-compressed"},
    {Bytes("\x00"
           "asm",
           4),
     {},
     "application/wasm"},
};

std::uint32_t bigEndian32(Bytes d, std::size_t i) {
  return (std::uint32_t{at(d, i)} << 24) | (std::uint32_t{at(d, i + 1)} << 16) |
         (std::uint32_t{at(d, i + 2)} << 8) | std::uint32_t{at(d, i + 3)};
}

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool isMp4(Bytes d) {
  if (d.size() < 12) {
    return false;
  }
  std::uint32_t boxSize = bigEndian32(d, 0);
  if (d.size() < boxSize || boxSize % 4 != 0) {
    return false;
  }
  if (d.substr(4, 4) != "ftyp") {
    return false;
  }
  if (d.substr(8, 3) == "mp4") {
    return true;
  }
  for (std::size_t read = 16; read < boxSize; read += 4) {
    if (d.substr(read, 3) == "mp4") {
      return true;
    }
  }
  return false;
}

// Reads an EBML variable-size integer at i; returns its length in bytes.
std::size_t vintLength(Bytes d, std::size_t i) {
  unsigned mask = 128;
  std::size_t size = 1;
  while (size < 8 && size < d.size() && (at(d, i) & mask) == 0) {
    mask >>= 1;
    ++size;
  }
  return size;
}

// An EBML document whose DocType element (0x42 0x82) says "webm".
bool isWebm(Bytes d) {
  if (d.size() < 4 || d.substr(0, 4) != "\x1A\x45\xDF\xA3") {
    return false;
  }
  for (std::size_t i = 4; i + 1 < d.size() && i < 38; ++i) {
    if (at(d, i) != 0x42 || at(d, i + 1) != 0x82) {
      continue;
    }
    i += 2;
    if (i >= d.size()) {
      return false;
    }
    i += vintLength(d, i);
    if (i + 4 >= d.size()) {
      return false;
    }
    std::size_t s = i;
    while (s < d.size() && at(d, s) == 0) {
      ++s;
    }
    if (d.substr(s, 4) == "webm") {
      return true;
    }
  }
  return false;
}

// MPEG audio frames without an ID3 tag: a valid frame header, then another
// one exactly one frame later.
bool isMp3Header(Bytes d, std::size_t s) {
  if (d.size() < s + 4) {
    return false;
  }
  if (at(d, s) != 0xFF || (at(d, s + 1) & 0xE0) != 0xE0) {
    return false;
  }
  if (((at(d, s + 1) & 0x18) >> 3) == 1) {
    return false;  // reserved version
  }
  if (((at(d, s + 1) & 0x06) >> 1) == 0) {
    return false;  // reserved layer
  }
  if (((at(d, s + 2) & 0xF0) >> 4) == 15) {
    return false;  // bad bit rate
  }
  if (((at(d, s + 2) & 0x0C) >> 2) == 3) {
    return false;  // reserved sample rate
  }
  return true;
}

// The length of the frame whose header is at s, by the layer III formula:
// MPEG-1 (version bits 11) has its own bit rates and 1152 samples a frame;
// MPEG-2 and 2.5 halve and quarter the sample rates and the samples.
std::size_t mp3FrameSize(Bytes d, std::size_t s) {
  static constexpr std::uint32_t kMpeg1Rates[] = {0,      32000,  40000,  48000,  56000,
                                                  64000,  80000,  96000,  112000, 128000,
                                                  160000, 192000, 224000, 256000, 320000};
  static constexpr std::uint32_t kMpeg2Rates[] = {0,     8000,   16000,  24000,  32000,
                                                  40000, 48000,  56000,  64000,  80000,
                                                  96000, 112000, 128000, 144000, 160000};
  static constexpr std::uint32_t kSampleRates[] = {44100, 48000, 32000};
  unsigned version = (at(d, s + 1) & 0x18) >> 3;
  bool mpeg1 = version == 3;
  unsigned rateIndex = (at(d, s + 2) & 0xF0) >> 4;
  std::uint32_t bitRate = mpeg1 ? kMpeg1Rates[rateIndex] : kMpeg2Rates[rateIndex];
  std::uint32_t sampleRate = kSampleRates[(at(d, s + 2) & 0x0C) >> 2] >> (mpeg1          ? 0
                                                                          : version == 2 ? 1
                                                                                         : 2);
  unsigned pad = (at(d, s + 2) & 0x02) >> 1;
  std::uint32_t scale = mpeg1 ? 144 : 72;
  return bitRate * scale / sampleRate + pad;
}

bool isMp3WithoutId3(Bytes d) {
  if (!isMp3Header(d, 0)) {
    return false;
  }
  std::size_t skip = mp3FrameSize(d, 0);
  if (skip < 4 || skip > d.size()) {
    return false;
  }
  return isMp3Header(d, skip);
}

const char* matchTable(Bytes d, const Signature* table, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (matches(d, table[i])) {
      return table[i].type;
    }
  }
  return nullptr;
}

template <std::size_t N>
const char* matchTable(Bytes d, const Signature (&table)[N]) {
  return matchTable(d, table, N);
}

}  // namespace

std::string sniffContentType(std::string_view data) {
  Bytes d = data.substr(0, kSniffLength);
  if (isHtml(d)) {
    return "text/html; charset=utf-8";
  }
  if (startsWith(d.substr(skipWhitespace(d)), "<?xml")) {
    return "text/xml; charset=utf-8";
  }
  if (startsWith(d, "%PDF-")) {
    return "application/pdf";
  }
  if (startsWith(d, "%!PS-Adobe-")) {
    return "application/postscript";
  }
  if (startsWith(d, "\xFE\xFF")) {
    return "text/plain; charset=utf-16be";
  }
  if (startsWith(d, "\xFF\xFE")) {
    return "text/plain; charset=utf-16le";
  }
  if (startsWith(d, "\xEF\xBB\xBF")) {
    return "text/plain; charset=utf-8";
  }
  if (const char* type = matchTable(d, kImageSignatures)) {
    return type;
  }
  if (const char* type = matchTable(d, kAudioVideoSignatures)) {
    return type;
  }
  if (isMp4(d)) {
    return "video/mp4";
  }
  if (isWebm(d)) {
    return "video/webm";
  }
  if (isMp3WithoutId3(d)) {
    return "audio/mpeg";
  }
  if (const char* type = matchTable(d, kFontAndArchiveSignatures)) {
    return type;
  }
  for (char c : d) {
    if (isBinaryByte(static_cast<unsigned char>(c))) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace http
