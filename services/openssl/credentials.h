// The signer's key, certificate and chain, loaded from the configured key source, and the
// OpenSSL engines the service uses (gost for GOST R 34.10-2012, pkcs11 for tokens).
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "services/consent/consent.h"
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

class Token;

struct Credentials {
  // A token's module and login (null for file keys); first, so that it outlives the key.
  std::shared_ptr<Token> token;
  PkeyPtr key;  // null while a token waits for a login the user takes part in (UnlockCredentials)
  X509Ptr certificate;
  X509StackPtr chain;  // may be empty, never null
  KeyKind kind = KeyKind::kOther;
};

// Once per process: the legacy and default providers (old PKCS#12 files) and, when installed,
// the gost engine. Safe to call from several threads.
void InitializeCrypto();
bool GostAvailable();

KeyKind KindOf(EVP_PKEY* key);

// Throws ServiceError: no key configured, file missing, wrong password or PIN, token absent,
// key and certificate that do not belong together. A token's key is loaded at once only when its
// login takes nobody (a PIN file, or no login); otherwise `key` stays null until
// UnlockCredentials.
std::unique_ptr<Credentials> LoadCredentials(const Settings& settings);

// Logs a token in, asking the user through `gate` for the PIN (or to type it on the reader), and
// loads the key. Nothing to do when the key is there. Throws ServiceError (E_ABORT when the user
// refused).
void UnlockCredentials(Credentials& credentials, consent::Gate& gate);

// Whether the key came from a login the user took part in (then it is given up by LockCredentials
// when the contexts that used it are closed).
bool UnlockedByUser(const Credentials& credentials);

// Logs a token out and drops its key, so that the next use asks again.
void LockCredentials(Credentials& credentials);

// The digest the key signs with: its own for GOST keys, else the configured one.
const EVP_MD* SigningDigest(const Credentials& credentials, const Settings& settings);

// A certificate given by the caller: base64 of DER, or PEM. Throws ServiceError when it is neither.
X509Ptr ParseCertificate(const std::string& text);

}  // namespace sb::openssl_service
