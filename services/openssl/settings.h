// Settings of the signing service, read from the "settings" object of its component registry
// entry. Secrets are never part of them: passwords and PINs come from files only their owner can
// read (see ReadSecretFile).
#pragma once

#include <json/value.h>

#include <string>

#include "services/openssl/text_codec.h"

namespace sb::openssl_service {

enum class KeySource { kNone, kPkcs12, kPem, kPkcs11 };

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
  int xslt_time_limit_ms = 5000;
  TextMode text_mode = TextMode::kAuto;
};

// Throws ServiceError with a description of the first wrong member.
Settings ParseSettings(const Json::Value& settings);

// The content of a secret file, without one trailing line break. Refused unless it is a regular
// file (not reached through a symbolic link) owned by the current user and readable by nobody
// else; `what` names the secret in the description. The content never appears in an error.
std::string ReadSecretFile(const std::string& path, const char* what);

// Overwrites a secret before its memory is released.
void WipeSecret(std::string& secret);

}  // namespace sb::openssl_service
