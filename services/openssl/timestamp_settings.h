// The "timestamp" member of the service's settings: where signatures get their signature
// time-stamp tokens (RFC 3161), and how those are checked.
#pragma once

#include <json/value.h>

#include <string>
#include <vector>

namespace sb::openssl_service {

struct TimestampSettings {
  bool enabled = false;           // "timestamp" is present: signatures get a token
  std::vector<std::string> urls;  // http:// addresses of the authorities, tried in this order
  std::string hash = "sha256";    // digest of the message imprint: sha256, sha384, sha512
  std::string policy;             // dotted OID asked of the authority; empty: its default
  bool required = true;           // without a token: fail (true) or return the plain signature
  int timeout_ms = 10000;         // one attempt, per address
  std::string trust_anchors_file; // PEM roots an authority's certificate must chain to
};

// The "timestamp" member (null when absent). Throws ServiceError naming the first wrong member
// ("timestamp.urls", ...).
TimestampSettings ParseTimestampSettings(const Json::Value& timestamp);

}  // namespace sb::openssl_service
