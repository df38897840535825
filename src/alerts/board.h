#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/alert.h"
#include "html/template.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "sql/pool.h"

namespace alerts {

// The alerts shown on the board, stored compactly: the whole table is read
// on every request, so each row costs its text bytes plus one small entry,
// and text lives in large blocks that are never moved once written.
class AlertList : public html::List {
 public:
  AlertList() = default;
  AlertList(const AlertList&) = delete;
  AlertList& operator=(const AlertList&) = delete;

  // Appends a row: id and the twelve texts in field order.
  void append(std::int64_t id, const std::array<std::string_view, kTextFieldCount>& texts);
  // Reverses the order in place: the entry appended last comes first.
  void reverse();
  Alert alert(std::size_t index) const;  // a plain copy, for tests and callers

  std::size_t size() const override { return entries_.size(); }
  html::Value at(std::size_t index) const override;

 private:
  class Entry : public html::Record {
   public:
    int fieldIndex(std::string_view name) const override;
    html::Value field(int index) const override;
    std::string_view text(std::size_t i) const;

    std::int64_t id = 0;
    const char* start = nullptr;
    std::array<std::uint32_t, kTextFieldCount> length{};
  };
  char* reserve(std::size_t bytes);

  std::vector<Entry> entries_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* blockPos_ = nullptr;
  std::size_t blockLeft_ = 0;
};

// How much of the table a read saw. The board must say so when it is not
// everything: an empty or short list looks like "nothing more was sent".
enum class Completeness {
  kComplete,     // every row the server returned
  kUnavailable,  // the query failed: no row could be read at all
  kIncomplete,   // fetching failed part-way: the rows after it (the newest) are missing
};

// Reads every row of the Alert table, by position, the row returned last
// first. Unreadable rows print one line each and show empty text where a
// value could not be read; a failed query, or a fetch that fails part-way,
// prints one line and keeps the rows read until then.
Completeness readAlerts(sql::Pool& database, AlertList& list);

// The emergency department board.
void getERView(sql::Pool& database, http::Request& request, http::ResponseWriter& response);

}  // namespace alerts
