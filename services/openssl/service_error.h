// Failures of the signing service: an HRESULT and a user-visible description (Russian, UTF-8 in
// the source, handed to callers as UTF-16 through the COM error information).
//
// Descriptions never carry secrets (PINs, passwords) nor the content of files or documents.
#pragma once

#include <stdexcept>
#include <string>

#include "com/com.h"

namespace sb::openssl_service {

class ServiceError : public std::runtime_error {
 public:
  ServiceError(HRESULT hr, const std::string& description) : std::runtime_error(description), hr_(hr) {}
  HRESULT hr() const noexcept { return hr_; }

 private:
  HRESULT hr_;
};

// A caller's input is wrong (bad base64, malformed XML, refused stylesheet...).
[[noreturn]] inline void FailInput(const std::string& description) { throw ServiceError(E_INVALIDARG, description); }
// The service cannot do what is asked (configuration, key, token, crypto library failure).
[[noreturn]] inline void FailService(const std::string& description) { throw ServiceError(E_FAIL, description); }

// The reason of the latest OpenSSL error, e.g. " (bad decrypt)", or empty; the reason strings are
// the library's fixed texts, never data. Clears the OpenSSL error queue.
std::string OpenSslReason();

}  // namespace sb::openssl_service
