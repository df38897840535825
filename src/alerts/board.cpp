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

void AlertList::reverse() {
  std::size_t front = 0;
  std::size_t back = entries_.size();
  while (back > 0 && front < back - 1) {
    std::swap(entries_[front], entries_[back - 1]);
    ++front;
    --back;
  }
}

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
  return -1;
}

html::Value AlertList::Entry::field(int index) const {
  if (index == 0) {
    return html::Value::integer(id);
  }
  return html::Value::text(text(static_cast<std::size_t>(index - 1)));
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

void getERView(sql::Pool& database, http::Request&, http::ResponseWriter& response) {
  AlertList list;
  const Completeness read = readAlerts(database, list);
  // The page says which case it is in words and in data-board, so that the
  // board's own script can tell a short answer from a whole one.
  std::string_view state = read == Completeness::kComplete      ? "complete"
                           : read == Completeness::kUnavailable ? "unavailable"
                                                                : "incomplete";
  // The list is newest first, so its first entry is the newest alert read.
  html::Value newestRead = list.size() > 0 ? html::Value::integer(list.alert(0).Id) : html::Value();
  web::renderPage(response, "templates/er.tmpl",
                  {{"alerts", html::Value::list(list)},
                   {"board", html::Value::text(state)},
                   {"unavailable", html::Value::integer(read == Completeness::kUnavailable)},
                   {"incomplete", html::Value::integer(read == Completeness::kIncomplete)},
                   {"newestRead", newestRead}});
}

}  // namespace alerts
