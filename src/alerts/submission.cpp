#include "alerts/submission.h"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "alerts/receipt.h"
#include "alerts/store.h"
#include "http/fetch_site.h"
#include "http/form.h"
#include "http/redirect.h"
#include "output.h"
#include "text/byte_size.h"
#include "text/html_escape.h"

namespace alerts {

namespace {

constexpr std::string_view kFallbackParamedicUrl = "http://localhost:3333/paramedic";

// The form keys of a delivery; none of them is stored in Alert.
constexpr std::string_view kDeliveryKeyField = "delivery-key";
constexpr std::string_view kQueuedAtField = "queued-at";
constexpr std::string_view kReplacesKeyField = "replaces-key";

// The keys read from a submission: the twelve fields in column order, then
// the delivery fields. The form keeps the first value of these alone.
constexpr std::size_t kFormKeyCount = kTextFieldCount + 3;
constexpr std::array<std::string_view, kFormKeyCount> kFormKeys = [] {
  std::array<std::string_view, kFormKeyCount> keys{};
  for (std::size_t i = 0; i < kTextFieldCount; ++i) {
    keys[i] = kAlertColumns[i].formKey;
  }
  keys[kTextFieldCount] = kDeliveryKeyField;
  keys[kTextFieldCount + 1] = kQueuedAtField;
  keys[kTextFieldCount + 2] = kReplacesKeyField;
  return keys;
}();

// What the insert sends beside its twelve values, in bytes: the command, the
// statement id, flags and count, the null bitmap, the types and each value's
// length prefix, with room to spare.
constexpr std::size_t kInsertPacketRoom = 256;

// A stored alert sends the browser back to the form, with a link for GET.
constexpr http::RedirectRules kBackToForm{302, http::QueryEcho::kNone,
                                          http::RedirectBody::kLinkForGet};

void answerStored(const http::Request& request, http::ResponseWriter& response) {
  http::sendRedirect(request, response, paramedicPageUrl(request), kBackToForm);
}

// Why an alert was not stored, in words a crew can act on, and what to do.
struct NotStored {
  int status;
  std::string_view reason;
  std::string_view advice;
};

// The same with a reason made for the request at hand.
struct NotStoredBecause {
  int status;
  std::string reason;
  std::string_view advice;
};

constexpr std::string_view kSendAgain =
    "Press your browser's Back button to return to the form with what you typed, and send it "
    "again. If it fails again, phone the emergency department.";
constexpr std::string_view kUseTheForm =
    "Open the form below, type the alert in it and send it from there. If that fails too, "
    "phone the emergency department.";

constexpr NotStored kDatabaseDown{503, "The database could not be reached.", kSendAgain};
constexpr NotStored kDatabaseFailed{500, "The database reported an error.", kSendAgain};
// A value the database refused as too long (ER_DATA_TOO_LONG) passed the
// columns' width.
const std::string kLongerThanColumn =
    "longer than " + std::to_string(kFieldCharacters) + " characters";
const std::string kFieldTooLongReason = "A field is " + kLongerThanColumn + ".";
const std::string kFieldTooLongAdvice =
    "Press your browser's Back button to return to the form with what you typed, shorten the "
    "field that is " +
    kLongerThanColumn + ", and send it then.";
const NotStored kFieldTooLong{422, kFieldTooLongReason, kFieldTooLongAdvice};
constexpr NotStored kUnstorableCharacters{
    422, "A field holds characters that the database cannot store.",
    "Press your browser's Back button to return to the form with what you typed, replace unusual "
    "symbols in the fields with plain letters, and send it then."};
constexpr NotStored kDidNotArriveWhole{
    400, "The alert did not arrive whole.",
    "Check the network connection, then press your browser's Back button to return to the form "
    "with what you typed and send it again. If it fails again, phone the emergency department."};
constexpr NotStored kUnreadable{400, "The form could not be read.", kUseTheForm};
constexpr std::string_view kSendFewerParts =
    "Press your browser's Back button to return to the form with what you typed, shorten the "
    "longest fields, and send it then. If the form was sent by a program, send fewer parts.";
constexpr NotStored kNotAForm{415, "The alert was not sent as a form.", kUseTheForm};
constexpr std::string_view kShortenFields =
    "Press your browser's Back button to return to the form with what you typed, shorten the "
    "longest fields, and send it then.";
// The delivery fields are written by the form's own script, so a crew
// cannot mend them by hand: a new form can.
const std::string kBadDeliveryKey =
    "The delivery-key field is malformed: it must be " + std::to_string(kMinDeliveryKey) + " to " +
    std::to_string(kMaxDeliveryKey) + " letters, digits or hyphens.";
const std::string kBadReplacesKey =
    "The replaces-key field is malformed: it must be " + std::to_string(kMinDeliveryKey) + " to " +
    std::to_string(kMaxDeliveryKey) + " letters, digits or hyphens.";
constexpr std::string_view kBadQueuedAt =
    "The queued-at field is malformed: it must be a time in milliseconds since 1970, digits "
    "only.";
constexpr std::string_view kKeptEarlierVersion =
    "If the changes matter, phone the emergency department, or open a new form below and send "
    "the alert again as a new alert.";
constexpr NotStored kForeignSite{
    403, "The alert was sent from another web site.",
    "Alerts are taken only from this service's own form. Open it below and send the alert from "
    "there."};

// MySQL server errors that refuse a value the column cannot take, as against
// a failure of the database itself.
std::optional<NotStored> refusedValue(unsigned code) {
  switch (code) {
    case 1406:  // ER_DATA_TOO_LONG
      return kFieldTooLong;
    case 1366:  // ER_TRUNCATED_WRONG_VALUE_FOR_FIELD: bytes the character set cannot hold
    case 1300:  // ER_INVALID_CHARACTER_STRING
      return kUnstorableCharacters;
    default:
      return std::nullopt;
  }
}

// What the top of a "NOT stored" page says.
struct Headline {
  std::string_view title;
  std::string_view summary;
};
constexpr Headline kAlertNotStored{
    "Alert NOT sent", "This alert was NOT stored. The emergency department has NOT received it."};
constexpr Headline kChangesNotStored{
    "Changes NOT sent",
    "These changes were NOT stored. The emergency department has an earlier version of this "
    "alert."};

// An alert not stored this long after the device queued it will not reach
// the department in time by itself; the form's outbox says the same.
constexpr std::chrono::minutes kPhoneAfter{10};
// A queued-at past these bounds of the server's clock says the device's clock
// is wrong, so it tells nothing of how long the alert has waited.
constexpr std::chrono::minutes kQueuedAheadAtMost{1};
constexpr std::chrono::hours kQueuedAgoAtMost{24};

bool phoneNow(std::optional<std::int64_t> queuedAtMs) {
  if (!queuedAtMs) {
    return false;
  }
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const std::chrono::milliseconds waited = now - std::chrono::milliseconds(*queuedAtMs);
  return waited >= kPhoneAfter && waited <= kQueuedAgoAtMost && waited >= -kQueuedAheadAtMost;
}

// The crew must never believe an alert was sent when it was not. This page
// is written here rather than from a template on purpose: it must reach the
// crew whatever else is wrong, a templates directory that is missing,
// unreadable or broken included, and it needs no more than escaped text.
void answerNotStored(http::ResponseWriter& response, const NotStored& why,
                     const Headline& headline = kAlertNotStored,
                     std::optional<std::int64_t> queuedAtMs = std::nullopt) {
  response.setStatus(why.status);
  response.setHeader("Content-Type", "text/html; charset=utf-8");
  response.setHeader("Cache-Control", "no-store");
  std::string page =
      "<!DOCTYPE html>\n"
      "<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>";
  page += text::htmlEscape(headline.title);
  page +=
      "</title><link rel=\"stylesheet\" href=\"/styles/site.css\"></head>\n"
      "<body class=\"failure\"><main>\n"
      "<h1>";
  page += text::htmlEscape(headline.title);
  page += "</h1>\n<p><strong>";
  page += text::htmlEscape(headline.summary);
  page += "</strong></p>\n<p id=\"reason\">";
  page += text::htmlEscape(why.reason);
  page += "</p>\n<p>";
  page += text::htmlEscape(why.advice);
  page += "</p>\n";
  if (phoneNow(queuedAtMs)) {
    page += "<p id=\"phone\"><strong>Not yet stored after " + std::to_string(kPhoneAfter.count()) +
            " min: phone the department.</strong></p>\n";
  }
  page +=
      "<p><a class=\"button\" href=\"/paramedic\">Open a new, empty form</a></p>\n"
      "</main></body></html>\n";
  response.write(page);
}

// Why the form of a submission could not be read, naming what could not.
NotStoredBecause formProblem(const http::Request& request, const http::FormReading& reading) {
  // The key as sent: at most kMaxFaultKey bytes of anything, shown as text.
  const std::string key = "\"" + reading.faultKey + "\"";
  switch (reading.detail) {
    case http::FormDetail::kMethodWithoutForm:
      return {400,
              "The form could not be read: the method " + request.method +
                  " carries no form here (a form is sent with POST).",
              kUseTheForm};
    case http::FormDetail::kBadEscape:
      return {400,
              "The form could not be read: the field " + key +
                  " holds a percent sign that is not followed by two hexadecimal digits.",
              kUseTheForm};
    case http::FormDetail::kSemicolonInPair:
      return {400, "The form could not be read: the field " + key + " holds a semicolon.",
              kUseTheForm};
    case http::FormDetail::kValuesTooLarge:
      return {413, "The alert is larger than the database takes in one piece.", kShortenFields};
    case http::FormDetail::kNone:
      break;
  }
  // The limits are stated as the server keeps them.
  const http::Limits& limits = *request.limits;
  const NotStored* why = &kUnreadable;
  switch (reading.fault) {
    case http::FormFault::kTooLarge:
      return {
          413,
          "The alert is larger than the " + text::byteSize(limits.maxUrlencodedBody) + " limit.",
          kShortenFields};
    case http::FormFault::kOverMultipartLimits:
      return {413,
              "The form is over its limits of " + std::to_string(limits.maxMultipartParts) +
                  " parts, " + std::to_string(limits.maxMultipartHeaders) + " part headers and " +
                  text::byteSize(limits.maxMultipartTextBytes) + " of text.",
              kSendFewerParts};
    case http::FormFault::kNotAForm:
      why = &kNotAForm;
      break;
    case http::FormFault::kBroken:
      why = &kDidNotArriveWhole;
      break;
    case http::FormFault::kMalformed:
    case http::FormFault::kNone:
      break;
  }
  return {why->status, std::string(why->reason), why->advice};
}

// The bytes the values of one alert may take in all: what the database
// takes in one packet, less the rest of the insert. Values past it could
// never be stored, and are refused while the form is read, so no more than
// that is held; before any connection has told the limit there is none.
std::size_t valueBound(const sql::Pool& database) {
  std::size_t packet = database.packetLimit();
  return packet > kInsertPacketRoom ? packet - kInsertPacketRoom : SIZE_MAX;
}

// Reads the delivery fields into delivery, or says which one is malformed.
std::optional<std::string_view> deliveryProblem(const http::Form& form, Delivery& delivery) {
  // An empty field counts as absent: a form page whose script did not run
  // sends its hidden fields empty.
  std::string_view key = form.value(kDeliveryKeyField);
  if (!key.empty() && !isDeliveryKey(key)) {
    return kBadDeliveryKey;
  }
  std::string_view queuedAt = form.value(kQueuedAtField);
  std::optional<std::int64_t> queued = parseQueuedAt(queuedAt);
  if (!queuedAt.empty() && !queued) {
    return kBadQueuedAt;
  }
  std::string_view replaces = form.value(kReplacesKeyField);
  if (!replaces.empty() && !isDeliveryKey(replaces)) {
    return kBadReplacesKey;
  }
  delivery.key = std::string(key);
  delivery.queuedAt = queued;
  delivery.replacesKey = std::string(replaces);
  return std::nullopt;
}

}  // namespace

Alert alertFromForm(http::Form& form) {
  Alert alert;
  auto fields = textFields(alert);
  for (size_t i = 0; i < kTextFieldCount; ++i) {
    // Moved: the value the form decoded is the one stored, never a copy.
    int slot = form.slotFor(kAlertColumns[i].formKey);
    *fields[i] = slot < 0 ? std::string() : form.take(static_cast<std::size_t>(slot));
  }
  return alert;
}

std::string paramedicPageUrl(const http::Request& request) {
  return http::urlOnRequestHost(request, "/paramedic").value_or(std::string(kFallbackParamedicUrl));
}

void postParamedicForm(sql::Pool& database, http::Request& request,
                       http::ResponseWriter& response) {
  // A page of another site may make the crew's browser send a form (it
  // names its Origin) or fetch the address (an image, a link, a probe: no
  // Origin, but Sec-Fetch-Site says cross-site).
  if (http::fromAnotherSite(request)) {
    answerNotStored(response, kForeignSite);
    return;
  }
  // The whole body is read and its framing checked before anything is
  // stored: a fault found later could no longer undo the row.
  http::FormReading reading =
      http::readFormChecked(request, http::FormRequest{kFormKeys, valueBound(database)});
  if (reading.fault != http::FormFault::kNone) {
    const NotStoredBecause why = formProblem(request, reading);
    answerNotStored(response, NotStored{why.status, why.reason, why.advice});
    return;
  }
  // A request with no body at all (a GET, an empty POST) or a form with none
  // of the twelve keys is stored as an alert of empty fields on purpose: the
  // table records every submission the service accepted, and the tests pin
  // it. Only a body that cannot be read is refused above.
  Alert alert = alertFromForm(reading.form);

  Delivery delivery;
  if (std::optional<std::string_view> problem = deliveryProblem(reading.form, delivery)) {
    answerNotStored(response, NotStored{400, *problem, kUseTheForm});
    return;
  }

  StoreOutcome outcome = storeAlert(database, alert, delivery);
  switch (outcome.kind) {
    case StoreOutcome::Kind::kStored:
    case StoreOutcome::Kind::kAlreadyStored:
      // A resend of what is stored gets the answer the first send got.
      break;
    case StoreOutcome::Kind::kConflict: {
      const std::string reason = "An earlier version of this alert is already stored as alert " +
                                 std::to_string(outcome.alertId) + ". The changes were NOT stored.";
      answerNotStored(response, NotStored{409, reason, kKeptEarlierVersion}, kChangesNotStored);
      return;
    }
    case StoreOutcome::Kind::kFailed: {
      const sql::DbError& error = outcome.error;
      printLine(error.text);
      answerNotStored(
          response,
          error.noConnection ? kDatabaseDown : refusedValue(error.code).value_or(kDatabaseFailed),
          kAlertNotStored, delivery.queuedAt);
      return;
    }
  }
  answerStored(request, response);
}

}  // namespace alerts
