/*
 * Turns the service's JSON settings into a Settings value and reads the files those settings name.
 * ParseSettings first runs CheckSettings and fails on the first problem, worded by
 * DescribeSettingProblem. The readers after it can therefore take each member's type as given and
 * only fill in defaults. The consent members go through ParseConsentSettings. ReadSettingFile
 * opens a named file once and checks its type, owner, mode and size on that same descriptor before
 * reading it, and ReadSecretFile and WipeSecret build the handling of passwords and PINs on top of
 * it.
 */
#include "services/openssl/settings.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "services/openssl/service_error.h"
#include "services/openssl/settings_check.h"
#include "services/openssl/settings_schema.h"

namespace sb::openssl_service {

namespace {

// The readers below take settings that CheckSettings has passed: every member has its rule's type,
// choice or range, and what a key source needs is there.
std::string Text(const Json::Value& object, const char* name) {
  // A member that is absent or not a string reads as empty, which the callers below treat as not
  // set and replace with their defaults.
  const Json::Value& value = object[name];
  return value.isString() ? value.asString() : std::string();
}

// A whole number member, or `fallback` when absent.
template <typename T>
T Number(const Json::Value& object, const char* name, T fallback) {
  const Json::Value& value = object[name];
  // The value is read as the widest signed integer and then cast to T; a member of any other type,
  // or an absent one, gives the fallback.
  return value.isIntegral() ? static_cast<T>(value.asLargestInt()) : fallback;
}

// "файл ключа" -> "Файл ключа": every file description here starts with that word.
std::string Capitalized(const std::string& what) {
  const std::string lower = "файл";
  // rfind with position 0 can only match at the start, so this is a prefix test. The comparison
  // and the cut are byte-wise, which works because the two words have the same UTF-8 length and
  // differ only in their first letter.
  return what.rfind(lower, 0) == 0 ? "Файл" + what.substr(lower.size()) : what;
}

// Escapes a token label or object name for a PKCS#11 URI. Unreserved ASCII is kept and every other
// byte becomes %XX in upper-case hex, so "My Token" becomes "My%20Token" and a two-byte UTF-8
// letter becomes two escapes.
std::string PercentEncode(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble, then low nibble: the byte ';' (0x3B) gives "%3B", so a semicolon in a label
      // cannot end the URI attribute early.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// URL lists get one shared message unless an entry is malformed. Otherwise the problem kind
// decides, and only wrong-type and malformed problems fall through to a message chosen by the
// rule's value kind.
std::string DescribeSettingProblem(const SettingProblem& problem) {
  using Kind = SettingProblem::Kind;
  using settings_schema::ValueKind;
  const std::string head = "Ошибка настройки службы подписи: ";
  const std::string named = head + "параметр «" + problem.setting + "» ";
  const settings_schema::SettingRule* rule = problem.rule;
  // Missing, empty and wrong-type URL lists all share this wording; only kMalformed goes on to the
  // more detailed message below.
  if (rule != nullptr && rule->kind == ValueKind::kUrls && problem.kind != Kind::kMalformed) {
    return named + "должен быть непустым списком адресов http://";
  }
  switch (problem.kind) {
    case Kind::kUnknown:
      return head + "неизвестный параметр «" + problem.setting + "»" +
             (problem.nearest.empty() ? std::string() : " — возможно, имелся в виду «" + problem.nearest + "»");
    case Kind::kNotForSource:
      return named + "не используется при key.source = " + problem.other;
    case Kind::kMissing:
      return named + "не задан";
    case Kind::kEmpty:
      return named + "пуст";
    case Kind::kConflict:
      return named + "и " + problem.other + " не задаются вместе";
    case Kind::kNeeds:
      return head + "параметр «" + problem.other + "» нужен при " + problem.setting + " = true";
    case Kind::kNotAllowed:
      // key.pin gets its own text because its only allowed value is "ask"; other choices list
      // their values through AllowedValues.
      if (problem.setting == "key.pin") return named + "может быть только \"ask\" (PIN-код не хранится в настройках)";
      return named + "должен быть одним из: " + AllowedValues(*rule);
    case Kind::kOutOfRange:
      return named + "должен быть числом от " + std::to_string(rule->min) + " до " + std::to_string(rule->max);
    case Kind::kMalformed:
    case Kind::kWrongType:
      break;
  }
  // A problem without a rule comes from the whole settings value not being an object
  // (Checker::Run), so a null rule is worded as kMembers.
  switch (rule == nullptr ? ValueKind::kMembers : rule->kind) {
    case ValueKind::kMembers:
      return named + "должен быть объектом";
    case ValueKind::kBool:
      return named + "должен быть true или false";
    case ValueKind::kInteger:
      return named + "должен быть числом от " + std::to_string(rule->min) + " до " + std::to_string(rule->max);
    case ValueKind::kUrls:
      return problem.kind == Kind::kWrongType
                 ? named + "должен быть непустым списком адресов http://"
                 : named + "должен содержать только адреса вида http://сервер[:порт]/путь (без имени пользователя и пароля)";
    case ValueKind::kOid:
      if (problem.kind == Kind::kMalformed) return named + "должен быть OID в точечной записи";
      // An OID of the wrong type leaves this switch and gets the generic string message.
      break;
    case ValueKind::kChoice:
      return named + "должен быть строкой, одной из: " + AllowedValues(*rule);
    case ValueKind::kText:
    case ValueKind::kPath:
    case ValueKind::kProgram:
      break;
  }
  // Text, path and program rules, and OIDs of the wrong type, end here.
  return named + "должен быть строкой";
}

Settings ParseSettings(const Json::Value& root) {
  Settings s;
  // No settings at all is valid and yields the defaults, with key_source left at kNone.
  if (root.isNull()) return s;
  // The rules every reader of these settings applies (settings_check.h); what follows reads them.
  if (const std::vector<SettingProblem> problems = CheckSettings(root); !problems.empty()) {
    // Only the first of the problems is described to the user.
    FailService(DescribeSettingProblem(problems.front()));
  }
  namespace schema = settings_schema;
  const Json::Value& key = root[schema::kKey];
  if (key.isObject()) {
    const std::string source = Text(key, schema::kSource);
    if (source == schema::kSourcePkcs12) {
      s.key_source = KeySource::kPkcs12;
      s.file = Text(key, schema::kFile);
      s.password_file = Text(key, schema::kPasswordFile);
    } else if (source == schema::kSourcePem) {
      s.key_source = KeySource::kPem;
      s.key_file = Text(key, schema::kKeyFile);
      s.certificate_file = Text(key, schema::kCertificateFile);
      s.chain_file = Text(key, schema::kChainFile);
      s.password_file = Text(key, schema::kPasswordFile);
    } else {
      // Any source other than pkcs12 and pem is read as pkcs11.
      s.key_source = KeySource::kPkcs11;
      s.module = Text(key, schema::kModule);
      // Without key.module, a fixed default module path is used.
      if (s.module.empty()) s.module = "/usr/lib/softhsm/libsofthsm2.so";
      const std::string token = Text(key, schema::kToken);
      // Without an object the token's one signing certificate is used (see LoadCredentials).
      const std::string object = Text(key, schema::kObject);
      std::string cert_object = Text(key, schema::kCertificateObject);
      // The certificate object defaults to the key object, so one object name can serve for both
      // the key and its certificate.
      if (cert_object.empty()) cert_object = object;
      // With token "My Token" and object "sig", this gives
      // "pkcs11:token=My%20Token;object=sig;type=private". The certificate URI differs only in its
      // object and in type=cert.
      s.key_uri = "pkcs11:token=" + PercentEncode(token) + ";object=" + PercentEncode(object) + ";type=private";
      s.certificate_uri = "pkcs11:token=" + PercentEncode(token) + ";object=" + PercentEncode(cert_object) + ";type=cert";
      s.pin_file = Text(key, schema::kPinFile);
      // The label and object names are also kept unescaped, next to the URIs.
      s.token_label = token;
      s.key_object = object;
      s.certificate_object = cert_object;
      // The presence of key.pin alone sets ask_pin; its value is not read here.
      s.ask_pin = key.isMember(schema::kPin);
    }
  }
  s.digest = Text(root, "digest");
  if (s.digest.empty()) s.digest = "sha256";
  s.trust_anchors_file = Text(root, "trustAnchorsFile");
  // Only a JSON true enables validation; an absent member or false leaves it off.
  s.validate_chain = root["validateChain"].isBool() && root["validateChain"].asBool();
  s.xslt.time_ms = Number(root, "xsltTimeLimitMs", s.xslt.time_ms);
  // The setting is in MiB and the field in bytes. The default 256 MiB is shifted down to 256 to
  // serve as the fallback, and a setting of 64 becomes 64 << 20 = 67108864 bytes.
  s.xslt.memory_bytes = Number<std::size_t>(root, "xsltMemoryLimitMiB", s.xslt.memory_bytes >> 20) << 20;
  s.xslt.operations = Number<unsigned long>(root, "xsltOperationLimit", s.xslt.operations);
  s.xml.max_bytes = Number<std::size_t>(root, "xmlMaxDocumentBytes", s.xml.max_bytes);
  s.xml.max_nodes = Number<std::size_t>(root, "xmlMaxNodes", s.xml.max_nodes);
  s.xml.max_attributes = Number<std::size_t>(root, "xmlMaxAttributes", s.xml.max_attributes);
  s.xml.max_depth = Number<std::size_t>(root, "xmlMaxDepth", s.xml.max_depth);
  const std::string mode = Text(root, "textMode");
  // Anything other than "ansi" or "utf16", including an absent member, selects automatic
  // detection.
  s.text_mode = mode == "ansi" ? TextMode::kAnsi : mode == "utf16" ? TextMode::kUtf16 : TextMode::kAuto;

  // Signature time-stamps.
  s.timestamp = ParseTimestampSettings(root["timestamp"]);

  // Consent members are parsed last, into the same Settings value.
  ParseConsentSettings(root, s);
  return s;
}

// ---------------------------------------------------------------------------------------------
// Consent and PIN entry.

void ParseConsentSettings(const Json::Value& root, Settings& s) {
  namespace schema = settings_schema;
  const std::string policy = Text(root, schema::kConsent);
  // Only the allow and deny values change the policy; an absent or other value leaves the user to
  // be asked.
  s.consent.policy = policy == schema::kConsentAllow  ? consent::Policy::kAllow
                     : policy == schema::kConsentDeny ? consent::Policy::kDeny
                                                      : consent::Policy::kAsk;
  // A present pinentry member is used as given; only an absent one takes the default program.
  s.consent.prompter.program = root.isMember(schema::kPinentry) ? Text(root, schema::kPinentry) : schema::kDefaultPinentry;
  s.consent.prompter.timeout_seconds = Number(root, "consentTimeoutSeconds", s.consent.prompter.timeout_seconds);
  s.consent.shown_lines = Number<std::size_t>(root, "consentLines", s.consent.shown_lines);
  s.consent.hidden_data =
      Text(root, "consentHiddenData") == "refuse" ? consent::HiddenDataPolicy::kRefuse : consent::HiddenDataPolicy::kShow;
}

std::string ReadSettingFile(const std::string& path, const std::string& setting, const std::string& what,
                            bool owner_only, std::size_t max_size) {
  // The user-facing text names only the setting; the path goes only into the detail passed to
  // FailService.
  const std::string where = " (параметр " + setting + ")";
  const std::string detail = setting + " = " + path;
  // Non-blocking: opening a FIFO returns at once instead of waiting for a writer.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // O_NOFOLLOW makes open fail with ELOOP when the last path component is a symbolic link, and it
  // is applied only to owner-only files.
  if (owner_only) flags |= O_NOFOLLOW;
  const int fd = open(path.c_str(), flags);
  if (fd < 0) {
    if (owner_only && errno == ELOOP) {
      FailService(Capitalized(what) + where + " является символической ссылкой; укажите сам файл", detail);
    }
    FailService("Не удаётся открыть " + what + where, detail);
  }
  // Closes the descriptor however the function is left, including through FailService.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st {};
  // Type, mode and size come from the open descriptor, so they describe the very file read below
  // and not whatever the path names afterwards.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) FailService(Capitalized(what) + where + " не является обычным файлом", detail);
  if (owner_only && !settings_schema::IsPrivateMode(st.st_uid, geteuid(), st.st_mode)) {
    FailService(Capitalized(what) + where + " доступен не только владельцу (нужны права 0600 или 0400)", detail);
  }
  // The size limit is checked before the buffer is allocated, so an oversized file is never read
  // into memory.
  if (static_cast<std::size_t>(st.st_size) > max_size) FailService(Capitalized(what) + where + " слишком велик", detail);
  std::string content(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = read(fd, content.data() + got, content.size() - got);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) FailService("Не удаётся прочитать " + what + where, detail);
    // A file that shrank after fstat ends the loop early, and the resize below drops the unread
    // tail.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  content.resize(got);
  return content;
}

std::string ReadSecretFile(const std::string& path, const char* what, const std::string& setting) {
  // Secret files must be owner-only and at most 4096 bytes.
  std::string secret = ReadSettingFile(path, setting, std::string("файл секрета «") + what + "»", true, 4096);
  // One trailing "\n" is removed, then one "\r". So "secret\r\n" and "secret\n" both give
  // "secret", while "secret\n\n" keeps one line break.
  if (!secret.empty() && secret.back() == '\n') secret.pop_back();
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  return secret;
}

void WipeSecret(std::string& secret) {
  // OPENSSL_cleanse overwrites the bytes in a way that is not optimised away; clear then sets the
  // size to zero.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace sb::openssl_service
