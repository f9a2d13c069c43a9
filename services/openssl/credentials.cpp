#include "services/openssl/credentials.h"

#include <openssl/bio.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include <cstring>
#include <mutex>
#include <new>

#include "services/openssl/service_error.h"

namespace sb::openssl_service {

namespace {

bool g_gost = false;
// Kept for the life of the process (and reachable, so leak checkers see them as in use).
OSSL_PROVIDER* g_legacy_provider = nullptr;
OSSL_PROVIDER* g_default_provider = nullptr;

struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Key, certificate and chain files are small; the cap keeps a wrong setting from reading a disk.
constexpr std::size_t kMaxFileSize = 16u << 20;

BioPtr MemoryBio(const std::string& data) {
  BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (!bio) throw std::bad_alloc();
  return bio;
}

std::string Secret(const std::string& file, const char* what, const char* setting) {
  return file.empty() ? std::string() : ReadSecretFile(file, what, setting);
}

struct SecretGuard {
  std::string& secret;
  ~SecretGuard() { WipeSecret(secret); }
};

// A PEM private key protected by a password: PKCS#8 "ENCRYPTED PRIVATE KEY" or the traditional
// form with a "Proc-Type: 4,ENCRYPTED" header.
bool IsEncryptedPem(const std::string& text) {
  return text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
         text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
}

std::unique_ptr<Credentials> LoadPkcs12(const Settings& s) {
  // Without a password file the file itself is the secret: it must be the owner's alone.
  std::string data = ReadSettingFile(s.file, "key.file", "файл PKCS#12", s.password_file.empty(), kMaxFileSize);
  SecretGuard data_guard{data};
  BioPtr bio = MemoryBio(data);
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> owner(d2i_PKCS12_bio(bio.get(), nullptr), PKCS12_free);
  PKCS12* p12 = owner.get();
  if (p12 == nullptr) {
    ERR_clear_error();
    FailService("Файл PKCS#12 (параметр key.file) повреждён или имеет неверный формат", "key.file = " + s.file);
  }
  std::string password = Secret(s.password_file, "пароль PKCS#12", "key.passwordFile");
  SecretGuard guard{password};
  const char* pass = password.c_str();
  if (PKCS12_mac_present(p12) && PKCS12_verify_mac(p12, pass, -1) != 1) {
    // An empty password may be stored as a null one.
    if (!(password.empty() && PKCS12_verify_mac(p12, nullptr, 0) == 1)) {
      ERR_clear_error();
      FailService(s.password_file.empty()
                      ? "Файл PKCS#12 (параметр key.file) защищён паролем, а key.passwordFile не задан"
                      : "Неверный пароль файла PKCS#12 (параметры key.file и key.passwordFile)",
                  "key.file = " + s.file);
    }
    pass = nullptr;
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  const int ok = PKCS12_parse(p12, pass, &key, &cert, &ca);
  owner.reset();
  auto out = std::make_unique<Credentials>();
  out->key.reset(key);
  out->certificate.reset(cert);
  out->chain.reset(ca != nullptr ? ca : sk_X509_new_null());
  if (ok != 1 || !out->key || !out->certificate) {
    FailService("Файл PKCS#12 (параметр key.file) не содержит ключа и сертификата или не читается" + OpenSslReason(),
                "key.file = " + s.file);
  }
  return out;
}

std::unique_ptr<Credentials> LoadPem(const Settings& s) {
  auto out = std::make_unique<Credentials>();
  {
    std::string text = ReadSettingFile(s.key_file, "key.keyFile", "файл ключа", false, kMaxFileSize);
    // A key without a password is a secret file in itself; read it again under those rules, so
    // that what is used is what was checked.
    if (!IsEncryptedPem(text)) {
      WipeSecret(text);
      text = ReadSettingFile(s.key_file, "key.keyFile", "файл незашифрованного ключа", true, kMaxFileSize);
    }
    SecretGuard text_guard{text};
    BioPtr bio = MemoryBio(text);
    std::string password = Secret(s.password_file, "пароль ключа", "key.passwordFile");
    SecretGuard guard{password};
    // A fixed callback: never prompts, gives the configured password (or none).
    auto callback = [](char* buf, int size, int, void* u) -> int {
      const auto* pw = static_cast<const std::string*>(u);
      if (pw->empty() || static_cast<int>(pw->size()) > size) return -1;
      memcpy(buf, pw->data(), pw->size());
      return static_cast<int>(pw->size());
    };
    out->key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, callback, &password));
    if (!out->key) {
      // An encrypted key that does not open: the password is wrong or missing.
      const bool bad_password = IsEncryptedPem(text);
      ERR_clear_error();
      const std::string detail = "key.keyFile = " + s.key_file;
      if (bad_password) FailService("Неверный пароль ключа или пароль не задан (параметры key.keyFile и key.passwordFile)", detail);
      FailService("Файл ключа (параметр key.keyFile) не содержит закрытого ключа в формате PEM", detail);
    }
  }
  {
    const std::string text = ReadSettingFile(s.certificate_file, "key.certificateFile", "файл сертификата", false, kMaxFileSize);
    BioPtr bio = MemoryBio(text);
    out->certificate.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!out->certificate) {
      ERR_clear_error();
      FailService("Файл сертификата (параметр key.certificateFile) не содержит сертификата в формате PEM",
                  "key.certificateFile = " + s.certificate_file);
    }
  }
  out->chain.reset(sk_X509_new_null());
  if (!s.chain_file.empty()) {
    const std::string text = ReadSettingFile(s.chain_file, "key.chainFile", "файл цепочки сертификатов", false, kMaxFileSize);
    BioPtr bio = MemoryBio(text);
    while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) sk_X509_push(out->chain.get(), c);
    ERR_clear_error();
  }
  return out;
}

