// The names and rules of the default signing service's settings that the service reads
// (settings.cpp, credentials.cpp) and that `signbridge doctor` checks (tools/doctor_checks.h): one
// place for both, so that the tool judges the settings as the service reads them.
#pragma once

#include <string_view>

namespace sb::openssl_service::settings_schema {

// The class identifier of the default service; its registration carries these settings.
inline constexpr char kClsid[] = "{6D1F4C52-8E0B-4A57-B3C9-2F7E91A04D86}";

// "key": where the signing key is.
inline constexpr char kKey[] = "key";
inline constexpr char kSource[] = "source";
inline constexpr char kSourcePkcs12[] = "pkcs12";
inline constexpr char kSourcePem[] = "pem";
inline constexpr char kSourcePkcs11[] = "pkcs11";

// The members of "key" that name files.
inline constexpr char kFile[] = "file";                        // pkcs12, required
inline constexpr char kKeyFile[] = "keyFile";                  // pem, required
inline constexpr char kCertificateFile[] = "certificateFile";  // pem, required
inline constexpr char kChainFile[] = "chainFile";              // pem
inline constexpr char kPasswordFile[] = "passwordFile";        // pkcs12, pem
inline constexpr char kPinFile[] = "pinFile";                  // pkcs11
inline constexpr char kModule[] = "module";                    // pkcs11
// In the order doctor looks at them.
inline constexpr const char* kKeyFileMembers[] = {kFile,         kKeyFile, kCertificateFile, kChainFile,
                                                  kPasswordFile, kPinFile, kModule};

// The further members of a pkcs11 "key".
inline constexpr char kToken[] = "token";
inline constexpr char kObject[] = "object";
inline constexpr char kCertificateObject[] = "certificateObject";
inline constexpr char kPin[] = "pin";
inline constexpr char kPinAsk[] = "ask";

// A key file that holds a secret: the service reads it only when it is the user's own, readable by
// nobody else and not reached through a symbolic link. Passwords and PINs always; a key file
// (pkcs12 "file", pem "keyFile") when no password protects it.
constexpr bool IsSecretKeyFile(std::string_view member, bool has_password) {
  return member == kPasswordFile || member == kPinFile || (!has_password && (member == kFile || member == kKeyFile));
}

// The owner-only rule for such files: owned by the reading user, no access for group or others.
constexpr bool IsPrivateMode(unsigned owner, unsigned user, unsigned mode) {
  return owner == user && (mode & 077u) == 0;
}

// "consent": what happens before a signing the page asks to have shown.
inline constexpr char kConsent[] = "consent";
inline constexpr char kConsentAsk[] = "ask";  // the default
inline constexpr char kConsentAllow[] = "allow";
inline constexpr char kConsentDeny[] = "deny";
// "pinentry": the program that asks, a name looked up in PATH or a path.
inline constexpr char kPinentry[] = "pinentry";
inline constexpr char kDefaultPinentry[] = "pinentry";

}  // namespace sb::openssl_service::settings_schema
