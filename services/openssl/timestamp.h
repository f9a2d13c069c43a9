// Signature time-stamp tokens (RFC 3161): requested from the configured authorities with
// OpenSSL's own HTTP client, checked before they are used, and checked again when a signature
// that carries one is verified.
//
// A request carries a random 64-bit nonce and asks for the authority's certificate. A reply is
// used only when its status is granted (with modifications or not), its token answers that nonce
// and that message imprint (and the policy, when one was asked for), and the token is signed by a
// certificate whose extended key usage is exactly timeStamping (critical), that chains to the
// configured trust anchors as of the token's time and that is valid now. The authorities are tried in their order until one gives such a token; each attempt is
// bounded by the timeout. Proxies come from http_proxy / HTTP_PROXY, exceptions from no_proxy /
// NO_PROXY (host names, ".domain" suffixes, "*").
#pragma once

#include <span>
#include <string>

#include "services/openssl/text_codec.h"
#include "services/openssl/timestamp_settings.h"

namespace sb::openssl_service {

// id-aa-signatureTimeStampToken, the unsigned CMS attribute that carries the token.
inline constexpr const char* kSignatureTimeStampTokenOid = "1.2.840.113549.1.9.16.2.14";

// The DER ContentInfo of a checked token over `message`. When no authority gives one: with
// `settings.required` a ServiceError naming timestamp.urls (the addresses and every attempt's
// reason go to the service's log only); otherwise an empty result and a note in the log.
Bytes ObtainTimestampToken(const TimestampSettings& settings, std::span<const unsigned char> message);

// Empty when `token` (DER ContentInfo) is a time-stamp token over `message` whose own signature
// holds, made with a certificate for time-stamping; when `settings.enabled`, that certificate
// must also chain to the configured trust anchors. Otherwise the reason, for the service's log.
// Throws ServiceError when the trust anchors cannot be read.
std::string CheckTimestampToken(std::span<const unsigned char> token, std::span<const unsigned char> message,
                                const TimestampSettings& settings);

}  // namespace sb::openssl_service