std::unique_ptr<Credentials> LoadPkcs11(const Settings& s) {
  ENGINE* e = ENGINE_by_id("pkcs11");
  if (e == nullptr) {
    ERR_clear_error();
    FailService("Модуль PKCS#11 для OpenSSL (libengine-pkcs11-openssl) не установлен");
  }
  ENGINE_ctrl_cmd(e, "QUIET", 0, nullptr, nullptr, 0);  // no diagnostics on standard error
  if (ENGINE_ctrl_cmd_string(e, "MODULE_PATH", s.module.c_str(), 0) != 1 || ENGINE_init(e) != 1) {
    ENGINE_free(e);
    ERR_clear_error();
    FailService("Не удаётся загрузить модуль PKCS#11 (параметр key.module)", "key.module = " + s.module);
  }
  std::shared_ptr<void> engine(e, [](void* p) {
    ENGINE_finish(static_cast<ENGINE*>(p));
    ENGINE_free(static_cast<ENGINE*>(p));
  });
  std::string pin = Secret(s.pin_file, "PIN-код токена", "key.pinFile");
  SecretGuard guard{pin};
  if (!pin.empty() && ENGINE_ctrl_cmd_string(e, "PIN", pin.c_str(), 0) != 1) {
    ERR_clear_error();
    FailService("Модуль PKCS#11 не принял PIN-код");
  }
  auto out = std::make_unique<Credentials>();
  struct {
    const char* id;
    X509* cert;
  } params{s.certificate_uri.c_str(), nullptr};
  if (ENGINE_ctrl_cmd(e, "LOAD_CERT_CTRL", 0, &params, nullptr, 1) != 1 || params.cert == nullptr) {
    ERR_clear_error();
    FailService("Токен «" + s.token_label + "» не найден или на нём нет сертификата «" + s.certificate_object + "»");
  }
  out->certificate.reset(params.cert);
  out->key.reset(ENGINE_load_private_key(e, s.key_uri.c_str(), nullptr, nullptr));
  if (!out->key) {
    // The token module's return codes reach the error queue as reasons (CKR_PIN_INCORRECT...).
    bool pin_incorrect = false;
    bool pin_locked = false;
    for (unsigned long code; (code = ERR_get_error()) != 0;) {
      pin_incorrect = pin_incorrect || ERR_GET_REASON(code) == 0xA0;  // CKR_PIN_INCORRECT
      pin_locked = pin_locked || ERR_GET_REASON(code) == 0xA4;        // CKR_PIN_LOCKED
    }
    const std::string token = "«" + s.token_label + "»";
    if (pin_locked) FailService("PIN-код токена " + token + " заблокирован");
    if (pin_incorrect) FailService("Неверный PIN-код токена " + token);
    if (pin.empty()) {
      FailService("Закрытый ключ «" + s.key_object + "» на токене " + token +
                  " не найден или для него нужен PIN-код (pinFile не задан)");
    }
    FailService("Закрытый ключ «" + s.key_object + "» на токене " + token + " не найден");
  }
  out->chain.reset(sk_X509_new_null());
  out->engine = std::move(engine);
  return out;
}

}  // namespace

