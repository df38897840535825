#pragma once

// Small data types and helpers shared by the template engine's tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "html/template.h"

namespace html_test {

// Gathers everything written; optionally refuses after a number of writes.
class StringSink : public html::Sink {
 public:
  bool write(std::string_view data) override {
    if (refuseAfter_ >= 0 && writes >= refuseAfter_) return false;
    ++writes;
    largestWrite = std::max(largestWrite, data.size());
    text.append(data);
    return true;
  }
  void refuseAfter(int writesAccepted) { refuseAfter_ = writesAccepted; }

  std::string text;
  int writes = 0;
  std::size_t largestWrite = 0;

 private:
  int refuseAfter_ = -1;
};

// A record whose fields are given as name/value pairs; counts the lookups.
class MapRecord : public html::Record {
 public:
  MapRecord() = default;
  MapRecord(std::initializer_list<std::pair<std::string, html::Value>> fields) : fields_(fields) {}
  void add(std::string name, html::Value value) { fields_.emplace_back(std::move(name), value); }

  int fieldIndex(std::string_view name) const override {
    ++lookups;
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (fields_[i].first == name) return static_cast<int>(i);
    return -1;
  }
  html::Value field(int index) const override {
    return fields_[static_cast<std::size_t>(index)].second;
  }

  mutable int lookups = 0;

 private:
  std::vector<std::pair<std::string, html::Value>> fields_;
};

class VectorList : public html::List {
 public:
  VectorList() = default;
  VectorList(std::initializer_list<html::Value> items) : items_(items) {}
  void add(html::Value v) { items_.push_back(v); }
  std::size_t size() const override { return items_.size(); }
  html::Value at(std::size_t index) const override { return items_[index]; }

 private:
  std::vector<html::Value> items_;
};

// The outcome of parsing and executing a template.
struct Rendered {
  bool parsed = false;
  std::string error;   // parse or execution error, empty on success
  std::string output;  // what reached the sink
};

inline Rendered render(std::string_view source, const html::Bindings& bindings = {},
                       const std::string& name = "t.tmpl") {
  Rendered r;
  Result<html::Template> t = html::Template::parse(source, name);
  if (!t.ok()) {
    r.error = t.error().text;
    return r;
  }
  r.parsed = true;
  StringSink sink;
  if (Status s = t->execute(bindings, sink); !s.ok()) {
    r.error = s.error().text;
  }
  r.output = sink.text;
  return r;
}

// The output of a template that must parse and run without error.
inline std::string renderOk(std::string_view source, const html::Bindings& bindings = {}) {
  Rendered r = render(source, bindings);
  EXPECT_EQ(r.error, "") << "template: " << source;
  return r.output;
}

// The parse error of a template that must not parse.
inline std::string parseError(std::string_view source, const std::string& name = "t.tmpl") {
  Result<html::Template> t = html::Template::parse(source, name);
  EXPECT_FALSE(t.ok()) << "template parsed but should not: " << source;
  return t.ok() ? std::string() : t.error().text;
}

}  // namespace html_test
