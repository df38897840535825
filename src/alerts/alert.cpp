#include "alerts/alert.h"

#include <string>

#include "output.h"

namespace alerts {

namespace {

// Both statements are laid out one column a line, indented by two tabs.
std::string createTableText() {
  std::string text = "CREATE TABLE IF NOT EXISTS Alert (\n\t\tId SERIAL PRIMARY KEY,\n";
  for (std::size_t i = 0; i < kTextFieldCount; ++i) {
    text += "\t\t";
    text += kAlertColumns[i].column;
    text += " VARCHAR(" + std::to_string(kFieldCharacters) + ") NULL";
    text += i + 1 < kTextFieldCount ? ",\n" : "\n";
  }
  return text + "\t\t)";
}

std::string insertText() {
  std::string text = "INSERT INTO Alert (\n";
  for (std::size_t i = 0; i < kTextFieldCount; ++i) {
    text += "\t\t";
    text += kAlertColumns[i].column;
    text += i + 1 < kTextFieldCount ? ",\n" : ") VALUES (";
  }
  for (std::size_t i = 0; i < kTextFieldCount; ++i) {
    text += i + 1 < kTextFieldCount ? "?, " : "?);";
  }
  return text;
}

// Built once, on first use, so that no other file's static set-up can see
// them unbuilt.
const std::string& createTable() {
  static const std::string text = createTableText();
  return text;
}

const std::string& insert() {
  static const std::string text = insertText();
  return text;
}

}  // namespace

const std::string_view kCreateTableStatement = createTable();
const std::string_view kInsertStatement = insert();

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
