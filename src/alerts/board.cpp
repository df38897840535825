#include "alerts/board.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "output.h"
#include "web/render_page.h"

namespace alerts {
namespace {

constexpr std::string_view kSelectStatement = "SELECT * FROM Alert;";
constexpr std::size_t kBlockSize = 1u << 20;  // text arena granule: few allocations, bounded slack

// Hex digits of a receipt's digest the board compares with the row it
// names: 64 bits tell one alert's values from another's, and finding values
// that share them with a given receipt is out of reach, while the whole
// digest would make the receipts' read as long as the alerts' at 100,000.
constexpr std::size_t kBoardDigestDigits = 16;

// Every receipt with the alert of the key it replaces, if any, in one pass;
// the keys themselves never leave the database.
const std::string& receiptsStatement() {
  static const std::string text = "SELECT r.AlertId, LEFT(r.Digest, " +
                                  std::to_string(kBoardDigestDigits) +
                                  "), r.QueuedAt, r.StoredAt, p.AlertId FROM AlertReceipt r "
                                  "LEFT JOIN AlertReceipt p ON p.DeliveryKey = r.ReplacesKey";
  return text;
}
constexpr std::size_t kReceiptColumns = 5;

constexpr std::size_t kClockStart = 11;  // "hh:mm" within "YYYY-MM-DDThh:mm:ss.mmmZ"
constexpr std::size_t kClockLength = 5;

}  // namespace

char* AlertList::reserve(std::size_t bytes) {
  if (bytes > blockLeft_) {
    std::size_t size = std::max(kBlockSize, bytes);
    blocks_.push_back(std::make_unique<char[]>(size));
    blockPos_ = blocks_.back().get();
    blockLeft_ = size;
  }
  char* at = blockPos_;
  blockPos_ += bytes;
  blockLeft_ -= bytes;
  return at;
}

void AlertList::append(std::int64_t id,
                       const std::array<std::string_view, kTextFieldCount>& texts) {
  std::size_t total = 0;
  for (std::string_view t : texts) {
    total += t.size();
  }
  Entry entry;
  entry.id = id;
  char* at = reserve(total);
  entry.start = at;
  for (std::size_t i = 0; i < kTextFieldCount; ++i) {
    if (!texts[i].empty()) {
      std::memcpy(at, texts[i].data(), texts[i].size());
    }
    at += texts[i].size();
    entry.length[i] = static_cast<std::uint32_t>(texts[i].size());
  }
  entries_.push_back(entry);
}

void AlertList::reverse() { std::reverse(entries_.begin(), entries_.end()); }

Alert AlertList::alert(std::size_t index) const {
  const Entry& e = entries_[index];
  Alert a;
  a.Id = e.id;
  auto fields = textFields(a);
  for (std::size_t i = 0; i < kTextFieldCount; ++i) {
    *fields[i] = std::string(e.text(i));
  }
  return a;
}

html::Value AlertList::at(std::size_t index) const { return html::Value::record(entries_[index]); }

std::string_view AlertList::Entry::text(std::size_t i) const {
  std::size_t offset = 0;
  for (std::size_t k = 0; k < i; ++k) {
    offset += length[k];
  }
  return {start + offset, length[i]};
}

int AlertList::Entry::fieldIndex(std::string_view name) const {
  for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
    if (kFieldNames[i] == name) {
      return static_cast<int>(i);
    }
  }
  for (std::size_t i = 0; i < kMarkFields.size(); ++i) {
    if (kMarkFields[i] == name) {
      return static_cast<int>(kFieldNames.size() + i);
    }
  }
  return -1;
}

html::Value AlertList::Entry::field(int index) const {
  if (index == 0) {
    return html::Value::integer(id);
  }
  const auto at = static_cast<std::size_t>(index);
  if (at < kFieldNames.size()) {
    return html::Value::text(text(at - 1));
  }
  if (marks == nullptr) {
    return {};
  }
  auto time = [](const char* iso, bool clock) {
    if (iso == nullptr) {
      return html::Value();
    }
    return html::Value::text(clock ? std::string_view(iso + kClockStart, kClockLength)
                                   : std::string_view(iso, kIsoTimeLength));
  };
  auto alertId = [](std::int64_t other) {
    return other == kNoAlert ? html::Value() : html::Value::integer(other);
  };
  switch (at - kFieldNames.size()) {
    case 0:
      return time(marks->queued, false);
    case 1:
      return time(marks->queued, true);
    case 2:
      return time(marks->stored, false);
    case 3:
      return time(marks->stored, true);
    case 4:
      return alertId(marks->updateOf);
    case 5:
      return alertId(marks->updatedBy);
    default:
      return {};
  }
}

