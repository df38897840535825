#include "alerts/store.h"

#include <mysqld_error.h>

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

namespace alerts {

namespace {

// What a receipt found for a key holds: the alert it names, whether it is
// live (that row there, with the values the receipt was made for), and
// whether those are the values being sent now.
struct Held {
  std::int64_t alertId = 0;
  bool live = false;
  bool sameValues = false;
};

std::string alertColumns(std::string_view table) {
  std::string text;
  for (const AlertColumn& column : kAlertColumns) {
    text += ", ";
    text += table;
    text += column.column;
  }
  return text;
}

// The queries below carry a delivery key or an Id in their text: a key has
// been checked to be letters, digits and hyphens only (isDeliveryKey), and
// an Id is a number, so neither can change what the statement means. A key
// is written as a literal of the column's own character set, ASCII.
std::string keyLiteral(std::string_view key) { return "_ascii'" + std::string(key) + "'"; }

// Outside the transaction: the receipt of a key and its alert row, as
// committed now.
std::string receiptByKey(std::string_view key) {
  return "SELECT r.AlertId, r.Digest, a.Id" + alertColumns("a.") +
         " FROM AlertReceipt r LEFT JOIN Alert a ON a.Id = r.AlertId WHERE r.DeliveryKey = " +
         keyLiteral(key);
}

// Inside the transaction, locking reads, which see the latest committed
// rows whatever the transaction's snapshot: the receipt of a key, held until
// the transaction ends, and the alert row it names.
std::string lockReceiptOfKey(std::string_view key) {
  return "SELECT AlertId, Digest FROM AlertReceipt WHERE DeliveryKey = " + keyLiteral(key) +
         " FOR UPDATE";
}

std::string alertRowShared(std::int64_t id) {
  std::string columns = alertColumns("");
  return "SELECT Id" + columns + " FROM Alert WHERE Id = " + std::to_string(id) +
         " LOCK IN SHARE MODE";
}

// The receipt's values are an Id, a checked key, hex digits and a number:
// written into the statement's text, it costs one round trip to the server
// where a prepared one costs two.
std::string insertReceipt(std::int64_t id, const Delivery& delivery, const Digest& digest) {
  auto keyOrNull = [](const std::string& key) { return key.empty() ? "NULL" : keyLiteral(key); };
  return "INSERT INTO AlertReceipt (AlertId, DeliveryKey, Digest, QueuedAt, StoredAt, "
         "ReplacesKey) VALUES (" +
         std::to_string(id) + ", " + keyOrNull(delivery.key) + ", " +
         keyLiteral(digestText(digest)) + ", " +
         (delivery.queuedAt ? std::to_string(*delivery.queuedAt) : "NULL") +
         ", UTC_TIMESTAMP(3), " + keyOrNull(delivery.replacesKey) + ")";
}

std::string deleteReceipt(std::int64_t id) {
  return "DELETE FROM AlertReceipt WHERE AlertId = " + std::to_string(id);
}

std::string receiptsOfId(std::int64_t id) {
  return "SELECT COUNT(*) FROM AlertReceipt WHERE AlertId = " + std::to_string(id);
}

// Whether an alert row (Id then the twelve columns, from `first` on) holds
// the values a receipt's digest was made of. A row that is missing, has a
// NULL (written by another client) or cannot be read is no match.
bool rowMatches(const sql::TableRow& row, std::size_t first, std::string_view receiptDigest) {
  if (row.size() < first + 1 + kTextFieldCount || !row[first]) {
    return false;
  }
  std::array<std::string_view, kTextFieldCount> values;
  for (std::size_t i = 0; i < kTextFieldCount; ++i) {
    const std::optional<std::string>& value = row[first + 1 + i];
    if (!value) {
      return false;
    }
    values[i] = *value;
  }
  return digestText(valuesDigest(values)) == receiptDigest;
}

Held heldBy(const std::optional<std::int64_t>& id, const std::optional<std::string>& digest,
            const sql::TableRow* alertRow, std::size_t first, const Digest& sending) {
  Held held;
  if (!id || !digest || alertRow == nullptr) {
    return held;
  }
  held.alertId = *id;
  held.live = rowMatches(*alertRow, first, *digest);
  held.sameValues = held.live && *digest == digestText(sending);
  return held;
}

StoreOutcome answered(const Held& held) {
  return {held.sameValues ? StoreOutcome::Kind::kAlreadyStored : StoreOutcome::Kind::kConflict,
          held.alertId,
          {}};
}

// One try; `again` when the connection was lost with the outcome to be
// looked up under the alert's key.
struct Tried {
  StoreOutcome outcome;
  bool again = false;
};

Tried failed(sql::Session& session, const Delivery& delivery, sql::DbError error) {
  bool again = session.lost() && !delivery.key.empty();
  session.rollback();
  return {{StoreOutcome::Kind::kFailed, 0, std::move(error)}, again};
}

constexpr int kReceiptTries = 4;  // a stale receipt on the Id, then one on the key, then the insert

// lookFirst: after a lost connection, the key is looked up before anything
// is stored. A first send goes straight to the insert, where the unique key
// finds a key stored before (and the Id the insert took is left unused).
Tried storeOnce(sql::Session& session, const Alert& alert, const Delivery& delivery,
                const Digest& digest, bool lookFirst) {
  const bool keyed = !delivery.key.empty();
  if (keyed && lookFirst) {
    sql::DbResult<sql::Table> found = session.select(receiptByKey(delivery.key));
    if (!found.ok()) {
      return failed(session, delivery, found.error());
    }
    if (!found.value().empty()) {
      const sql::TableRow& row = found.value().front();
      Held held = heldBy(parseColumnNumber(row[0]), row[1], &row, 2, digest);
      if (held.live) {
        return {answered(held), false};
      }
    }
  }

  if (auto begun = session.begin(); !begun.ok()) {
    return failed(session, delivery, begun.error());
  }
  std::vector<std::string_view> values;
  values.reserve(kTextFieldCount);
  for (const std::string* field : textFields(alert)) {
    values.emplace_back(*field);
  }
  sql::DbResult<sql::Executed> inserted = session.execute(kInsertStatement, values);
  if (!inserted.ok()) {
    return failed(session, delivery, inserted.error());
  }
  if (inserted.value().affectedRows != 1) {
    return failed(
        session, delivery,
        sql::DbError{0,
                     "Alert insert reported " + std::to_string(inserted.value().affectedRows) +
                         " rows affected instead of 1; the alert is answered as NOT "
                         "stored",
                     false});
  }
  const auto id = static_cast<std::int64_t>(inserted.value().insertId);
  const std::string receiptStatement = insertReceipt(id, delivery, digest);

  sql::DbError refused;
  bool stored = false;
  for (int tries = 0; tries < kReceiptTries && !stored; ++tries) {
    sql::DbStatus receipt = session.run(receiptStatement);
    if (receipt.ok()) {
      stored = true;
      break;
    }
    refused = receipt.error();
    if (refused.code != ER_DUP_ENTRY) {
      return failed(session, delivery, refused);
    }
    // A receipt already holds this Id: the alert rows were emptied and the
    // Id given again, so that receipt is stale (the row is this one).
    sql::DbResult<sql::Table> onId = session.select(receiptsOfId(id));
    if (!onId.ok()) {
      return failed(session, delivery, onId.error());
    }
    if (!onId.value().empty() && onId.value().front()[0] != "0") {
      if (auto removed = session.run(deleteReceipt(id)); !removed.ok()) {
        return failed(session, delivery, removed.error());
      }
      continue;
    }
    if (!keyed) {
      return failed(session, delivery, refused);
    }
    // The key is stored: committed, or committed by the transaction whose
    // lock the insert waited for. Its receipt answers if it is live.
    sql::DbResult<sql::Table> onKey = session.select(lockReceiptOfKey(delivery.key));
    if (!onKey.ok()) {
      return failed(session, delivery, onKey.error());
    }
    if (onKey.value().empty()) {
      continue;  // removed in the meantime
    }
    std::optional<std::int64_t> heldId = parseColumnNumber(onKey.value().front()[0]);
    if (!heldId) {
      return failed(session, delivery, refused);
    }
    sql::DbResult<sql::Table> row = session.select(alertRowShared(*heldId));
    if (!row.ok()) {
      return failed(session, delivery, row.error());
    }
    Held held = heldBy(heldId, onKey.value().front()[1],
                       row.value().empty() ? nullptr : &row.value().front(), 0, digest);
    if (held.live) {
      session.rollback();
      return {answered(held), false};
    }
    if (auto removed = session.run(deleteReceipt(*heldId)); !removed.ok()) {
      return failed(session, delivery, removed.error());
    }
  }
  if (!stored) {
    return failed(session, delivery, refused);
  }
  if (auto committed = session.commit(); !committed.ok()) {
    return failed(session, delivery, committed.error());
  }
  return {{StoreOutcome::Kind::kStored, id, {}}, false};
}

}  // namespace

StoreOutcome storeAlert(sql::Pool& database, const Alert& alert, const Delivery& delivery) {
  const Digest digest = valuesDigest(alert);
  StoreOutcome last;
  for (int attempt = 1; attempt <= sql::Pool::kMaxAttempts; ++attempt) {
    sql::DbResult<sql::Session> session = database.session();
    if (!session.ok()) {
      return {StoreOutcome::Kind::kFailed, 0, session.error()};
    }
    Tried tried = storeOnce(session.value(), alert, delivery, digest, attempt > 1);
    if (!tried.again) {
      return tried.outcome;
    }
    last = tried.outcome;
  }
  return last;
}

}  // namespace alerts
