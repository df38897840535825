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
// The characters each text column holds: VARCHAR(100) in the table.
constexpr std::size_t kFieldCharacters = 100;

// One text field of an alert: its table column (named as the field), the
// form key the crew's form posts it under, and the member that holds it.
struct AlertColumn {
  std::string_view column;
  std::string_view formKey;
  std::string Alert::*member;
};

// The one list of the text fields, in column order; the field names, the
// form keys and the statements are all derived from it. The last form key is
// "background" although the field is BackgroundInfo.
inline constexpr std::array<AlertColumn, kTextFieldCount> kAlertColumns = {{
    {"MedicalOrTrauma", "medical-or-trauma", &Alert::MedicalOrTrauma},
    {"Age", "age", &Alert::Age},
    {"Sex", "sex", &Alert::Sex},
    {"NhsNumber", "nhs-number", &Alert::NhsNumber},
    {"HeartRate", "heart-rate", &Alert::HeartRate},
    {"RespiratoryRate", "respiratory-rate", &Alert::RespiratoryRate},
    {"OxygenSaturation", "oxygen-saturation", &Alert::OxygenSaturation},
    {"Gcs", "gcs", &Alert::Gcs},
    {"BloodPressure", "blood-pressure", &Alert::BloodPressure},
    {"Eta", "eta", &Alert::Eta},
    {"Interventions", "interventions", &Alert::Interventions},
    {"BackgroundInfo", "background", &Alert::BackgroundInfo},
}};

// Field names in column order, Id first.
inline constexpr std::array<std::string_view, kTextFieldCount + 1> kFieldNames = [] {
  std::array<std::string_view, kTextFieldCount + 1> names{"Id"};
  for (std::size_t i = 0; i < kTextFieldCount; ++i) {
    names[i + 1] = kAlertColumns[i].column;
  }
  return names;
}();

// The text fields of an alert in column order.
std::array<const std::string*, kTextFieldCount> textFields(const Alert& alert);
std::array<std::string*, kTextFieldCount> textFields(Alert& alert);

// Creates the Alert table when it is missing. A failure is printed as one
// line; start-up goes on.
void setupDatabaseTable(sql::Pool& database);

// The statement setupDatabaseTable runs, exactly as sent.
extern const std::string_view kCreateTableStatement;
// The statement that stores one alert, its twelve values as parameters.
extern const std::string_view kInsertStatement;

}  // namespace alerts
