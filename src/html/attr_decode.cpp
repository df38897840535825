#include "html/attr_decode.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "html/chars.h"
#include "text/hex.h"

namespace html {
namespace {

using namespace chars;

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    cp = 0xFFFD;
  }
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The named character references that browsers also decode without ";":
// the signs and letters U+00A0 to U+00FF in order, then a few more.
constexpr std::array<std::string_view, 96> kLatin1Names = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",
    "copy",   "ordf",   "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn",
    "sup2",   "sup3",   "acute",  "micro",  "para",   "middot", "cedil",  "sup1",   "ordm",
    "raquo",  "frac14", "frac12", "frac34", "iquest", "Agrave", "Aacute", "Acirc",  "Atilde",
    "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",  "Euml",   "Igrave",
    "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde",
    "Ouml",   "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",
    "szlig",  "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil",
    "egrave", "eacute", "ecirc",  "euml",   "igrave", "iacute", "icirc",  "iuml",   "eth",
    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide", "oslash", "ugrave",
    "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml",
};

struct Named {
  std::string_view name;
  std::uint32_t cp;
};

constexpr std::array<Named, 10> kOtherLegacyNames = {{
    {"amp", '&'},
    {"AMP", '&'},
    {"lt", '<'},
    {"LT", '<'},
    {"gt", '>'},
    {"GT", '>'},
    {"quot", '"'},
    {"QUOT", '"'},
    {"COPY", 0xA9},
    {"REG", 0xAE},
}};

// The references, written with ";", that stand for the characters steering
// JavaScript, CSS and URLs: every one whose character is ASCII.
constexpr std::array<Named, 37> kAsciiNames = {{
    {"Tab", '\t'},     {"NewLine", '\n'},     {"excl", '!'},
    {"num", '#'},      {"dollar", '$'},       {"percnt", '%'},
    {"apos", '\''},    {"lpar", '('},         {"rpar", ')'},
    {"ast", '*'},      {"midast", '*'},       {"plus", '+'},
    {"comma", ','},    {"period", '.'},       {"sol", '/'},
    {"colon", ':'},    {"semi", ';'},         {"equals", '='},
    {"quest", '?'},    {"commat", '@'},       {"lsqb", '['},
    {"lbrack", '['},   {"bsol", '\\'},        {"rsqb", ']'},
    {"rbrack", ']'},   {"Hat", '^'},          {"lowbar", '_'},
    {"UnderBar", '_'}, {"grave", '`'},        {"DiacriticalGrave", '`'},
    {"lcub", '{'},     {"lbrace", '{'},       {"verbar", '|'},
    {"vert", '|'},     {"VerticalLine", '|'}, {"rcub", '}'},
    {"rbrace", '}'},
}};

// The character a name stands for when the browser decodes it: legacy
// names with or without ";", the others only with it. 0 for a name this
// table does not hold.
std::uint32_t namedReference(std::string_view name, bool semicolon, bool& legacy) {
  legacy = true;
  for (std::size_t k = 0; k < kLatin1Names.size(); ++k) {
    if (kLatin1Names[k] == name) {
      return static_cast<std::uint32_t>(0xA0 + k);
    }
  }
  for (const Named& n : kOtherLegacyNames) {
    if (n.name == name) {
      return n.cp;
    }
  }
  legacy = false;
  if (semicolon) {
    for (const Named& n : kAsciiNames) {
      if (n.name == name) {
        return n.cp;
      }
    }
  }
  return 0;
}

}  // namespace

Decoded decodeAttribute(std::string_view s) {
  Decoded d;
  std::string& out = d.text;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {
      ++j;
      bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
      if (hex) {
        ++j;
      }
      std::uint32_t cp = 0;
      std::size_t digits = 0;
      while (j < s.size()) {
        const char x = s[j];
        int v = hex ? text::hexValue(x) : isDigit(x) ? x - '0' : -1;
        if (v < 0) {
          break;
        }
        cp =
            std::min<std::uint32_t>(cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v), 0x110000);
        ++digits;
        ++j;
      }
      if (digits == 0) {
        out.push_back(s[i++]);
        continue;
      }
      if (j < s.size() && s[j] == ';') {
        ++j;
      }
      appendUtf8(out, cp);
      i = j;
      continue;
    }
    // Every name is letters and digits, so the longest one the browser could
    // match lies within this run; a shorter one would be followed by a
    // letter or digit, and in an attribute value that is not decoded.
    std::size_t end = j;
    while (end < s.size() && (isAlpha(s[end]) || isDigit(s[end]))) {
      ++end;
    }
    const std::string_view name = s.substr(j, end - j);
    const bool semicolon = end < s.size() && s[end] == ';';
    bool legacy = false;
    const std::uint32_t cp = name.empty() ? 0 : namedReference(name, semicolon, legacy);
    // Without ";" a legacy name followed by "=" stays as written.
    if (cp != 0 && (semicolon || (legacy && !(end < s.size() && s[end] == '=')))) {
      appendUtf8(out, cp);
      i = end + (semicolon ? 1 : 0);
      continue;
    }
    if (semicolon && cp == 0 && !name.empty() && d.unknownAt == std::string_view::npos) {
      d.unknownAt = i;
      d.unknownName = name;
    }
    out.push_back(s[i++]);
  }
  return d;
}

}  // namespace html
