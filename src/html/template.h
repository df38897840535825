#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"

namespace html {

class Value;

// A record whose fields a template reaches by name (alert.NhsNumber).
// fieldIndex is asked once per parsed template and place, field per use;
// records of one class must therefore give a name the same index. A record
// of another class reaching the same place is asked again.
class Record {
 public:
  virtual ~Record() = default;
  // Index of the named field, or -1 when the record has no such field.
  virtual int fieldIndex(std::string_view name) const = 0;
  virtual Value field(int index) const = 0;
};

// A list a template iterates with {% for %}.
class List {
 public:
  virtual ~List() = default;
  virtual std::size_t size() const = 0;
  virtual Value at(std::size_t index) const = 0;
};

// A value given to a template. Text, lists and records are borrowed: the
// caller keeps them alive until execution ends.
class Value {
 public:
  enum class Kind { kNone, kText, kInteger, kList, kRecord };

  Value() = default;
  static Value text(std::string_view s);
  static Value integer(std::int64_t n);
  static Value list(const List& l);
  static Value record(const Record& r);

  Kind kind() const { return kind_; }
  std::string_view asText() const { return text_; }
  std::int64_t asInteger() const { return integer_; }
  const List* asList() const { return list_; }
  const Record* asRecord() const { return record_; }

 private:
  Kind kind_ = Kind::kNone;
  std::string_view text_;
  std::int64_t integer_ = 0;
  const List* list_ = nullptr;
  const Record* record_ = nullptr;
};

// The names a template may use, bound by the caller.
using Bindings = std::vector<std::pair<std::string, Value>>;

// Where a template writes its output.
class Sink {
 public:
  virtual ~Sink() = default;
  // False when the output can no longer be delivered; execution stops.
  virtual bool write(std::string_view data) = 0;
};

// A parsed template whose escaping has been worked out for every place that
// prints a value. Parsing and escaping happen before any output.
class Template {
 public:
  // Reads and parses the file; the error text names the file and line.
  static Result<Template> parseFile(const std::string& path);
  static Result<Template> parse(std::string_view source, std::string name);

  Template(Template&&) noexcept;
  Template& operator=(Template&&) noexcept;
  ~Template();

  // Executes with the bindings into sink, in pieces of up to 64 KiB. Output
  // already written stays written when an error stops execution part-way.
  // Not for concurrent use: the template remembers where fields were found.
  Status execute(const Bindings& bindings, Sink& sink);

 private:
  struct Impl;
  explicit Template(std::unique_ptr<Impl> impl);
  // parse for a source of at most the size limit, taken over.
  static Result<Template> parseOwned(std::string source, std::string name);
  std::unique_ptr<Impl> impl_;
};

}  // namespace html
