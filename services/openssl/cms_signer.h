// Detached CMS SignedData (CAdES-BES) over a document or over a digest the caller computed, and
// its verification against an expected signer certificate.
#pragma once

#include <functional>
#include <string>

#include "services/openssl/credentials.h"
#include "services/openssl/settings.h"
#include "services/openssl/text_codec.h"

namespace sb::openssl_service {

// Feeds a document to a digest: calls `update` with its bytes in chunks.
using DocumentReader = std::function<void(const std::function<void(const unsigned char*, std::size_t)>& update)>;

Bytes DigestDocument(const EVP_MD* md, const DocumentReader& reader);

// The digest algorithm a caller's hash of `size` bytes was made with, for this key. Throws
// ServiceError for a length the key does not sign.
const EVP_MD* DigestForHash(const Credentials& credentials, const Settings& settings, std::size_t size);

// Base64 of the DER CMS SignedData whose messageDigest is `digest` (computed with `md`).
// `mime_type` (may be empty) and the caller's attribute texts (see ParseAttributes) go into the
// signer info. With `timestamp.enabled` the signature gets a time-stamp token over its value
// (CAdES-T; see timestamp.h), and a caller may not give that attribute itself.
std::string SignDigest(const Credentials& credentials, const EVP_MD* md, const Bytes& digest,
                       const std::string& mime_type, const std::string& signed_attributes,
                       const std::string& unsigned_attributes, const TimestampSettings& timestamp);

// True when `signature` (base64 DER CMS) has a signer info of `certificate` whose signature over
// its signed attributes is valid and whose messageDigest equals the digest of the data, which
// `digest_of` computes with the signer's digest algorithm; and, when the settings ask for it, the
// certificate chains to a trust anchor; and every signature time-stamp token the signer info
// carries holds (a bad one is logged). Throws ServiceError for a signature that is not CMS.
bool VerifyCms(const std::string& signature, X509* certificate, const Settings& settings,
               const std::function<Bytes(const EVP_MD*)>& digest_of);

// Chain validation of `certificate` against the configured trust anchors, with `untrusted` as
// intermediates (may be null). With `reason`, why a chain does not hold (OpenSSL's fixed text).
bool ValidateChain(X509* certificate, STACK_OF(X509) * untrusted, const Settings& settings,
                   std::string* reason = nullptr);

}  // namespace sb::openssl_service
