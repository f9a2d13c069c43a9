// The signer's key, certificate and chain, loaded from the configured key source, and the
// OpenSSL engines the service uses (gost for GOST R 34.10-2012, pkcs11 for tokens).
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "services/openssl/settings.h"

namespace sb::openssl_service {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct X509StackFree {
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;

enum class KeyKind { kOther, kGost256, kGost512 };

struct Credentials {
  PkeyPtr key;
  X509Ptr certificate;
  X509StackPtr chain;  // may be empty, never null
  KeyKind kind = KeyKind::kOther;
  // Keeps the token's engine alive as long as the key (null for file keys).
  std::shared_ptr<void> engine;
};

// Once per process: the legacy and default providers (old PKCS#12 files) and, when installed,
// the gost engine. Safe to call from several threads.
void InitializeCrypto();
bool GostAvailable();

KeyKind KindOf(EVP_PKEY* key);

// Throws ServiceError: no key configured, file missing, wrong password or PIN, token absent,
// key and certificate that do not belong together.
std::unique_ptr<Credentials> LoadCredentials(const Settings& settings);

// The digest the key signs with: its own for GOST keys, else the configured one.
const EVP_MD* SigningDigest(const Credentials& credentials, const Settings& settings);

// A certificate given by the caller: base64 of DER, or PEM. Throws ServiceError when it is neither.
X509Ptr ParseCertificate(const std::string& text);

}  // namespace sb::openssl_service
