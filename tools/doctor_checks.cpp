/*
 * Holds doctor's checks: the closing summary, whether a file is readable, the signing service's
 * settings, its key settings, and a live session with the host. Each check writes ok, missing or
 * problem lines to a DoctorReport. DescribeSettingProblem turns each problem from
 * openssl_service::CheckSettings into one sentence. CheckHostSession starts the host as a browser
 * would, with the extension's origin as argument, and exchanges framed JSON messages with it
 * through AskHost.
 */
#include "tools/doctor_checks.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cstdint>
#include <fstream>
#include <sstream>

#include "process/child_process.h"
#include "protocol/frame.h"
#include "services/openssl/settings_schema.h"
#include "tools/browser_registration.h"
#include "tools/host_exchange.h"
#include "tools/printable.h"
#include "tools/utf8_path.h"

namespace sb::tools {

namespace fs = std::filesystem;

// The exit status comes from faults_. Zero prints the all-clear line and returns 0. Otherwise the
// count is printed, worded "thing" for one and "things" for more, and 1 is returned.
int DoctorReport::Finish() {
  if (faults_ == 0) {
    out_ << "Everything needed is in place.\n";
    return 0;
  }
  out_ << faults_ << (faults_ == 1 ? " thing needs" : " things need") << " fixing.\n";
  return 1;
}

bool ReadableFile(const std::string& path) {
  const fs::path file = PathFromUtf8(path);
  std::error_code ec;
  // A directory or other non-regular entry is refused before opening. An existing file that cannot
  // be opened also gives false.
  if (!fs::is_regular_file(file, ec)) return false;
  std::ifstream in(file, std::ios::binary);
  return static_cast<bool>(in);
}

std::string DescribeSettingProblem(const openssl_service::SettingProblem& problem) {
  using Kind = openssl_service::SettingProblem::Kind;
  using openssl_service::settings_schema::ValueKind;
  const std::string setting = Printable(problem.setting);
  const std::string value = Printable(problem.value);
  const std::string named = "setting " + setting + " ";
  // Most kinds have a fixed sentence. kMalformed and kWrongType fall through to a sentence chosen
  // by the rule's value kind.
  switch (problem.kind) {
    case Kind::kUnknown:
      return "unknown setting " + setting + (problem.nearest.empty() ? "" : " — did you mean " + problem.nearest + "?");
    case Kind::kNotForSource:
      return named + "is not read with key.source \"" + problem.other + "\"";
    case Kind::kMissing:
      return named + "is missing";
    case Kind::kEmpty:
      return named + "is empty";
    case Kind::kConflict:
      return "settings " + setting + " and " + problem.other + " cannot be set together";
    case Kind::kNeeds:
      return named + "is true, which needs " + problem.other + " (a PEM file of trusted root certificates)";
    case Kind::kNotAllowed:
    case Kind::kOutOfRange:
      return named + "is " + value + "; allowed: " + openssl_service::AllowedValues(*problem.rule);
    case Kind::kMalformed:
    case Kind::kWrongType:
      break;
  }
  // Without a rule, the problem concerns the settings as a whole rather than a single setting.
  if (problem.rule == nullptr) return "the settings must be a JSON object";
  switch (problem.rule->kind) {
    case ValueKind::kMembers:
      return named + "is " + value + "; it must be a JSON object";
    case ValueKind::kBool:
      return named + "is " + value + "; allowed: true, false";
    case ValueKind::kInteger:
      return named + "is " + value + "; allowed: a whole number " + openssl_service::AllowedValues(*problem.rule);
    case ValueKind::kUrls:
      return named + "is " + value + "; it must list http://host[:port]/path addresses, without a user or password";
    case ValueKind::kOid:
      // An object identifier gets its own wording only when malformed. A wrong type falls to the
      // closing "must be a string", as do text, path and program values.
      if (problem.kind == Kind::kMalformed) return named + "is " + value + "; it must be an object identifier like 1.2.3.4";
      break;
    case ValueKind::kChoice:
      return named + "is " + value + "; allowed: " + openssl_service::AllowedValues(*problem.rule);
    case ValueKind::kText:
    case ValueKind::kPath:
    case ValueKind::kProgram:
      break;
  }
  return named + "is " + value + "; it must be a string";
}

bool CheckServiceSettings(const Json::Value& settings, const SettingsPlace& place, DoctorReport& report) {
  const std::vector<openssl_service::SettingProblem> problems = openssl_service::CheckSettings(settings);
  // Every problem is reported, each tagged with where the settings are kept. The ok line appears
  // only when there are none, matching the returned value.
  for (const auto& problem : problems) report.Problem(DescribeSettingProblem(problem) + " (in " + place.kept_in + ")");
  if (problems.empty()) report.Ok("the signing service's settings are all known and within their allowed values");
  return problems.empty();
}

void CheckKeySettings(const Json::Value& settings, const fs::path& base, const SettingsPlace& place,
                      DoctorReport& report) {
  namespace schema = openssl_service::settings_schema;
  const Json::Value& key = settings[schema::kKey];
  if (!key.isObject()) {
    report.Missing("no signing key is set: add a \"key\" object to " + place.add_to +
                   " (source pkcs12 with file, or pem with keyFile and certificateFile, or pkcs11)");
    return;
  }
  // A missing or non-string source becomes "" and is refused like an unknown one, which ends the
  // key checks.
  const std::string source = key[schema::kSource].isString() ? key[schema::kSource].asString() : "";
  if (source != schema::kSourcePkcs12 && source != schema::kSourcePem && source != schema::kSourcePkcs11) {
    report.Problem("the key settings in " + place.kept_in + " name no known \"source\" (pkcs12, pem or pkcs11)");
    return;
  }
  bool fine = true;
  // Whether a password file is set decides, together with the member name, if that member's file
  // is checked as a secret.
  const bool has_password = key[schema::kPasswordFile].isString() && !key[schema::kPasswordFile].asString().empty();
  for (const char* member : schema::kKeyFileMembers) {
    // Only members given as non-empty strings are checked. A relative path is resolved against
    // base rather than the working directory.
    if (!key[member].isString() || key[member].asString().empty()) continue;
    fs::path path = PathFromUtf8(key[member].asString());
    if (path.is_relative()) path = base / path;
    const std::string problem = KeyFileProblem(path, schema::IsSecretKeyFile(member, has_password));
    if (!problem.empty()) {
      report.Problem(std::string("the key setting \"") + member + "\" names " + Printable(Utf8(path)) + problem);
      fine = false;
    }
  }
  // The members each source requires are checked after the files, so one run can report several
  // faults. pkcs11 has no required member here.
  if (source == schema::kSourcePkcs12 && !key[schema::kFile].isString()) {
    report.Problem("the pkcs12 key settings have no \"file\"");
    fine = false;
  }
  if (source == schema::kSourcePem && (!key[schema::kKeyFile].isString() || !key[schema::kCertificateFile].isString())) {
    report.Problem("the pem key settings need \"keyFile\" and \"certificateFile\"");
    fine = false;
  }
  if (fine) report.Ok("signing key settings (" + source + ") name readable files");
}

namespace {

// One request to the host; false with the reason in `error` when no reply came.
bool AskHost(process::ChildProcess& child, const Json::Value& request, Json::Value& reply, std::string& error) {
  std::string body;
  std::uint32_t announced = 0;
  switch (ExchangeFrames(child, Json::writeString(Json::StreamWriterBuilder(), request), body,
                         protocol::kMaxHostMessage, announced)) {
    // kNotSent and kNoReply are reported with the same wording.
    case Exchange::kAnswered:
      break;
    case Exchange::kNotSent:
    case Exchange::kNoReply:
      error = "it ended without answering";
      return false;
    case Exchange::kTooLong:
      error = "its reply is larger than a browser accepts";
      return false;
    case Exchange::kCutShort:
      error = "its reply was cut short";
      return false;
  }
  Json::CharReaderBuilder builder;
  std::string parse_error;
  std::istringstream in(body);
  // The reply must parse and be a JSON object; an array or a bare value counts as no usable reply.
  if (!Json::parseFromStream(builder, in, &reply, &parse_error) || !reply.isObject()) {
    error = "its reply is not a JSON object";
    return false;
  }
  return true;
}

}  // namespace

void CheckHostSession(const std::string& host, DoctorReport& report) {
  process::ChildProcess child;
  std::string error;
  if (!child.Start({host, std::string("chrome-extension://") + browser::kExtensionId + "/"}, {}, error)) {
    report.Problem("the host cannot be started: " + error);
    return;
  }
  Json::Value request(Json::objectValue), reply;
  request["id"] = 1;
  request["context"] = "doctor";
  request["method"] = "CreateBinaryBase64CryptoContext";
  if (!AskHost(child, request, reply, error)) {
    report.Problem("the host was started but " + error);
  } else if (reply["data"]["result"].asInt() != 0) {
    report.Problem("the host cannot use the signing service; it answers: " + reply["data"]["error"].asString());
  } else {
    report.Ok("the host starts and opens a context in the signing service");
    // After success, the opened context is closed with a second request whose outcome is not
    // checked.
    request["id"] = 2;
    request["method"] = "CloseCryptoContext";
    AskHost(child, request, reply, error);
  }
  // The host's input is closed before waiting for it. Every path past a successful start waits for
  // the process.
  child.CloseInput();
  std::string description;
  child.Wait(description);
}

}  // namespace sb::tools
