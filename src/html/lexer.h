#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace html {

// One piece of a template's source: literal text, a {{ }} action or a
// {% %} tag. Comments are dropped here. body views into the source.
struct Item {
  enum class Kind { kText, kPrint, kTag };
  Kind kind = Kind::kText;
  std::uint32_t line = 0;  // where the piece starts
  std::size_t offset = 0;  // offset of body in the source
  std::string_view body;   // text, or what lies between the delimiters
};

// A failure with the line it happened on; the caller adds the file name.
struct LexError {
  std::uint32_t line = 0;
  std::string message;
};

// Splits a template into items, front to back.
class Lexer {
 public:
  explicit Lexer(std::string_view source) : source_(source) {}

  // Fills item and returns true, or returns false at the end of the source
  // or on an error (then error() is set).
  bool next(Item& item);
  const std::optional<LexError>& error() const { return error_; }
  std::uint32_t line() const { return line_; }

 private:
  bool fail(std::uint32_t line, std::string message);
  // Offset of the closer of an action or tag opened at begin, skipping
  // string literals; npos (and error set) when it is missing.
  std::size_t findCloser(std::size_t begin, std::string_view closer, std::string_view opener,
                         std::uint32_t line);
  void advanceTo(std::size_t to);

  std::string_view source_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  std::optional<LexError> error_;
};

enum class Tok { kEnd, kName, kString, kInteger, kDot, kLeftParen, kRightParen, kEqual, kNotEqual };

struct Token {
  Tok kind = Tok::kEnd;
  std::string_view text;  // for kString the literal with its quotes
  std::uint32_t line = 0;
};

// Splits the body of an action or tag into tokens.
class ExprLexer {
 public:
  ExprLexer(std::string_view body, std::uint32_t line) : body_(body), line_(line) {}
  // The next token, or nullopt with error() set.
  std::optional<Token> next();
  const std::optional<LexError>& error() const { return error_; }
  std::uint32_t line() const { return line_; }

 private:
  std::string_view body_;
  std::size_t pos_ = 0;
  std::uint32_t line_;
  std::optional<LexError> error_;
};

// Decodes the escapes of a string literal token (quotes included) onto out.
void decodeStringLiteral(std::string_view literal, std::string& out);

}  // namespace html
