// Settings of the signing service, read from the "settings" object of its component registry
// entry. Secrets are never part of them: passwords and PINs come from files only their owner can
// read (see ReadSecretFile).
#pragma once

#include <json/value.h>

#include <cstddef>
#include <string>

#include "services/consent/consent.h"
#include "services/openssl/text_codec.h"
#include "services/openssl/timestamp_settings.h"

namespace sb::openssl_service {

enum class KeySource { kNone, kPkcs12, kPem, kPkcs11 };

// Bounds of every XML text the service parses: documents, stylesheets, signatures, property
// fragments, and the input of a stylesheet run. They are checked on the text before the parser
// sees it, so that a text past them costs no more than one pass over its bytes.
struct XmlLimits {
  std::size_t max_bytes = 32u << 20;
  std::size_t max_nodes = 1000000;  // elements, attributes, text runs, comments, PIs, CDATA
  std::size_t max_attributes = 256;  // per element, namespace declarations included
  std::size_t max_depth = 256;
};

// Bounds of every run of a caller's stylesheet (while signing and while verifying).
struct XsltLimits {
  int time_ms = 5000;
  std::size_t memory_bytes = 256u << 20;
  // XPath operations of the run, and separately its executed instructions.
  unsigned long operations = 100000000;
};

struct Settings {
  KeySource key_source = KeySource::kNone;
  // kPkcs12: file; kPem: key_file, certificate_file, chain_file (optional).
  std::string file;
  std::string key_file;
  std::string certificate_file;
  std::string chain_file;
  std::string password_file;  // optional, kPkcs12 and kPem
  // kPkcs11: the engine module, and the key and certificate as PKCS#11 URIs naming the token
  // by its label.
  std::string module;
  std::string key_uri;
  std::string certificate_uri;
  std::string token_label;
  std::string key_object;
  std::string certificate_object;
  std::string pin_file;  // optional: without it the token is used without login
  std::string digest;    // "sha256" (default), "sha384", "sha512"; GOST keys always use their own
  std::string trust_anchors_file;
  bool validate_chain = false;
  XmlLimits xml;
  XsltLimits xslt;
  TextMode text_mode = TextMode::kAuto;

  // Signature time-stamps ("timestamp"; see timestamp_settings.h).
  TimestampSettings timestamp;

  // Consent and PIN entry (ParseConsentSettings): the policy, how the user is asked, and whether
  // a token's PIN comes from the user (key.pin = "ask").
  consent::Settings consent;
  bool ask_pin = false;
};

// Throws ServiceError with a description of the first wrong member (CheckSettings of
// settings_check.h, then what only the service can judge). Relative paths in `settings` count from
// the current folder: give them through WithAbsolutePaths (settings_check.h) first.
Settings ParseSettings(const Json::Value& settings);

struct SettingProblem;
// "Ошибка настройки службы подписи: параметр «digest» должен быть одним из: sha256, sha384, sha512".
std::string DescribeSettingProblem(const SettingProblem& problem);

// The consent members of the settings into `s` (called by ParseSettings):
//   "consent": "ask" (default) | "allow" | "deny"   what happens before a signing the page asks to
//              have shown: ask the user, sign without asking, refuse without asking;
//   "pinentry": the pinentry program (default "pinentry", the system's choice);
//   "consentTimeoutSeconds": how long a dialog waits (10..3600, default 120);
//   "consentLines": lines of a document's text shown at most (0..200, default 20);
//   "consentHiddenData": "show" (default) | "refuse"   an XML signing whose stylesheet's output
//              leaves out data of the document: list that data in the dialog, or refuse;
//   "key": {"pin": "ask"}: a token's PIN typed by the user (pkcs11 only, not with pinFile).
void ParseConsentSettings(const Json::Value& settings, Settings& s);

// The content of a file a setting names (`setting`, e.g. "key.keyFile"); `what` says what the file
// is ("файл ключа"). Refused unless it is a regular file of at most `max_size` bytes: a FIFO or a
// device fails at once and is never waited on. With `owner_only`, also unless it is owned by the
// current user, readable by nobody else and not reached through a symbolic link. Descriptions
// name the setting, never the path (the path goes to the log only).
std::string ReadSettingFile(const std::string& path, const std::string& setting, const std::string& what,
                            bool owner_only, std::size_t max_size);

// The content of a secret file (a password, a PIN), without one trailing line break, under the
// owner-only rules of ReadSettingFile; `what` names the secret. The content never appears in an
// error.
std::string ReadSecretFile(const std::string& path, const char* what, const std::string& setting);

// Overwrites a secret before its memory is released.
void WipeSecret(std::string& secret);

}  // namespace sb::openssl_service