void InitializeCrypto() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_legacy_provider = OSSL_PROVIDER_load(nullptr, "legacy");
    g_default_provider = OSSL_PROVIDER_load(nullptr, "default");
    ENGINE_load_builtin_engines();
    if (ENGINE* e = ENGINE_by_id("gost")) {
      if (ENGINE_init(e) == 1) {
        ENGINE_set_default(e, ENGINE_METHOD_ALL);
        g_gost = EVP_get_digestbyname("md_gost12_256") != nullptr;
      }
      ENGINE_free(e);  // the functional reference of ENGINE_init keeps it loaded
    }
    ERR_clear_error();
  });
}

bool GostAvailable() {
  InitializeCrypto();
  return g_gost;
}

KeyKind KindOf(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case NID_id_GostR3410_2012_256:
      return KeyKind::kGost256;
    case NID_id_GostR3410_2012_512:
      return KeyKind::kGost512;
    default:
      return KeyKind::kOther;
  }
}

std::unique_ptr<Credentials> LoadCredentials(const Settings& settings) {
  InitializeCrypto();
  std::unique_ptr<Credentials> out;
  switch (settings.key_source) {
    case KeySource::kNone:
      FailService("Ключ подписи не настроен: в записи службы нет параметра «key»");
    case KeySource::kPkcs12:
      out = LoadPkcs12(settings);
      break;
    case KeySource::kPem:
      out = LoadPem(settings);
      break;
    case KeySource::kPkcs11:
      out = LoadPkcs11(settings);
      break;
  }
  if (X509_check_private_key(out->certificate.get(), out->key.get()) != 1) {
    ERR_clear_error();
    FailService("Закрытый ключ не соответствует сертификату подписанта");
  }
  out->kind = KindOf(out->key.get());
  if (out->kind != KeyKind::kOther && !GostAvailable()) {
    FailService("Для ключа ГОСТ Р 34.10-2012 нужен модуль gost для OpenSSL (libengine-gost-openssl)");
  }
  return out;
}

const EVP_MD* SigningDigest(const Credentials& credentials, const Settings& settings) {
  const char* name = settings.digest.c_str();
  if (credentials.kind == KeyKind::kGost256) name = "md_gost12_256";
  if (credentials.kind == KeyKind::kGost512) name = "md_gost12_512";
  const EVP_MD* md = EVP_get_digestbyname(name);
  if (md == nullptr) FailService(std::string("Алгоритм хэширования недоступен: ") + name);
  return md;
}

X509Ptr ParseCertificate(const std::string& text) {
  InitializeCrypto();
  X509Ptr cert;
  if (text.find("-----BEGIN") != std::string::npos) {
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    cert.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  } else {
    Bytes der;
    try {
      der = DecodeBase64(text, "Сертификат");
    } catch (const ServiceError&) {
      FailInput("Сертификат: ожидается base64 от DER или PEM");
    }
    const unsigned char* p = der.data();
    cert.reset(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (cert && p != der.data() + der.size()) cert.reset();
  }
  if (!cert) {
    ERR_clear_error();
    FailInput("Сертификат: не удаётся разобрать сертификат X.509");
  }
  return cert;
}

}  // namespace sb::openssl_service
