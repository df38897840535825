/*
 * Pins the SQL text for the Alert table and the pairing of its columns with struct members. The
 * first test compares both statements with literals, tabs and line ends included, so a renamed,
 * added or moved column fails here. The second writes each column's name through the pointer at
 * the same index, then reads some members back by name.
 */
#include "alerts/alert.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

// The statements are derived from the one list of columns; their text is the
// table's definition and must stay exactly this.
TEST(AlertTable, StatementsAreDerivedByteForByte) {
  EXPECT_EQ(alerts::kCreateTableStatement,
            "CREATE TABLE IF NOT EXISTS Alert (\n"
            "\t\tId SERIAL PRIMARY KEY,\n"
            "\t\tMedicalOrTrauma VARCHAR(100) NULL,\n"
            "\t\tAge VARCHAR(100) NULL,\n"
            "\t\tSex VARCHAR(100) NULL,\n"
            "\t\tNhsNumber VARCHAR(100) NULL,\n"
            "\t\tHeartRate VARCHAR(100) NULL,\n"
            "\t\tRespiratoryRate VARCHAR(100) NULL,\n"
            "\t\tOxygenSaturation VARCHAR(100) NULL,\n"
            "\t\tGcs VARCHAR(100) NULL,\n"
            "\t\tBloodPressure VARCHAR(100) NULL,\n"
            "\t\tEta VARCHAR(100) NULL,\n"
            "\t\tInterventions VARCHAR(100) NULL,\n"
            "\t\tBackgroundInfo VARCHAR(100) NULL\n"
            "\t\t)");
  // Id is left out because SERIAL numbers the rows; the twelve placeholders follow the twelve
  // columns in order.
  EXPECT_EQ(alerts::kInsertStatement,
            "INSERT INTO Alert (\n"
            "\t\tMedicalOrTrauma,\n"
            "\t\tAge,\n"
            "\t\tSex,\n"
            "\t\tNhsNumber,\n"
            "\t\tHeartRate,\n"
            "\t\tRespiratoryRate,\n"
            "\t\tOxygenSaturation,\n"
            "\t\tGcs,\n"
            "\t\tBloodPressure,\n"
            "\t\tEta,\n"
            "\t\tInterventions,\n"
            "\t\tBackgroundInfo) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);");
}

// Each column names its own member, once, in the order of the struct.
TEST(AlertTable, EachColumnHoldsItsOwnMember) {
  alerts::Alert a;
  auto fields = alerts::textFields(a);
  std::set<const std::string*> seen;
  for (std::size_t i = 0; i < alerts::kTextFieldCount; ++i) {
    *fields[i] = std::string(alerts::kAlertColumns[i].column);
    seen.insert(fields[i]);
    // kFieldNames has Id in front, so column i sits at i + 1.
    EXPECT_EQ(alerts::kFieldNames[i + 1], alerts::kAlertColumns[i].column);
  }
  // A member listed twice would leave the set smaller than the count.
  EXPECT_EQ(seen.size(), alerts::kTextFieldCount);
  EXPECT_EQ(alerts::kFieldNames[0], "Id");
  EXPECT_EQ(a.MedicalOrTrauma, "MedicalOrTrauma");
  EXPECT_EQ(a.NhsNumber, "NhsNumber");
  EXPECT_EQ(a.OxygenSaturation, "OxygenSaturation");
  EXPECT_EQ(a.BackgroundInfo, "BackgroundInfo");
  // Index 11 is the last column, BackgroundInfo, whose form key differs from its column name.
  EXPECT_EQ(alerts::kAlertColumns[11].formKey, "background");
}
