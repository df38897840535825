#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "alerts/alert.h"
#include "sql/pool.h"

namespace alerts {

// A receipt is kept for every alert stored, in a table of its own beside
// Alert (which stays exactly as it is): the delivery key the crew's device
// gave the alert, a digest of the twelve values as posted, the device's time
// the alert was first queued, the database's time it was stored, and the key
// of the earlier alert it replaces. No foreign key ties it to Alert, so that
// an operator can still empty or drop Alert; a receipt whose alert row is
// gone, or holds other values, is stale and never answers for an alert.

// Delivery keys: what the device may send, and what the table holds.
constexpr std::size_t kMinDeliveryKey = 16;  // long enough to be unique per device
constexpr std::size_t kMaxDeliveryKey = 64;  // the column's width
// The latest queued-at time the board can write as an ISO 8601 date (the
// end of year 9999), in milliseconds since 1970.
constexpr std::int64_t kMaxQueuedAt = 253402300799999;

// Whether text is a well-formed delivery key: kMinDeliveryKey to
// kMaxDeliveryKey characters of A-Z, a-z, 0-9 and "-".
bool isDeliveryKey(std::string_view text);

// A queued-at value: digits only, milliseconds since 1970 up to
// kMaxQueuedAt; nullopt when it is not one.
std::optional<std::int64_t> parseQueuedAt(std::string_view text);

// A signed 64-bit number as a column of the receipts' queries gives it (an
// Id, a queued time); nullopt for NULL or anything else.
std::optional<std::int64_t> parseColumnNumber(std::optional<std::string_view> text);

// What a submission says about its delivery, beside the twelve values. An
// empty key means the request carried none.
struct Delivery {
  std::string key;
  std::optional<std::int64_t> queuedAt;  // milliseconds since 1970, UTC
  std::string replacesKey;
};

// The digest of twelve values: SHA-256 over each value's byte length in
// decimal, a colon and its bytes, in field order; 64 lower-case hex digits.
using Digest = std::array<char, 64>;
Digest valuesDigest(const std::array<std::string_view, kTextFieldCount>& values);
Digest valuesDigest(const Alert& alert);
inline std::string_view digestText(const Digest& digest) { return {digest.data(), digest.size()}; }

// "YYYY-MM-DDTHH:MM:SS.mmmZ", the length of every time the board shows.
constexpr std::size_t kIsoTimeLength = 24;
using IsoTime = std::array<char, kIsoTimeLength>;
// A time in milliseconds since 1970, when it lies in years 1970 to 9999.
std::optional<IsoTime> isoFromMillis(std::int64_t millis);
// A DATETIME(3) as the server writes it ("YYYY-MM-DD HH:MM:SS.mmm"), which
// holds UTC here.
std::optional<IsoTime> isoFromDatetime(std::string_view datetime);

// Creates the AlertReceipt table when it is missing. A failure is printed
// as one line; start-up goes on, and submissions then fail on their own path.
void setupReceiptTable(sql::Pool& database);

// The statement setupReceiptTable runs, exactly as sent.
extern const std::string_view kCreateReceiptTableStatement;

}  // namespace alerts
