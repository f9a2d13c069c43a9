// XAdES-T: the SignatureTimeStamp unsigned property of an XML signature, a time-stamp token over
// the canonical form of its ds:SignatureValue element; and its check when a signature is verified.
#pragma once

#include <libxml/tree.h>

#include <string>

#include "services/openssl/settings.h"

namespace sb::openssl_service {

// Whether `qualifying_properties` already holds a SignatureTimeStamp (in its own namespace).
bool HasSignatureTimeStamp(xmlNodePtr qualifying_properties);

// After the signature value is computed: requests a token over the exclusive canonical form of
// the signature's ds:SignatureValue and adds
//   UnsignedProperties/UnsignedSignatureProperties/SignatureTimeStamp (Id `<signature Id>-SignatureTimeStamp`)
//     ds:CanonicalizationMethod (exclusive C14N), EncapsulatedTimeStamp (base64 of the token)
// to `qualifying_properties`, reusing the unsigned property elements that are there. Adds nothing
// when the settings allow a signature without a token and none was obtained.
void AddSignatureTimeStamp(xmlNodePtr signature, xmlNodePtr qualifying_properties, const std::string& signature_id,
                           const TimestampSettings& settings);

// True when every SignatureTimeStamp of the signature's qualifying properties holds a token over
// its ds:SignatureValue, canonicalised as the property says (inclusive C14N when it does not say);
// see CheckTimestampToken. The first that does not is logged with its reason.
bool SignatureTimeStampsHold(xmlNodePtr signature, const Settings& settings);

}  // namespace sb::openssl_service
