#pragma once

#include <cstdint>

#include "alerts/alert.h"
#include "alerts/receipt.h"
#include "sql/pool.h"

namespace alerts {

// What became of one submission.
struct StoreOutcome {
  enum class Kind {
    kStored,         // a new row and its receipt
    kAlreadyStored,  // the key was stored before with the same values: nothing new
    kConflict,       // the key was stored before with other values: nothing new
    kFailed,         // nothing stored (as far as can be known: see error)
  };
  Kind kind = Kind::kFailed;
  std::int64_t alertId = 0;  // the new row, or the alert the key is stored as
  sql::DbError error;        // kFailed: what stopped it
};

// Stores the alert and its receipt in one transaction on one connection:
// both or neither. A key already stored answers for the alert instead,
// unless its receipt is stale (its alert row gone or holding other values),
// which is then removed. When the connection is lost during the transaction
// of an alert with a key, the key is looked up on another and the alert
// stored again only if it is not there, up to the pool's attempts; without
// a key nothing is tried again.
StoreOutcome storeAlert(sql::Pool& database, const Alert& alert, const Delivery& delivery);

}  // namespace alerts
