#include "alerts/alert.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "output.h"

namespace alerts {

namespace {

// Both statements are laid out one column a line, indented by two tabs.
// They are written out at compile time (first counted, then copied into an
// array of that size), so the two views below are constant-initialised:
// another file's static set-up that reads them finds them whole.
struct Counter {
  std::size_t size = 0;
  constexpr void put(std::string_view text) { size += text.size(); }
};

template <std::size_t N>
struct Text {
  std::array<char, N> chars{};
  std::size_t size = 0;
  constexpr void put(std::string_view text) {
    for (char c : text) {
      chars[size++] = c;
    }
  }
};

// A number in decimal, for the columns' width.
constexpr void putNumber(auto& out, std::size_t n) {
  std::array<char, 20> digits{};
  std::size_t start = digits.size();
  do {
    digits[--start] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  out.put(std::string_view(digits.data() + start, digits.size() - start));
}

constexpr auto kWriteCreateTable = [](auto& out) {
  out.put("CREATE TABLE IF NOT EXISTS Alert (\n\t\tId SERIAL PRIMARY KEY,\n");
  for (std::size_t i = 0; i < kTextFieldCount; ++i) {
    out.put("\t\t");
    out.put(kAlertColumns[i].column);
    out.put(" VARCHAR(");
    putNumber(out, kFieldCharacters);
    out.put(i + 1 < kTextFieldCount ? ") NULL,\n" : ") NULL\n");
  }
  out.put("\t\t)");
};

constexpr auto kWriteInsert = [](auto& out) {
  out.put("INSERT INTO Alert (\n");
  for (std::size_t i = 0; i < kTextFieldCount; ++i) {
    out.put("\t\t");
    out.put(kAlertColumns[i].column);
    out.put(i + 1 < kTextFieldCount ? ",\n" : ") VALUES (");
  }
  for (std::size_t i = 0; i < kTextFieldCount; ++i) {
    out.put(i + 1 < kTextFieldCount ? "?, " : "?);");
  }
};

template <class Write>
constexpr std::size_t sizeOf(Write write) {
  Counter counter;
  write(counter);
  return counter.size;
}

template <std::size_t N, class Write>
constexpr Text<N> written(Write write) {
  Text<N> text;
  write(text);
  return text;
}

constexpr auto kCreateTableText = written<sizeOf(kWriteCreateTable)>(kWriteCreateTable);
constexpr auto kInsertText = written<sizeOf(kWriteInsert)>(kWriteInsert);

}  // namespace

constinit const std::string_view kCreateTableStatement{kCreateTableText.chars.data(),
                                                       kCreateTableText.size};
constinit const std::string_view kInsertStatement{kInsertText.chars.data(), kInsertText.size};

std::array<const std::string*, kTextFieldCount> textFields(const Alert& a) {
  std::array<const std::string*, kTextFieldCount> fields{};
  for (std::size_t i = 0; i < kTextFieldCount; ++i) {
    fields[i] = &(a.*kAlertColumns[i].member);
  }
  return fields;
}

std::array<std::string*, kTextFieldCount> textFields(Alert& a) {
  std::array<std::string*, kTextFieldCount> fields{};
  for (std::size_t i = 0; i < kTextFieldCount; ++i) {
    fields[i] = &(a.*kAlertColumns[i].member);
  }
  return fields;
}

void setupDatabaseTable(sql::Pool& database) {
  if (auto failed = database.exec(kCreateTableStatement); !failed.ok()) {
    printLine(failed.error().text);
  }
}

}  // namespace alerts
