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
#include "services/openssl/token.h"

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

// The token's certificate at once; its key too when logging in takes nobody.
std::unique_ptr<Credentials> LoadPkcs11(const Settings& s) {
  auto out = std::make_unique<Credentials>();
  out->token = Token::Open(s);
  X509* certificate = out->token->certificate();
  X509_up_ref(certificate);
  out->certificate.reset(certificate);
  out->chain.reset(sk_X509_new_null());
  if (!out->token->needs_user()) {
    consent::Gate no_user{consent::Settings{}};
    out->key.reset(out->token->Unlock(no_user));
  }
  return out;
}

// Key and certificate must belong together; the key decides the digest.
void CheckKey(Credentials& c) {
  if (X509_check_private_key(c.certificate.get(), c.key.get()) != 1) {
    ERR_clear_error();
    FailService("Закрытый ключ не соответствует сертификату подписанта");
  }
  c.kind = KindOf(c.key.get());
  if (c.kind != KeyKind::kOther && !GostAvailable()) {
    FailService("Для ключа ГОСТ Р 34.10-2012 нужен модуль gost для OpenSSL (libengine-gost-openssl)");
  }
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
  if (key == nullptr) return KeyKind::kOther;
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
  if (out->key) {
    CheckKey(*out);
  } else {
    // Until the login the certificate says what kind of key it is.
    out->kind = KindOf(X509_get0_pubkey(out->certificate.get()));
  }
  return out;
}

void UnlockCredentials(Credentials& credentials, consent::Gate& gate) {
  if (credentials.key || !credentials.token) return;
  credentials.key.reset(credentials.token->Unlock(gate));
  CheckKey(credentials);
}

bool UnlockedByUser(const Credentials& credentials) { return credentials.token && credentials.token->needs_user(); }

void LockCredentials(Credentials& credentials) {
  if (!credentials.token || !credentials.token->needs_user()) return;
  credentials.key.reset();
  credentials.token->Lock();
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
