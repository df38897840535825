/*
 * Cuts template source into text, action and tag items, then cuts the body of an action or tag
 * into tokens. Lexer walks the source once: pos_ marks the first character not yet handed out,
 * line_ the line it stands on, and the two move together. ExprLexer takes one item's body and the
 * line that item starts on, and counts on from there. Both keep a failure in error_, so after
 * Lexer::next() returns false only error() tells a failure from the end of the source.
 * decodeStringLiteral works on a string token whose quotes are still in place.
 */
#include "html/lexer.h"

#include <algorithm>

#include "text/ascii.h"
#include "text/hex.h"

namespace html {
namespace {

using text::isDigit;

bool isNameStart(char c) { return text::isAlpha(c) || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || isDigit(c); }

// Every text of a template is counted at each request. Blocks of a fixed
// length are counted in wide registers even where the compiler is told to
// optimise without widening loops of unknown length.
std::uint32_t countLines(std::string_view s) {
  constexpr std::size_t kBlock = 64;
  std::uint32_t lines = 0;
  std::size_t i = 0;
  for (; s.size() - i >= kBlock; i += kBlock) {
    // A block adds at most 64, so the byte cannot overflow before it goes into lines.
    std::uint8_t inBlock = 0;
    for (std::size_t k = 0; k < kBlock; ++k) {
      inBlock += s[i + k] == '\n' ? 1 : 0;
    }
    lines += inBlock;
  }
  for (; i < s.size(); ++i) {
    lines += s[i] == '\n' ? 1 : 0;
  }
  return lines;
}

}  // namespace

bool Lexer::fail(std::uint32_t line, std::string message) {
  error_ = LexError{line, std::move(message)};
  return false;
}

void Lexer::advanceTo(std::size_t to) {
  // The newlines are counted from the old pos_, so this must come before pos_ changes; to must not
  // lie before pos_.
  line_ += countLines(source_.substr(pos_, to - pos_));
  pos_ = to;
}

std::size_t Lexer::findCloser(std::size_t begin, std::string_view closer, std::string_view opener,
                              std::uint32_t line) {
  std::size_t i = begin;
  while (i < source_.size()) {
    char c = source_[i];
    if (c == '"' || c == '\'') {
      // A string literal may hold the closer; it ends at its own quote and
      // never runs past the end of the line.
      std::size_t j = i + 1;
      while (j < source_.size() && source_[j] != c && source_[j] != '\n') {
        // An escape is stepped over whole, so an escaped quote does not end the literal. The step
        // can land past the end, hence the >= test below.
        j += source_[j] == '\\' ? 2 : 1;
      }
      if (j >= source_.size() || source_[j] != c) {
        // pos_ still stands at the opener, so the newlines between it and i lead from the opener's
        // line to the line of the quote.
        fail(line + countLines(source_.substr(pos_, i - pos_)), "unclosed string literal");
        return std::string_view::npos;
      }
      i = j + 1;
    } else if (source_.compare(i, closer.size(), closer) == 0) {
      return i;
    } else {
      ++i;
    }
  }
  fail(line, "unclosed " + std::string(opener));
  return std::string_view::npos;
}

bool Lexer::next(Item& item) {
  while (!error_ && pos_ < source_.size()) {
    std::size_t open = pos_;
    while (true) {
      open = source_.find('{', open);
      if (open == std::string_view::npos || open + 1 >= source_.size()) {
        open = std::string_view::npos;
        break;
      }
      char kind = source_[open + 1];
      if (kind == '{' || kind == '%' || kind == '#') {
        break;
      }
      ++open;
    }
    // Text comes out first, and the next call starts at the opener. For a{b{{x}} the lone brace is
    // passed over: this call gives the text a{b, the next one the body x at offset 5.
    if (open != pos_) {
      std::size_t end = open == std::string_view::npos ? source_.size() : open;
      item = Item{Item::Kind::kText, line_, pos_, source_.substr(pos_, end - pos_)};
      advanceTo(end);
      return true;
    }
    const std::uint32_t line = line_;
    const char kind = source_[open + 1];
    if (kind == '#') {
      // The search starts behind the opener, so {#} does not close itself. Quotes mean nothing in
      // a comment.
      std::size_t close = source_.find("#}", open + 2);
      if (close == std::string_view::npos) {
        return fail(line, "unclosed {#");
      }
      advanceTo(close + 2);
      continue;
    }
    const bool print = kind == '{';
    std::size_t close = findCloser(open + 2, print ? "}}" : "%}", print ? "{{" : "{%", line);
    if (close == std::string_view::npos) {
      return false;
    }
    item = Item{print ? Item::Kind::kPrint : Item::Kind::kTag, line, open + 2,
                source_.substr(open + 2, close - open - 2)};
    advanceTo(close + 2);
    return true;
  }
  return false;
}

std::optional<Token> ExprLexer::next() {
  while (pos_ < body_.size() && (body_[pos_] == ' ' || body_[pos_] == '\t' || body_[pos_] == '\n' ||
                                 body_[pos_] == '\r')) {
    if (body_[pos_] == '\n') {
      ++line_;
    }
    ++pos_;
  }
  if (pos_ >= body_.size()) {
    // pos_ stays at the end, so further calls give kEnd again.
    return Token{Tok::kEnd, {}, line_};
  }
  const std::size_t start = pos_;
  const char c = body_[pos_];
  auto token = [&](Tok kind, std::size_t length) {
    pos_ = start + length;
    return Token{kind, body_.substr(start, length), line_};
  };
  if (isNameStart(c)) {
    std::size_t end = start;
    while (end < body_.size() && isNameChar(body_[end])) {
      ++end;
    }
    return token(Tok::kName, end - start);
  }
  if (isDigit(c)) {
    std::size_t end = start;
    // Letters are taken as well, so 12ab is one token, which the parser refuses as malformed, and
    // not 12 followed by a name.
    while (end < body_.size() && isNameChar(body_[end])) {
      ++end;
    }
    return token(Tok::kInteger, end - start);
  }
  if (c == '"' || c == '\'') {
    std::size_t end = start + 1;
    while (end < body_.size() && body_[end] != c && body_[end] != '\n') {
      end += body_[end] == '\\' ? 2 : 1;
    }
    if (end >= body_.size() || body_[end] != c) {
      error_ = LexError{line_, "unclosed string literal"};
      return std::nullopt;
    }
    return token(Tok::kString, end + 1 - start);
  }
  if (c == '.') {
    return token(Tok::kDot, 1);
  }
  if (c == '(') {
    return token(Tok::kLeftParen, 1);
  }
  if (c == ')') {
    return token(Tok::kRightParen, 1);
  }
  // compare() clamps the length at the end of body_, so a single '=' there is simply unequal.
  if (body_.compare(start, 2, "==") == 0) {
    return token(Tok::kEqual, 2);
  }
  if (body_.compare(start, 2, "!=") == 0) {
    return token(Tok::kNotEqual, 2);
  }
  std::string shown;
  // Printable characters are quoted; other bytes, such as those of UTF-8 text, are shown in hex,
  // so the message stays readable.
  if (static_cast<unsigned char>(c) >= 0x21 && static_cast<unsigned char>(c) < 0x7f) {
    shown = std::string("'") + c + "'";
  } else {
    const auto b = static_cast<unsigned char>(c);
    shown = std::string("0x") + text::kHexUpper[b >> 4] + text::kHexUpper[b & 0xF];
  }
  error_ = LexError{line_, "unexpected character " + shown + " in expression"};
  return std::nullopt;
}

void decodeStringLiteral(std::string_view literal, std::string& out) {
  std::string_view body = literal.substr(1, literal.size() - 2);
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    // A backslash with nothing after it is copied as it is.
    if (c != '\\' || i + 1 >= body.size()) {
      out.push_back(c);
      continue;
    }
    char e = body[++i];
    switch (e) {
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      default:
        out.push_back(e);
        break;  // \\, \", \' and any other character stand for themselves
    }
  }
}

}  // namespace html
