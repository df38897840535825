#pragma once

#include <climits>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/alert.h"
#include "alerts/receipt.h"
#include "html/template.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "sql/pool.h"

namespace alerts {

// The fields a board card has beyond the alert's own, after them: the
// receipt's times (ISO 8601 UTC, and the hh:mm of it shown until the
// board's script writes local time) and the alerts it updates or is
// updated by. Each is absent where no live receipt tells it.
inline constexpr std::array<std::string_view, 6> kMarkFields = {
    "Queued", "QueuedClock", "Stored", "StoredClock", "UpdateOf", "UpdatedBy"};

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

  // Attaches one receipt row (AlertId, Digest, QueuedAt, StoredAt, and the
  // AlertId of the receipt whose key its ReplacesKey names) to its alert,
  // only when the alert's values are the ones the receipt was made for.
  void attachReceipt(const std::array<std::optional<std::string_view>, 5>& receipt);
  // Once every receipt is attached: marks each update and the alert it
  // updates, where both have a receipt that holds.
  void markUpdates();

  // What a receipt tells of an alert; absent values are null or kNoAlert.
  static constexpr std::int64_t kNoAlert = INT64_MIN;
  struct Marks {
    const char* queued = nullptr;  // kIsoTimeLength characters in the arena
    const char* stored = nullptr;
    std::int64_t updateOf = kNoAlert;   // the alert this one is an update of
    std::int64_t updatedBy = kNoAlert;  // the latest alert that updates this one
  };
  const Marks* marks(std::size_t index) const { return entries_[index].marks; }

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
    Marks* marks = nullptr;  // only alerts with a receipt have marks
  };
  char* reserve(std::size_t bytes);
  // The entry of an Id, or null.
  Entry* find(std::int64_t id);
  bool holdsValues(const Entry& entry, std::string_view digest) const;
  Marks& marksOf(Entry& entry);

  std::vector<Entry> entries_;
  std::deque<Marks> marks_;  // never moved, so entries can point into it
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* blockPos_ = nullptr;
  std::size_t blockLeft_ = 0;
  // Alerts whose receipt names an earlier one, until markUpdates.
  std::vector<std::pair<Entry*, std::int64_t>> updates_;
  // Built on first use when the entries are not in descending Id order.
  std::vector<std::pair<std::int64_t, std::uint32_t>> byId_;
  bool lookupReady_ = false;
  bool descending_ = false;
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

// Reads the receipts and attaches them to the alerts read (once the list
// is in board order). False, with one printed line, when they could not all
// be read: the board then says that times are missing.
bool readReceipts(sql::Pool& database, AlertList& list);

// The emergency department board.
void getERView(sql::Pool& database, http::Request& request, http::ResponseWriter& response);

}  // namespace alerts