AlertList::Entry* AlertList::find(std::int64_t id) {
  if (!lookupReady_) {
    // The server returns the rows in Id order as a rule, so the board's
    // list is in descending order and is searched as it stands; any other
    // order gets a sorted index of its own.
    descending_ = true;
    for (std::size_t i = 1; i < entries_.size() && descending_; ++i) {
      descending_ = entries_[i - 1].id > entries_[i].id;
    }
    if (!descending_) {
      byId_.reserve(entries_.size());
      for (std::size_t i = 0; i < entries_.size(); ++i) {
        byId_.emplace_back(entries_[i].id, static_cast<std::uint32_t>(i));
      }
      std::sort(byId_.begin(), byId_.end());
    }
    lookupReady_ = true;
  }
  if (descending_) {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                               [](const Entry& e, std::int64_t want) { return e.id > want; });
    return it != entries_.end() && it->id == id ? &*it : nullptr;
  }
  auto it = std::lower_bound(byId_.begin(), byId_.end(), std::make_pair(id, std::uint32_t{0}));
  // Ids repeat only in a table of some other shape; the first one stands.
  return it != byId_.end() && it->first == id ? &entries_[it->second] : nullptr;
}

bool AlertList::holdsValues(const Entry& entry, std::string_view digest) const {
  std::array<std::string_view, kTextFieldCount> values;
  for (std::size_t i = 0; i < kTextFieldCount; ++i) {
    values[i] = entry.text(i);
  }
  return digest.size() == kBoardDigestDigits &&
         digestText(valuesDigest(values)).substr(0, kBoardDigestDigits) == digest;
}

AlertList::Marks& AlertList::marksOf(Entry& entry) {
  if (entry.marks == nullptr) {
    entry.marks = &marks_.emplace_back();
  }
  return *entry.marks;
}

void AlertList::attachReceipt(
    const std::array<std::optional<std::string_view>, kReceiptColumns>& receipt) {
  const std::optional<std::int64_t> id = parseColumnNumber(receipt[0]);
  Entry* entry = id ? find(*id) : nullptr;
  // A receipt whose alert is gone, or whose row now holds other values (the
  // table emptied and the Id given again), says nothing about what is shown.
  if (entry == nullptr || !receipt[1] || !holdsValues(*entry, *receipt[1])) {
    return;
  }
  Marks& marks = marksOf(*entry);
  auto keep = [this](const std::optional<IsoTime>& iso) -> const char* {
    if (!iso) {
      return nullptr;
    }
    char* at = reserve(kIsoTimeLength);
    std::memcpy(at, iso->data(), kIsoTimeLength);
    return at;
  };
  if (receipt[2]) {
    if (std::optional<std::int64_t> queued = parseColumnNumber(receipt[2])) {
      marks.queued = keep(isoFromMillis(*queued));
    }
  }
  if (receipt[3]) {
    marks.stored = keep(isoFromDatetime(*receipt[3]));
  }
  if (std::optional<std::int64_t> replaced = parseColumnNumber(receipt[4]);
      replaced && *replaced != *id) {
    updates_.emplace_back(entry, *replaced);
  }
}

void AlertList::markUpdates() {
  // Only alerts whose own receipt held have marks by now.
  for (auto [entry, replaced] : updates_) {
    Entry* earlier = find(replaced);
    if (earlier == nullptr || earlier->marks == nullptr) {
      continue;
    }
    entry->marks->updateOf = earlier->id;
    // Of several updates of one alert, the latest stored names it; an
    // update whose stored time is unknown counts as the earliest.
    std::int64_t& by = earlier->marks->updatedBy;
    if (by != kNoAlert) {
      Entry* current = find(by);
      const char* mine = entry->marks->stored;
      const char* theirs = current && current->marks ? current->marks->stored : nullptr;
      auto text = [](const char* iso) { return std::string_view(iso, kIsoTimeLength); };
      bool later = mine != nullptr && (theirs == nullptr || text(mine) > text(theirs) ||
                                       (text(mine) == text(theirs) && entry->id > by));
      if (!later) {
        continue;
      }
    }
    by = entry->id;
  }
  updates_.clear();
}

