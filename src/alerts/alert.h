#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "sql/pool.h"

namespace alerts {

// One pre-arrival alert. The twelve text fields hold exactly what the
// paramedic typed; a value not given is the empty string. The table of the
// same name has one column per field, in this order.
struct Alert {
  std::int64_t Id = 0;
  std::string MedicalOrTrauma;
  std::string Age;
  std::string Sex;
  std::string NhsNumber;
  std::string HeartRate;
  std::string RespiratoryRate;
  std::string OxygenSaturation;
  std::string Gcs;
  std::string BloodPressure;
  std::string Eta;
  std::string Interventions;
  std::string BackgroundInfo;
};

constexpr std::size_t kTextFieldCount = 12;

// Field names in column order, Id first.
inline constexpr std::array<std::string_view, kTextFieldCount + 1> kFieldNames = {
    "Id",   "MedicalOrTrauma", "Age",           "Sex", "NhsNumber",     "HeartRate",     "RespiratoryRate",
    "OxygenSaturation", "Gcs", "BloodPressure", "Eta", "Interventions", "BackgroundInfo"};

// The text fields of an alert in column order.
std::array<const std::string*, kTextFieldCount> textFields(const Alert& alert);
std::array<std::string*, kTextFieldCount> textFields(Alert& alert);

// Creates the Alert table when it is missing. A failure is printed as one
// line; start-up goes on.
void setupDatabaseTable(sql::Pool& database);

// The statement setupDatabaseTable runs, exactly as sent.
extern const std::string_view kCreateTableStatement;

}  // namespace alerts
