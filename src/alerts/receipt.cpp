#include "alerts/receipt.h"

#include <openssl/evp.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>

#include "output.h"

namespace alerts {

namespace {

// Keys are compared byte for byte: "abc" and "ABC" are two deliveries. The
// times are the device's own (QueuedAt, milliseconds since 1970 as sent) and
// the database's (StoredAt, UTC).
constexpr std::string_view kCreateReceiptTable =
    "CREATE TABLE IF NOT EXISTS AlertReceipt (\n"
    "\t\tAlertId BIGINT UNSIGNED NOT NULL PRIMARY KEY,\n"
    "\t\tDeliveryKey VARCHAR(64) CHARACTER SET ascii COLLATE ascii_bin NULL UNIQUE,\n"
    "\t\tDigest CHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,\n"
    "\t\tQueuedAt BIGINT NULL,\n"
    "\t\tStoredAt DATETIME(3) NOT NULL,\n"
    "\t\tReplacesKey VARCHAR(64) CHARACTER SET ascii COLLATE ascii_bin NULL\n"
    "\t\t)";

bool isKeyCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

void writeDigits(char* at, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

bool allDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

}  // namespace

const std::string_view kCreateReceiptTableStatement = kCreateReceiptTable;

bool isDeliveryKey(std::string_view text) {
  if (text.size() < kMinDeliveryKey || text.size() > kMaxDeliveryKey) {
    return false;
  }
  for (char c : text) {
    if (!isKeyCharacter(c)) {
      return false;
    }
  }
  return true;
}

std::optional<std::int64_t> parseColumnNumber(std::optional<std::string_view> text) {
  if (!text) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::int64_t> parseQueuedAt(std::string_view text) {
  if (text.empty() || !allDigits(text)) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  for (char c : text) {
    value = value * 10 + (c - '0');
    if (value > kMaxQueuedAt) {
      return std::nullopt;
    }
  }
  return value;
}

Digest valuesDigest(const std::array<std::string_view, kTextFieldCount>& values) {
  // OpenSSL's libcrypto is what the MySQL client library itself links. The
  // board makes one digest per alert with a receipt, so the algorithm is
  // fetched once and each thread keeps its context. The message is fed in
  // pieces, never joined: a buffer of it kept per thread would hold a copy
  // of the largest alert each thread ever saw.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  bool ok = sha256 != nullptr && context && EVP_DigestInit_ex2(context.get(), sha256, nullptr) == 1;
  for (std::string_view value : values) {
    char length[24];
    auto [end, ec] = std::to_chars(length, length + sizeof length, value.size());
    *end++ = ':';
    ok = ok &&
         EVP_DigestUpdate(context.get(), length, static_cast<std::size_t>(end - length)) == 1 &&
         EVP_DigestUpdate(context.get(), value.data(), value.size()) == 1;
  }
  unsigned char hash[32] = {};
  unsigned int hashLength = 0;
  ok = ok && EVP_DigestFinal_ex(context.get(), hash, &hashLength) == 1 && hashLength == 32;
  Digest digest{};
  if (!ok) {
    // No digest could be made: one that no receipt holds, so nothing is
    // taken for a match.
    digest.fill('!');
    return digest;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 32; ++i) {
    digest[2 * i] = kHex[hash[i] >> 4];
    digest[2 * i + 1] = kHex[hash[i] & 15];
  }
  return digest;
}

Digest valuesDigest(const Alert& alert) {
  std::array<std::string_view, kTextFieldCount> values;
  auto fields = textFields(alert);
  for (std::size_t i = 0; i < kTextFieldCount; ++i) {
    values[i] = *fields[i];
  }
  return valuesDigest(values);
}

std::optional<IsoTime> isoFromMillis(std::int64_t millis) {
  if (millis < 0 || millis > kMaxQueuedAt) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const sys_days day = floor<days>(sys_time<milliseconds>(milliseconds(millis)));
  const year_month_day date(day);
  const std::int64_t inDay = millis - duration_cast<milliseconds>(day.time_since_epoch()).count();
  IsoTime out{};
  writeDigits(&out[0], static_cast<unsigned>(static_cast<int>(date.year())), 4);
  out[4] = '-';
  writeDigits(&out[5], static_cast<unsigned>(date.month()), 2);
  out[7] = '-';
  writeDigits(&out[8], static_cast<unsigned>(date.day()), 2);
  out[10] = 'T';
  writeDigits(&out[11], static_cast<unsigned>(inDay / 3600000), 2);
  out[13] = ':';
  writeDigits(&out[14], static_cast<unsigned>(inDay / 60000 % 60), 2);
  out[16] = ':';
  writeDigits(&out[17], static_cast<unsigned>(inDay / 1000 % 60), 2);
  out[19] = '.';
  writeDigits(&out[20], static_cast<unsigned>(inDay % 1000), 3);
  out[23] = 'Z';
  return out;
}

std::optional<IsoTime> isoFromDatetime(std::string_view datetime) {
  // "YYYY-MM-DD HH:MM:SS.mmm": digits where digits belong, the separators
  // where they belong; anything else is not shown.
  constexpr std::string_view kShape = "0000-00-00 00:00:00.000";
  if (datetime.size() != kShape.size()) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    bool digit = datetime[i] >= '0' && datetime[i] <= '9';
    if (kShape[i] == '0' ? !digit : datetime[i] != kShape[i]) {
      return std::nullopt;
    }
  }
  IsoTime out{};
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    out[i] = datetime[i];
  }
  out[10] = 'T';
  out[23] = 'Z';
  return out;
}

void setupReceiptTable(sql::Pool& database) {
  if (auto failed = database.exec(kCreateReceiptTableStatement); !failed.ok()) {
    printLine(failed.error().text);
  }
}

}  // namespace alerts
