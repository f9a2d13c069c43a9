// XML-DSig over a caller's document with the caller's XSLT as a transform, plus a plain reference
// to the same data (a stylesheet shows only part of the data; the plain reference covers the
// rest), optionally with XAdES-BES qualifying properties (XAdES-T when the settings ask for
// signature time-stamps); and its verification.
//
// The signature is detached: the returned text is the ds:Signature element alone. Its references
// carry the enveloped-signature transform, so the document with this element appended as the
// last child of its root element is a standard enveloped signature that xmlsec1 --verify checks.
//
// Hardening: no external entity, DTD, file or network access while parsing or transforming;
// documents declaring entities are refused; the stylesheet may not include, import, read or write
// anything; only same-document references and a fixed set of transforms are accepted; XML texts
// are bounded in size and shape, and every run of a stylesheet in time, memory and operations
// (see xml_parse.h and xslt_run.h).
#pragma once

#include <string>
#include <vector>

#include "services/consent/consent.h"
#include "services/openssl/credentials.h"
#include "services/openssl/settings.h"

namespace sb::openssl_service {

struct XmlSignRequest {
  std::string document;      // UTF-8 (or as its declaration says)
  std::string element_uri;   // "", "#id" or "id"
  std::string xslt;          // the stylesheet, required
  std::string xslt_uri;      // remembered only; never fetched
  std::string signed_properties;
  std::string unsigned_properties;
  std::string properties_namespace;  // XAdES namespace; default 1.3.2
  std::string properties_prefix;     // default "xades"
  // When set, the stylesheet's output the user was shown and agreed to (see XmlSignedView): the
  // signing fails, and nothing is signed, unless the run inside the signature makes exactly this.
  const std::string* agreed_view = nullptr;
};

// Once per process, before any other XML call.
void InitializeXml();

std::string SignXmlDocument(const Credentials& credentials, const EVP_MD* md, const Settings& settings,
                            const XmlSignRequest& request);

// What the signature's stylesheet reference covers: the output of the caller's stylesheet run
// over the same data, the same way (bounded), as SignXmlDocument runs it. This is the text the
// user is shown before agreeing. With `values`, also what the plain reference covers besides:
// every text, attribute value and processing instruction of the signed data (the document, or
// the referenced element), in document order, blank ones left out. Throws ServiceError as
// SignXmlDocument would.
std::string XmlSignedView(const Settings& settings, const XmlSignRequest& request,
                          std::vector<consent::SignedValue>* values = nullptr);

// True when `signature` (a ds:Signature element made by SignXmlDocument or an equivalent one)
// is valid for `document`, its stylesheet equals `xslt` (when `xslt` is not empty), every
// reference is valid, it was made with the key of `certificate`, and its signature time-stamps
// (if any) hold.
bool VerifyXmlDocument(const Settings& settings, const std::string& document, const std::string& xslt,
                       const std::string& signature, X509* certificate);

}  // namespace sb::openssl_service
