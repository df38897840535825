// The template engine end to end: lexer, parser, contextual escaper and
// executor on arbitrary template sources, executed with hostile values into
// a sink that stops taking output after a while. A value may never put
// markup of its own into the page: the marker characters every bound text
// carries ("<qm", "\"qm", "'qm") only ever reach the output escaped.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "html/template.h"
#include "support/fuzz_support.h"

namespace {

constexpr std::size_t kMaxOutput = 1u << 20;  // bounds what one input may print
constexpr std::size_t kMaxLoopsForPairs = 8;  // more loops than this iterate lists of one

constexpr std::array<std::string_view, 4> kMarkers = {"<qm", "\"qm", "'qm", "</script"};

// Every bound text holds the markers and other bytes that escaping treats
// specially, behind a prefix that varies per place.
constexpr std::array<std::string_view, 4> kHostile = {
    "v<qm\"qm'qm&amp;+\x00 </script><!-- --> javascript:alert(1) \xE2\x80\xA8",
    "javascript:<qm\"qm'qm",
    " \tJaVaScRiPt:<qm\"qm'qm\\",
    "red;}<qm\"qm'qm/*",
};

constexpr std::array<std::string_view, 13> kFields = {
    "Id", "MedicalOrTrauma", "Age", "Sex", "NhsNumber", "HeartRate", "RespiratoryRate",
    "OxygenSaturation", "Gcs", "BloodPressure", "Eta", "Interventions", "BackgroundInfo"};

class Texts : public html::List {
 public:
  explicit Texts(std::size_t n) : n_(n) {}
  std::size_t size() const override { return n_; }
  html::Value at(std::size_t i) const override { return html::Value::text(kHostile[i % kHostile.size()]); }

 private:
  std::size_t n_;
};

class AlertRecord : public html::Record {
 public:
  AlertRecord(std::int64_t id, const html::List& items) : id_(id), items_(items) {}
  int fieldIndex(std::string_view name) const override {
    for (std::size_t i = 0; i < kFields.size(); ++i)
      if (kFields[i] == name) return static_cast<int>(i);
    return name == "Items" ? static_cast<int>(kFields.size()) : -1;
  }
  html::Value field(int index) const override {
    if (index == 0) return html::Value::integer(id_);
    if (index == static_cast<int>(kFields.size())) return html::Value::list(items_);
    return html::Value::text(kHostile[static_cast<std::size_t>(index) % kHostile.size()]);
  }

 private:
  std::int64_t id_;
  const html::List& items_;
};

class Records : public html::List {
 public:
  explicit Records(std::vector<AlertRecord> records) : records_(std::move(records)) {}
  std::size_t size() const override { return records_.size(); }
  html::Value at(std::size_t i) const override { return html::Value::record(records_[i]); }

 private:
  std::vector<AlertRecord> records_;
};

class CappedSink : public html::Sink {
 public:
  bool write(std::string_view data) override {
    if (text.size() + data.size() > kMaxOutput) return false;
    text.append(data);
    return true;
  }
  std::string text;
};

std::size_t count(std::string_view s, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view source(reinterpret_cast<const char*>(data), size);
  Result<html::Template> parsed = html::Template::parse(source, "fuzz.tmpl");
  if (!parsed.ok()) {
    fuzz::check(parsed.error().text.starts_with("fuzz.tmpl"), "a parse error names the template");
    return 0;
  }

  // Nested loops multiply; with many of them the lists hold one entry.
  std::size_t n = count(source, "for") > kMaxLoopsForPairs ? 1 : 2;
  Texts items(n);
  std::vector<AlertRecord> records;
  for (std::size_t i = 0; i < n; ++i) records.emplace_back(static_cast<std::int64_t>(7 - 10 * i), items);
  Records alerts(std::move(records));
  Texts none(0);
  AlertRecord single(3, items);
  html::Bindings bindings = {
      {"alerts", html::Value::list(alerts)},      {"items", html::Value::list(items)},
      {"none", html::Value::list(none)},          {"name", html::Value::text(kHostile[0])},
      {"url", html::Value::text(kHostile[1])},    {"css", html::Value::text(kHostile[3])},
      {"empty", html::Value::text("")},           {"one", html::Value::integer(1)},
      {"minus", html::Value::integer(-5)},        {"alert", html::Value::record(single)},
  };

  CappedSink sink;
  Status status = parsed->execute(bindings, sink);
  if (status) fuzz::check(status->text.starts_with("fuzz.tmpl"), "an execution error names the template");
  for (std::string_view marker : kMarkers)
    if (source.find(marker) == std::string_view::npos)
      fuzz::check(sink.text.find(marker) == std::string::npos, "a bound value never reaches the page unescaped");
  return 0;
}
