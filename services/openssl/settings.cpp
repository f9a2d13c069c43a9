#include "services/openssl/settings.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include "services/openssl/service_error.h"

namespace sb::openssl_service {

namespace {

[[noreturn]] void Bad(const std::string& member, const std::string& why) {
  FailService("Ошибка настройки службы подписи: параметр «" + member + "» " + why);
}

std::string Text(const Json::Value& object, const char* name, bool required, const std::string& prefix) {
  const Json::Value& value = object[name];
  if (value.isNull()) {
    if (required) Bad(prefix + name, "не задан");
    return {};
  }
  if (!value.isString()) Bad(prefix + name, "должен быть строкой");
  std::string text = value.asString();
  if (required && text.empty()) Bad(prefix + name, "пуст");
  return text;
}

std::string PercentEncode(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

Settings ParseSettings(const Json::Value& root) {
  Settings s;
  if (root.isNull()) return s;
  if (!root.isObject()) Bad("settings", "должен быть объектом");
  const Json::Value& key = root["key"];
  if (!key.isNull()) {
    if (!key.isObject()) Bad("key", "должен быть объектом");
    const std::string source = Text(key, "source", true, "key.");
    if (source == "pkcs12") {
      s.key_source = KeySource::kPkcs12;
      s.file = Text(key, "file", true, "key.");
      s.password_file = Text(key, "passwordFile", false, "key.");
    } else if (source == "pem") {
      s.key_source = KeySource::kPem;
      s.key_file = Text(key, "keyFile", true, "key.");
      s.certificate_file = Text(key, "certificateFile", true, "key.");
      s.chain_file = Text(key, "chainFile", false, "key.");
      s.password_file = Text(key, "passwordFile", false, "key.");
    } else if (source == "pkcs11") {
      s.key_source = KeySource::kPkcs11;
      s.module = Text(key, "module", false, "key.");
      if (s.module.empty()) s.module = "/usr/lib/softhsm/libsofthsm2.so";
      const std::string token = Text(key, "token", true, "key.");
      const std::string object = Text(key, "object", true, "key.");
      std::string cert_object = Text(key, "certificateObject", false, "key.");
      if (cert_object.empty()) cert_object = object;
      s.key_uri = "pkcs11:token=" + PercentEncode(token) + ";object=" + PercentEncode(object) + ";type=private";
      s.certificate_uri = "pkcs11:token=" + PercentEncode(token) + ";object=" + PercentEncode(cert_object) + ";type=cert";
      s.pin_file = Text(key, "pinFile", false, "key.");
      s.token_label = token;
      s.key_object = object;
      s.certificate_object = cert_object;
    } else {
      Bad("key.source", "должен быть одним из: pkcs12, pem, pkcs11");
    }
  }
  s.digest = Text(root, "digest", false, "");
  if (s.digest.empty()) s.digest = "sha256";
  if (s.digest != "sha256" && s.digest != "sha384" && s.digest != "sha512") {
    Bad("digest", "должен быть одним из: sha256, sha384, sha512");
  }
  s.trust_anchors_file = Text(root, "trustAnchorsFile", false, "");
  const Json::Value& validate = root["validateChain"];
  if (!validate.isNull()) {
    if (!validate.isBool()) Bad("validateChain", "должен быть true или false");
    s.validate_chain = validate.asBool();
  }
  if (s.validate_chain && s.trust_anchors_file.empty()) Bad("trustAnchorsFile", "нужен при validateChain = true");
  const Json::Value& limit = root["xsltTimeLimitMs"];
  if (!limit.isNull()) {
    if (!limit.isInt() || limit.asInt() < 1 || limit.asInt() > 600000) Bad("xsltTimeLimitMs", "должен быть числом от 1 до 600000");
    s.xslt_time_limit_ms = limit.asInt();
  }
  const std::string mode = Text(root, "textMode", false, "");
  if (mode.empty() || mode == "auto") {
    s.text_mode = TextMode::kAuto;
  } else if (mode == "ansi") {
    s.text_mode = TextMode::kAnsi;
  } else if (mode == "utf16") {
    s.text_mode = TextMode::kUtf16;
  } else {
    Bad("textMode", "должен быть одним из: auto, ansi, utf16");
  }
  return s;
}

std::string ReadSecretFile(const std::string& path, const char* what) {
  const std::string name = std::string(what) + " (" + path + ")";
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) FailService("Не удаётся открыть файл секрета: " + name);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    FailService("Файл секрета не является обычным файлом: " + name);
  }
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    close(fd);
    FailService("Файл секрета доступен не только владельцу (нужны права 0600 или 0400): " + name);
  }
  if (st.st_size > 4096) {
    close(fd);
    FailService("Файл секрета слишком велик: " + name);
  }
  std::string secret(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < secret.size()) {
    const ssize_t n = read(fd, secret.data() + got, secret.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  secret.resize(got);
  if (!secret.empty() && secret.back() == '\n') secret.pop_back();
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  return secret;
}

void WipeSecret(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace sb::openssl_service