Completeness readAlerts(sql::Pool& database, AlertList& list) {
  sql::DbResult<sql::Rows> queried = database.query(kSelectStatement);
  if (!queried.ok()) {
    printLine(queried.error().text);
    return Completeness::kUnavailable;
  }
  sql::Rows& rows = queried.value();
  const std::size_t columns = rows.columnCount();
  std::array<std::string_view, kTextFieldCount> texts;
  while (rows.next()) {
    // Each row starts from nothing, so a value that cannot be read shows as
    // empty and never as the previous row's.
    std::int64_t id = 0;
    texts.fill(std::string_view());
    std::string problem;
    auto idText = columns > 0 ? rows.column(0) : std::nullopt;
    if (columns == 0) {
      problem = "reading Alert row: the table has no columns";
    } else if (!idText) {
      problem = "reading Alert row: column 0 (Id) is NULL";
    } else {
      auto [end, ec] = std::from_chars(idText->data(), idText->data() + idText->size(), id);
      if (ec != std::errc() || end != idText->data() + idText->size()) {
        id = 0;
        problem = "reading Alert row: column 0 (Id): value " + std::string(*idText) +
                  " is not a signed 64-bit integer";
      }
    }
    for (std::size_t i = 0; i < kTextFieldCount; ++i) {
      std::size_t column = i + 1;
      if (column >= columns) {
        if (problem.empty()) {
          problem = "reading Alert row: expected " + std::to_string(kTextFieldCount + 1) +
                    " columns, the table has " + std::to_string(columns);
        }
        break;
      }
      auto value = rows.column(column);
      if (value) {
        texts[i] = *value;
      } else if (problem.empty()) {
        problem = "reading Alert row " + std::to_string(id) + ": column " + std::to_string(column) +
                  " (" + std::string(kFieldNames[column]) + ") is NULL";
      }
    }
    if (!problem.empty()) {
      printLine(problem);
    }
    list.append(id, texts);
  }
  // A failure while fetching ends the list at the rows read so far; the
  // rows missing are the newest, so it is printed and reported, never passed over.
  sql::DbStatus fetchFailed = rows.fetchError();
  if (!fetchFailed.ok()) {
    printLine(fetchFailed.error().text);
  }
  list.reverse();
  return !fetchFailed.ok() ? Completeness::kIncomplete : Completeness::kComplete;
}

bool readReceipts(sql::Pool& database, AlertList& list) {
  sql::DbResult<sql::Rows> queried = database.query(receiptsStatement());
  if (!queried.ok()) {
    printLine(queried.error().text);
    return false;
  }
  sql::Rows& rows = queried.value();
  if (rows.columnCount() != kReceiptColumns) {
    printLine("reading AlertReceipt: expected " + std::to_string(kReceiptColumns) +
              " columns, the query gave " + std::to_string(rows.columnCount()));
    return false;
  }
  std::array<std::optional<std::string_view>, kReceiptColumns> receipt;
  while (rows.next()) {
    for (std::size_t i = 0; i < receipt.size(); ++i) {
      receipt[i] = rows.column(i);
    }
    list.attachReceipt(receipt);
  }
  list.markUpdates();
  sql::DbStatus fetchFailed = rows.fetchError();
  if (!fetchFailed.ok()) {
    printLine(fetchFailed.error().text);
    return false;
  }
  return true;
}

void getERView(sql::Pool& database, http::Request& request, http::ResponseWriter& response) {
  AlertList list;
  const Completeness read = readAlerts(database, list);
  // Without alerts there is nothing a receipt could be attached to.
  const bool receiptsRead = list.size() == 0 || readReceipts(database, list);
  // The page says which case it is in words and in data-board, so that the
  // board's own script can tell a short answer from a whole one.
  std::string_view state = read == Completeness::kComplete      ? "complete"
                           : read == Completeness::kUnavailable ? "unavailable"
                                                                : "incomplete";
  // The list is newest first, so its first entry is the newest alert read.
  html::Value newestRead = list.size() > 0 ? html::Value::integer(list.alert(0).Id) : html::Value();
  const html::Bindings data = {
      {"alerts", html::Value::list(list)},
      {"board", html::Value::text(state)},
      {"unavailable", html::Value::integer(read == Completeness::kUnavailable)},
      {"incomplete", html::Value::integer(read == Completeness::kIncomplete)},
      {"timesMissing", html::Value::integer(!receiptsRead)},
      {"newestRead", newestRead}};
  // The board's script polls for the top of the page alone, newest first,
  // and stops at the cards it already holds: a page of years of alerts is
  // then not made, nor sent, past the part it reads.
  if (std::optional<std::size_t> first = web::firstBytesAsked(request)) {
    web::renderPageStart(response, "templates/er.tmpl", data, *first);
  } else {
    web::renderPage(response, "templates/er.tmpl", data);
  }
}

}  // namespace alerts
