// The names and rules of the default signing service's settings that the service reads
// (settings.cpp, credentials.cpp) and that `signbridge register` and `signbridge doctor` check
// (settings_check.h): one place for all, so that the tool judges the settings as the service
// reads them.
#pragma once

#include <cstdint>
#include <span>
#include <algorithm>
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

// ---------------------------------------------------------------------------------------------
// Every setting the service reads, with the type and the values it takes. A member that has no
// rule here is an unknown setting: the service refuses it, `register` refuses it and `doctor`
// reports it. A setting the service starts to read gets its rule here in the same change.

enum class ValueKind {
  kMembers,  // a JSON object whose members have rules of their own ("key.source" below "key")
  kText,     // a string (not empty when required)
  kPath,     // a file's path (not empty when required); a relative one counts from the settings' folder
  kProgram,  // a program: a name looked up in PATH, or a path (with a '/'), relative as kPath
  kChoice,   // one of `choices`
  kBool,     // true or false
  kInteger,  // a whole number in [min, max]
  kUrls,     // a non-empty list of http://host[:port]/path addresses without user information
  kOid,      // an object identifier in dotted form ("1.2.643.2.2")
};

// The key sources a member of "key" belongs to.
inline constexpr unsigned kForPkcs12 = 1, kForPem = 2, kForPkcs11 = 4, kForAnySource = 7;

struct SettingRule {
  std::string_view name;  // with its object's name: "digest", "key.source", "timestamp.urls"
  ValueKind kind;
  std::span<const std::string_view> choices{};
  std::int64_t min = 0;
  std::int64_t max = 0;
  bool required = false;  // within its object (for a member of "key": with a source it belongs to)
  unsigned sources = kForAnySource;
};

inline constexpr std::string_view kSourceChoices[] = {kSourcePkcs12, kSourcePem, kSourcePkcs11};
inline constexpr std::string_view kPinChoices[] = {kPinAsk};
inline constexpr std::string_view kDigestChoices[] = {"sha256", "sha384", "sha512"};
inline constexpr std::string_view kTextModeChoices[] = {"auto", "ansi", "utf16"};
inline constexpr std::string_view kConsentChoices[] = {kConsentAsk, kConsentAllow, kConsentDeny};
inline constexpr std::string_view kConsentHiddenDataChoices[] = {"show", "refuse"};

// The form of a kOid value, and of every object identifier a page or the settings give the
// service: digits separated by single dots, at least two arcs ("1.2.643.2.2").
inline bool IsDottedOid(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.' || text.find("..") != std::string_view::npos) return false;
  if (text.find('.') == std::string_view::npos) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

inline constexpr SettingRule kSettingRules[] = {
    {.name = "key", .kind = ValueKind::kMembers},
    {.name = "key.source", .kind = ValueKind::kChoice, .choices = kSourceChoices, .required = true},
    {.name = "key.file", .kind = ValueKind::kPath, .required = true, .sources = kForPkcs12},
    {.name = "key.keyFile", .kind = ValueKind::kPath, .required = true, .sources = kForPem},
    {.name = "key.certificateFile", .kind = ValueKind::kPath, .required = true, .sources = kForPem},
    {.name = "key.chainFile", .kind = ValueKind::kPath, .sources = kForPem},
    {.name = "key.passwordFile", .kind = ValueKind::kPath, .sources = kForPkcs12 | kForPem},
    {.name = "key.module", .kind = ValueKind::kPath, .sources = kForPkcs11},
    {.name = "key.token", .kind = ValueKind::kText, .required = true, .sources = kForPkcs11},
    {.name = "key.object", .kind = ValueKind::kText, .sources = kForPkcs11},
    {.name = "key.certificateObject", .kind = ValueKind::kText, .sources = kForPkcs11},
    {.name = "key.pinFile", .kind = ValueKind::kPath, .sources = kForPkcs11},
    {.name = "key.pin", .kind = ValueKind::kChoice, .choices = kPinChoices, .sources = kForPkcs11},
    {.name = "digest", .kind = ValueKind::kChoice, .choices = kDigestChoices},
    {.name = "trustAnchorsFile", .kind = ValueKind::kPath},
    {.name = "validateChain", .kind = ValueKind::kBool},
    {.name = "xsltTimeLimitMs", .kind = ValueKind::kInteger, .min = 1, .max = 600000},
    {.name = "xsltMemoryLimitMiB", .kind = ValueKind::kInteger, .min = 1, .max = 4096},
    {.name = "xsltOperationLimit", .kind = ValueKind::kInteger, .min = 1000, .max = 1000000000000},
    {.name = "xmlMaxDocumentBytes", .kind = ValueKind::kInteger, .min = 1024, .max = 1 << 30},
    {.name = "xmlMaxNodes", .kind = ValueKind::kInteger, .min = 10, .max = 100000000},
    {.name = "xmlMaxAttributes", .kind = ValueKind::kInteger, .min = 1, .max = 100000},
    {.name = "xmlMaxDepth", .kind = ValueKind::kInteger, .min = 1, .max = 256},
    {.name = "textMode", .kind = ValueKind::kChoice, .choices = kTextModeChoices},
    {.name = "timestamp", .kind = ValueKind::kMembers},
    {.name = "timestamp.urls", .kind = ValueKind::kUrls, .required = true},
    {.name = "timestamp.hash", .kind = ValueKind::kChoice, .choices = kDigestChoices},
    {.name = "timestamp.policy", .kind = ValueKind::kOid},
    {.name = "timestamp.required", .kind = ValueKind::kBool},
    {.name = "timestamp.timeoutMs", .kind = ValueKind::kInteger, .min = 1000, .max = 300000},
    {.name = "timestamp.trustAnchorsFile", .kind = ValueKind::kPath, .required = true},
    {.name = "consent", .kind = ValueKind::kChoice, .choices = kConsentChoices},
    {.name = "pinentry", .kind = ValueKind::kProgram},
    {.name = "consentTimeoutSeconds", .kind = ValueKind::kInteger, .min = 10, .max = 3600},
    {.name = "consentLines", .kind = ValueKind::kInteger, .min = 0, .max = 200},
    {.name = "consentHiddenData", .kind = ValueKind::kChoice, .choices = kConsentHiddenDataChoices},
};

}  // namespace sb::openssl_service::settings_schema
