#include "alerts/alert.h"

#include "output.h"

namespace alerts {

const std::string_view kCreateTableStatement =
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
    "\t\t)";

std::array<const std::string*, kTextFieldCount> textFields(const Alert& a) {
  return {&a.MedicalOrTrauma,  &a.Age, &a.Sex,           &a.NhsNumber, &a.HeartRate,     &a.RespiratoryRate,
          &a.OxygenSaturation, &a.Gcs, &a.BloodPressure, &a.Eta,       &a.Interventions, &a.BackgroundInfo};
}

std::array<std::string*, kTextFieldCount> textFields(Alert& a) {
  return {&a.MedicalOrTrauma,  &a.Age, &a.Sex,           &a.NhsNumber, &a.HeartRate,     &a.RespiratoryRate,
          &a.OxygenSaturation, &a.Gcs, &a.BloodPressure, &a.Eta,       &a.Interventions, &a.BackgroundInfo};
}

void setupDatabaseTable(sql::Pool& database) {
  if (auto failed = database.exec(kCreateTableStatement)) printLine(failed->text);
}

}  // namespace alerts
