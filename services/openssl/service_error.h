// Failures of the signing service: an HRESULT and a user-visible description (Russian, UTF-8 in
// the source, handed to callers as UTF-16 through the COM error information).
//
// Descriptions never carry secrets (PINs, passwords), the content of files or documents, nor
// local paths: a failure about a configured file names its setting ("key.keyFile"), and the path
// goes into the detail, which only the service's own log receives (see service_log.h).
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "com/com.h"

namespace sb::openssl_service {

class ServiceError : public std::runtime_error {
 public:
  ServiceError(HRESULT hr, const std::string& description, std::string detail = {})
      : std::runtime_error(description), hr_(hr), detail_(std::move(detail)) {}
  HRESULT hr() const noexcept { return hr_; }
  // What the log adds to the description (a file's path, for example); may be empty.
  const std::string& detail() const noexcept { return detail_; }

 private:
  HRESULT hr_;
  std::string detail_;
};

// A caller's input is wrong (bad base64, malformed XML, refused stylesheet...).
[[noreturn]] inline void FailInput(const std::string& description) { throw ServiceError(E_INVALIDARG, description); }
// The service cannot do what is asked (configuration, key, token, crypto library failure).
// `detail` reaches the service's log only.
[[noreturn]] inline void FailService(const std::string& description, std::string detail = {}) {
  throw ServiceError(E_FAIL, description, std::move(detail));
}

// The reason of the latest OpenSSL error, e.g. " (bad decrypt)", or empty; the reason strings are
// the library's fixed texts, never data. Clears the OpenSSL error queue.
std::string OpenSslReason();

}  // namespace sb::openssl_service
