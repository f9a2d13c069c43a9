// A PKCS#11 token through libp11: its module, the slot that holds the configured token (found by
// label, never by slot number), the signer certificate read without logging in, and logging in —
// with a PIN from a file, from the user, or on a PIN-pad reader's own keypad — before the private
// key is used.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "services/consent/consent.h"
#include "services/openssl/credentials.h"
#include "services/openssl/settings.h"

namespace sb::openssl_service {

// A certificate on the token that can sign: not a CA, and its key usage (when it says) allows
// digital signatures or non-repudiation.
struct TokenCertificate {
  std::string label;
  std::string subject;    // one line, see SubjectLine
  std::string not_after;  // "ДД.ММ.ГГГГ"
};

class Token {
 public:
  // Loads the module and finds the token and the signer certificate: the one labelled
  // key.certificateObject (default key.object) or, without either, the token's only signing
  // certificate. Throws ServiceError: module not loadable, token absent, no such certificate,
  // several signing certificates and none chosen (the description lists them).
  static std::unique_ptr<Token> Open(const Settings& settings);
  ~Token();
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;

  X509* certificate() const { return certificate_.get(); }

  // Whether logging in takes the user: key.pin = "ask", or a reader with its own keypad
  // (protected authentication path) and no PIN file.
  bool needs_user() const;

  // Logs in when the token needs it and returns the private key (a new reference). The PIN comes
  // from key.pinFile, from the user through `gate` (asked again after a wrong one, while the
  // token allows and at most three times), or is typed on the reader. Throws ServiceError: the
  // user refused (E_ABORT), a wrong PIN, a locked PIN, no such key.
  EVP_PKEY* Unlock(consent::Gate& gate);

  // Logs out; the keys it gave stop working.
  void Lock();

 private:
  friend std::vector<TokenCertificate> ListTokenCertificates(const Settings& settings);
  Token() = default;
  bool Reenumerate();

  const Settings* settings_ = nullptr;
  struct Slots;
  std::unique_ptr<Slots> slots_;
  X509Ptr certificate_;
  std::string certificate_label_;
  std::vector<unsigned char> certificate_id_;
  bool logged_in_ = false;
};

// The signing certificates on the configured token, for `signbridge doctor`. Throws ServiceError.
std::vector<TokenCertificate> ListTokenCertificates(const Settings& settings);

// One line of a certificate's subject: the common name first, then the other parts in the
// certificate's order ("CN=…, O=…, C=RU").
std::string SubjectLine(X509* certificate);

}  // namespace sb::openssl_service
