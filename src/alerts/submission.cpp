#include "alerts/submission.h"

#include <array>
#include <cctype>
#include <vector>

#include "http/form.h"
#include "http/text.h"
#include "output.h"

namespace alerts {

const std::string_view kInsertStatement =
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
    "\t\tBackgroundInfo) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";

namespace {

// Form keys in field order; the last one is "background" although the field
// is BackgroundInfo.
constexpr std::array<std::string_view, kTextFieldCount> kFormKeys = {
    "medical-or-trauma", "age", "sex", "nhs-number", "heart-rate", "respiratory-rate",
    "oxygen-saturation", "gcs", "blood-pressure", "eta", "interventions", "background"};

constexpr std::string_view kFallbackParamedicUrl = "http://localhost:3333/paramedic";
constexpr std::size_t kMaxHostLength = 255;  // longest DNS name; anything longer is not reflected

bool isRegNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool validPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

// host[:port] where host is a reg-name or IPv4 address (letters, digits,
// "-", ".", "_", "~") or a bracketed IPv6 address. Nothing else is put into
// the Location header.
bool wellFormedHost(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostLength) return false;
  std::string_view port;
  if (host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos || close < 3) return false;
    for (char c : host.substr(1, close - 1))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    std::string_view rest = host.substr(close + 1);
    if (rest.empty()) return true;
    return rest.front() == ':' && validPort(rest.substr(1));
  }
  size_t colon = host.find(':');
  std::string_view name = host.substr(0, colon);
  if (name.empty()) return false;
  for (char c : name)
    if (!isRegNameChar(c)) return false;
  if (colon == std::string_view::npos) return true;
  return validPort(host.substr(colon + 1));
}

void answerStored(const http::Request& request, http::ResponseWriter& response) {
  std::string url = paramedicPageUrl(request);
  response.setHeader("Location", url);
  response.setStatus(302);
  if (request.method == "GET" || request.method == "HEAD")
    response.setHeader("Content-Type", "text/html; charset=utf-8");
  if (request.method == "GET") response.write("<a href=\"" + http::htmlEscape(url) + "\">Found</a>.\n\n");
}

// The crew must never believe an alert was sent when it was not.
void answerNotStored(http::ResponseWriter& response, bool noConnection) {
  response.setStatus(noConnection ? 503 : 500);
  response.setHeader("Content-Type", "text/html; charset=utf-8");
  response.setHeader("Cache-Control", "no-store");
  response.write(
      "<!DOCTYPE html>\n"
      "<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>Alert NOT sent</title><link rel=\"stylesheet\" href=\"/styles/site.css\"></head>\n"
      "<body class=\"failure\"><main>\n"
      "<h1>Alert NOT sent</h1>\n"
      "<p><strong>This alert was NOT stored. The emergency department has NOT received it.</strong></p>\n"
      "<p>Press your browser's Back button to return to the form with what you typed, and send it "
      "again. If it fails again, phone the emergency department.</p>\n"
      "<p><a class=\"button\" href=\"/paramedic\">Open a new, empty form</a></p>\n"
      "</main></body></html>\n");
}

}  // namespace

Alert alertFromForm(http::Request& request) {
  http::Form form = http::readForm(request);
  Alert alert;
  auto fields = textFields(alert);
  for (size_t i = 0; i < kTextFieldCount; ++i) *fields[i] = std::string(form.value(kFormKeys[i]));
  return alert;
}

std::string paramedicPageUrl(const http::Request& request) {
  auto host = request.header("Host");
  if (host && wellFormedHost(*host)) return "http://" + std::string(*host) + "/paramedic";
  return std::string(kFallbackParamedicUrl);
}

void postParamedicForm(sql::Pool& database, http::Request& request, http::ResponseWriter& response) {
  Alert alert = alertFromForm(request);
  // A body that broke off mid-way would be stored as an alert of empty
  // fields that no crew sent: store nothing. The sender has usually gone.
  if (request.body != nullptr && request.body->broken()) {
    response.setStatus(400);
    response.setHeader("Content-Type", "text/plain; charset=utf-8");
    response.write("The alert did not arrive whole and was NOT stored.\n");
    return;
  }

  sql::DbResult<sql::Statement> prepared = database.prepare(kInsertStatement);
  if (!prepared.ok()) {
    printLine(prepared.error().text);
    answerNotStored(response, prepared.error().noConnection);
    return;
  }
  sql::Statement& statement = prepared.value();
  std::vector<std::string_view> params;
  params.reserve(kTextFieldCount);
  for (const std::string* field : textFields(alert)) params.emplace_back(*field);

  sql::DbResult<std::uint64_t> executed = statement.execute(params);
  statement.close();
  if (!executed.ok()) {
    printLine(executed.error().text);
    answerNotStored(response, executed.error().noConnection);
    return;
  }
  if (executed.value() != 1) {
    printLine("<nil>");
    answerNotStored(response, false);
    return;
  }
  answerStored(request, response);
}

}  // namespace alerts
