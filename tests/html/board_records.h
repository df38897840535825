/*
 * Supplies a list of fixed records, a template that loops over them and a sink that only measures
 * the output. When the template names a field, the record turns the name into its place in kFields
 * and then that place into a value. The order of kFields thus ties everything together: place 0 is
 * the integer, and place i is texts[i - 1].
 */
#pragma once

// Records and a template shaped like the ED board's, for the execution
// tests and the template benchmark: an integer Id and twelve texts, read
// without allocating.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "html/template.h"

namespace html_test {

using html::Value;

// A record laid out like an alert: an integer Id and twelve texts, read
// without allocating.
constexpr std::array<std::string_view, 13> kFields = {"Id",
                                                      "MedicalOrTrauma",
                                                      "Age",
                                                      "Sex",
                                                      "NhsNumber",
                                                      "HeartRate",
                                                      "RespiratoryRate",
                                                      "OxygenSaturation",
                                                      "Gcs",
                                                      "BloodPressure",
                                                      "Eta",
                                                      "Interventions",
                                                      "BackgroundInfo"};

class BoardRecord : public html::Record {
 public:
  int fieldIndex(std::string_view name) const override {
    // Counts failed lookups too, in one counter shared by all records. Nothing here sets it back
    // to zero.
    ++lookups;
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (kFields[i] == name) {
        return static_cast<int>(i);
      }
    }
    // No field has this name; the match is exact, case included.
    return -1;
  }
  // The index must be one that fieldIndex found, 0 to 12; it is not checked. For example, "Age" is
  // 2 and reads texts[1].
  Value field(int index) const override {
    return index == 0 ? Value::integer(id)
                      : Value::text(texts[static_cast<std::size_t>(index - 1)]);
  }

  std::int64_t id = 0;
  // These are views, so the characters must outlive the record; BoardList fills them from
  // literals.
  std::array<std::string_view, 12> texts{};
  static inline int lookups = 0;
};

class BoardList : public html::List {
 public:
  explicit BoardList(std::size_t n) : records_(n) {
    for (std::size_t i = 0; i < n; ++i) {
      // Ids count down, as on a board with the newest first: for n = 3 they are 3, 2, 1.
      records_[i].id = static_cast<std::int64_t>(n - i);
      // In the order of kFields after Id. Blood pressure, interventions and background hold
      // characters that need escaping.
      records_[i].texts = {"Trauma",       "54",           "Male",
                           "943 476 5919", "112",          "22",
                           "94",           "14",           "<b>90/60</b>",
                           "10 min",       "Cannula & O2", "Fell from ladder; \"confused\""};
    }
  }
  std::size_t size() const override { return records_.size(); }
  Value at(std::size_t index) const override { return Value::record(records_[index]); }

 private:
  std::vector<BoardRecord> records_;
};

// The first article alone is marked newest, and an empty list gives the paragraph after the loop's
// else.
const char* const kBoard =
    "<!DOCTYPE html><main>\n"
    "{% for alert in alerts %}"
    "<article class=\"alert{% if loop.index == 1 %} newest{% endif %}\" data-id=\"{{ alert.Id }}\">"
    "<span>{% if alert.MedicalOrTrauma %}{{ alert.MedicalOrTrauma }}{% else %}-{% endif %}</span>"
    "<dd>{{ alert.Age }}</dd><dd>{{ alert.Sex }}</dd><dd>{{ alert.NhsNumber }}</dd>"
    "<dd>{{ alert.HeartRate }}</dd><dd>{{ alert.RespiratoryRate }}</dd><dd>{{ "
    "alert.OxygenSaturation }}</dd>"
    "<dd>{{ alert.Gcs }}</dd><dd>{{ alert.BloodPressure }}</dd><dd>{{ alert.Eta }}</dd>"
    "<dd>{{ alert.Interventions }}</dd><dd>{{ alert.BackgroundInfo }}</dd></article>\n"
    "{% else %}<p>No alerts.</p>{% endfor %}</main>";

// Counts what it is given without keeping it.
class CountingSink : public html::Sink {
 public:
  // Never refuses data. Writes of 3, 10 and 4 bytes leave writes at 3, bytes at 17 and largest at
  // 10.
  bool write(std::string_view data) override {
    ++writes;
    bytes += data.size();
    largest = std::max(largest, data.size());
    return true;
  }
  std::size_t writes = 0, bytes = 0, largest = 0;
};

}  // namespace html_test
