/*
 * Signs, previews and verifies enveloped XML-DSig signatures whose main reference passes the
 * document through a caller stylesheet, with optional XAdES properties and a time-stamp.
 * SignXmlDocument parses the document and stylesheet, registers element ids, and builds a
 * Signature template holding a stylesheet reference and a plain canonical reference to the same
 * URI, plus QualifyingProperties when asked. xmlsec1 then signs while ScopedEvpKey supplies the
 * real key and ScopedXsltRuns watches the stylesheet run. XmlSignedView runs the same transforms
 * without a key to show what would be signed. VerifyXmlDocument places a given signature into the
 * document, checks that its references carry the expected stylesheet, and verifies with the
 * certificate's public key.
 */
#include "services/openssl/xml_signer.h"

#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/valid.h>
#include <libxml/xmlsave.h>
#include <libxslt/documents.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <xmlsec/crypto.h>
#include <xmlsec/errors.h>
#include <xmlsec/list.h>
#include <xmlsec/openssl/app.h>
#include <xmlsec/openssl/evp.h>
#include <xmlsec/parser.h>
#include <xmlsec/templates.h>
#include <xmlsec/transforms.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlsec.h>
#include <xmlsec/xmltree.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "services/openssl/cms_signer.h"
#include "services/openssl/service_error.h"
#include "services/openssl/xades_timestamp.h"
#include "services/openssl/xml_evp_transforms.h"
#include "services/openssl/xml_parse.h"
#include "services/openssl/xslt_run.h"

namespace sb::openssl_service {

namespace {

constexpr const char* kDsigNs = "http://www.w3.org/2000/09/xmldsig#";
constexpr const char* kXadesNs = "http://uri.etsi.org/01903/v1.3.2#";
// Reference Type that marks the XAdES SignedProperties reference; VerifyXmlDocument leaves such
// references out of the plain and stylesheet sets.
constexpr const char* kSignedPropertiesType = "http://uri.etsi.org/01903#SignedProperties";
// Algorithm value by which VerifyXmlDocument recognises a stylesheet transform.
constexpr const char* kXsltAlgorithm = "http://www.w3.org/TR/1999/REC-xslt-19991116";
constexpr const char* kEnvelopedAlgorithm = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";

// Discards every xmlsec1 error report; failures are read from return values instead.
void SilentXmlSec(const char*, int, const char*, const char*, const char*, int, const char*) {}

struct KeyFree {
  void operator()(xmlSecKey* k) const { xmlSecKeyDestroy(k); }
};
using SecKeyPtr = std::unique_ptr<xmlSecKey, KeyFree>;
struct DsigFree {
  void operator()(xmlSecDSigCtx* c) const { xmlSecDSigCtxDestroy(c); }
};
using DsigPtr = std::unique_ptr<xmlSecDSigCtx, DsigFree>;

// Eight random bytes become sixteen lowercase hex digits after the prefix; e.g. byte 0x3f adds '3'
// then 'f'. With a prefix that starts with a letter, the result passes IsNcName.
std::string RandomId(const char* prefix) {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) FailService("Нет источника случайных чисел");
  static const char* kHex = "0123456789abcdef";
  std::string id = prefix;
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

// A narrow NCName check: an ASCII letter or '_' first, then letters, digits, '_', '-' and '.';
// non-ASCII names are refused. E.g. 'a-1' passes, while '1a' and 'a:b' fail.
bool IsNcName(const std::string& s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool rest = (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!(alpha || (i > 0 && rest))) return false;
  }
  return true;
}

// Registers every Id/ID/id attribute as an XML ID so that "#id" references resolve; the same
// value twice is refused (it would let a reference point at a different element than shown).
// xml:id attributes the parser registered itself are held to the same rule.
void RegisterIds(xmlDocPtr doc, xmlNodePtr node) {
  for (xmlNodePtr n = node; n != nullptr; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    for (xmlAttrPtr a = n->properties; a != nullptr; a = a->next) {
      const std::string name = C(a->name);
      const bool xml_id = a->ns != nullptr && xmlStrEqual(a->ns->href, XML_XML_NAMESPACE) && name == "id";
      // Attributes in any namespace other than xml are skipped, so only unqualified Id, ID, id and
      // xml:id count.
      if (a->ns != nullptr && !xml_id) continue;
      if (!xml_id && name != "Id" && name != "ID" && name != "id") continue;
      xmlChar* value = xmlNodeListGetString(doc, a->children, 1);
      if (value == nullptr) continue;
      xmlAttrPtr existing = xmlGetID(doc, value);
      // Finding the same attribute again, as with an xml:id the parser registered, is accepted;
      // another attribute with that value throws.
      if (existing != nullptr && existing != a) {
        xmlFree(value);
        FailInput("Документ содержит повторяющиеся идентификаторы элементов");
      }
      if (existing == nullptr) xmlAddID(nullptr, doc, value, a);
      xmlFree(value);
    }
    RegisterIds(doc, n->children);
  }
}

// Accepts '' for the whole document, 'id' or '#id', and returns '' or '#id'; e.g. 'doc1' becomes
// '#doc1' when an element carries that id, and otherwise the call throws.
std::string ReferenceUri(const std::string& element_uri, xmlDocPtr doc) {
  if (element_uri.empty()) return "";
  const std::string id = element_uri.front() == '#' ? element_uri.substr(1) : element_uri;
  if (!IsNcName(id)) FailInput("elementUri: ожидается пустая строка или ссылка «#идентификатор» на элемент документа");
  if (xmlGetID(doc, X(id.c_str())) == nullptr) FailInput("elementUri: в документе нет элемента с идентификатором «" + id + "»");
  return "#" + id;
}

// Serialises with ASCII encoding, so characters outside ASCII become character references, and
// without an XML declaration.
std::string SaveAscii(xmlNodePtr node) {
  xmlBufferPtr buffer = xmlBufferCreate();
  if (buffer == nullptr) throw std::bad_alloc();
  xmlSaveCtxtPtr save = xmlSaveToBuffer(buffer, "ASCII", XML_SAVE_NO_DECL);
  if (save == nullptr) {
    xmlBufferFree(buffer);
    FailService("Не удаётся записать подпись XML");
  }
  xmlSaveTree(save, node);
  xmlSaveClose(save);
  std::string out(C(xmlBufferContent(buffer)), static_cast<std::size_t>(xmlBufferLength(buffer)));
  xmlBufferFree(buffer);
  return out;
}

// Exclusive canonical form of an element on its own, for comparing stylesheets.
std::string Canonical(xmlNodePtr element) {
  DocPtr doc(xmlNewDoc(X("1.0")));
  // The copy goes into a fresh document and its namespaces are reconciled, so the canonical form
  // does not depend on where the element stood.
  xmlNodePtr copy = xmlDocCopyNode(element, doc.get(), 1);
  if (copy == nullptr) throw std::bad_alloc();
  xmlDocSetRootElement(doc.get(), copy);
  xmlReconciliateNs(doc.get(), copy);
  xmlChar* out = nullptr;
  const int n = xmlC14NDocDumpMemory(doc.get(), nullptr, XML_C14N_EXCLUSIVE_1_0, nullptr, 0, &out);
  // An empty string when canonicalization fails.
  std::string result = n >= 0 && out != nullptr ? std::string(C(out), static_cast<std::size_t>(n)) : std::string();
  xmlFree(out);
  return result;
}

// Throws for any key and digest pair without a row in the EVP method table, e.g. a DSA key.
xmlSecTransformId SignatureMethod(EVP_PKEY* key, const EVP_MD* md) {
  xmlSecTransformId id = EvpSignatureMethod(key, md);
  if (id == nullptr) {
    FailService("Подпись XML ключом этого типа не поддерживается (поддерживаются RSA, ECDSA и ГОСТ Р 34.10-2012)");
  }
  return id;
}

// GOST digests map to the EVP classes, SHA-384 and SHA-512 to xmlsec1's own, and any other digest
// falls back to SHA-256.
xmlSecTransformId DigestMethod(const EVP_MD* md) {
  if (xmlSecTransformId gost = EvpDigestMethod(md)) return gost;
  switch (EVP_MD_get_type(md)) {
    case NID_sha384:
      return xmlSecTransformSha384Id;
    case NID_sha512:
      return xmlSecTransformSha512Id;
    default:
      return xmlSecTransformSha256Id;
  }
}

// The signature methods take their key from ScopedEvpKey; xmlsec1 only needs a key object to
// hand to them, so a session key of no use stands in.
SecKeyPtr PlaceholderKey() {
  SecKeyPtr key(xmlSecKeyGenerate(xmlSecKeyDataHmacId, 256, xmlSecKeyDataTypeSession));
  if (!key) FailService("Не удаётся подготовить ключ для подписи XML");
  return key;
}

// KeyInfo with the signer certificate, after SignatureValue (it is not signed).
void AddKeyInfo(xmlNodePtr signature, X509* certificate) {
  // The last SignatureValue child is used, and KeyInfo goes right after it.
  xmlNodePtr value = nullptr;
  for (xmlNodePtr n = signature->children; n != nullptr; n = n->next) {
    if (n->type == XML_ELEMENT_NODE && xmlStrEqual(n->name, X("SignatureValue"))) value = n;
  }
  if (value == nullptr) FailService("Не удаётся построить подпись XML");
  unsigned char* der = nullptr;
  const int len = i2d_X509(certificate, &der);
  if (len <= 0) FailService("Не удаётся записать сертификат в подпись XML");
  const std::string b64 = EncodeBase64({der, static_cast<std::size_t>(len)});
  OPENSSL_free(der);
  // All three new elements use the Signature element's namespace, so they share its prefix.
  xmlNodePtr key_info = xmlNewDocNode(signature->doc, signature->ns, X("KeyInfo"), nullptr);
  xmlNodePtr x509 = xmlNewChild(key_info, signature->ns, X("X509Data"), nullptr);
  xmlNewTextChild(x509, signature->ns, X("X509Certificate"), X(b64.c_str()));
  xmlAddNextSibling(value, key_info);
}

// The context owns (and destroys) the reference transform list.
void AllowTransforms(xmlSecDSigCtxPtr ctx) {
  xmlSecPtrListPtr reference_list = xmlSecPtrListCreate(xmlSecTransformIdListId);
  if (reference_list == nullptr) throw std::bad_alloc();
  ctx->enabledReferenceTransforms = reference_list;
  // SignedInfo: canonicalization and signature methods.
  const xmlSecTransformId top[] = {
      xmlSecTransformExclC14NId,      xmlSecTransformExclC14NWithCommentsId, xmlSecTransformInclC14NId,
      xmlSecTransformInclC14N11Id,
  };
  // xmlsec1 accepts only transforms on this list in SignedInfo, so only these canonicalizations
  // and the EVP signature classes are allowed there.
  for (xmlSecTransformId id : top) xmlSecPtrListAdd(&ctx->transformCtx.enabledTransforms, const_cast<void*>(static_cast<const void*>(id)));
  for (xmlSecTransformId id : EvpSignatureMethods()) {
    xmlSecPtrListAdd(&ctx->transformCtx.enabledTransforms, const_cast<void*>(static_cast<const void*>(id)));
  }
  // References: the caller's stylesheet, the enveloped signature, canonicalization, digests.
  const xmlSecTransformId refs[] = {
      BoundedXsltTransform(),      xmlSecTransformEnvelopedId, xmlSecTransformExclC14NId,
      xmlSecTransformExclC14NWithCommentsId, xmlSecTransformInclC14NId, xmlSecTransformInclC14N11Id,
      xmlSecTransformSha256Id,     xmlSecTransformSha384Id,    xmlSecTransformSha512Id,
  };
  for (xmlSecTransformId id : refs) xmlSecPtrListAdd(reference_list, const_cast<void*>(static_cast<const void*>(id)));
  for (xmlSecTransformId id : EvpDigestMethods()) {
    xmlSecPtrListAdd(reference_list, const_cast<void*>(static_cast<const void*>(id)));
  }
  // Reference URIs may only be empty or same-document '#id' ones, and Manifest references are not
  // followed.
  ctx->enabledReferenceUris = xmlSecTransformUriTypeEmpty | xmlSecTransformUriTypeSameDocument;
  ctx->flags |= XMLSEC_DSIG_FLAGS_IGNORE_MANIFESTS;
}


// Appends the elements of an XML fragment (caller's properties) to `parent`; the fragment may use
// the properties prefix and "ds" for the signature namespace.
void AppendFragment(xmlDocPtr doc, xmlNodePtr parent, const std::string& fragment, const std::string& prefix,
                    const std::string& ns, const char* what, const XmlLimits& limits) {
  // A blank fragment adds nothing.
  if (fragment.find_first_not_of(" \t\r\n") == std::string::npos) return;
  // Wrapped in an element, a DOCTYPE or entity declaration is not well-formed: ParseXml refuses it.
  const std::string wrapped = "<sb-fragment xmlns:" + prefix + "=\"" + ns + "\" xmlns:ds=\"" + kDsigNs + "\">" +
                              fragment + "</sb-fragment>";
  DocPtr part = ParseXml(wrapped, what, limits);
  // Only element children are copied: blank text and comments are dropped, and any other text or
  // node throws.
  for (xmlNodePtr n = xmlDocGetRootElement(part.get())->children; n != nullptr; n = n->next) {
    if (n->type == XML_TEXT_NODE && xmlIsBlankNode(n)) continue;
    if (n->type == XML_COMMENT_NODE) continue;
    if (n->type != XML_ELEMENT_NODE) FailInput(std::string(what) + ": ожидаются только элементы XML");
    xmlNodePtr copy = xmlDocCopyNode(n, doc, 1);
    if (copy == nullptr) throw std::bad_alloc();
    xmlAddChild(parent, copy);
    // Reconciling after insertion adds the namespace declarations the copy uses but its new parent
    // lacks.
    xmlReconciliateNs(doc, copy);
  }
}

// UTC time in the form YYYY-MM-DDThh:mm:ssZ, as used for SigningTime.
std::string Utc(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Returns the QualifyingProperties element.
xmlNodePtr AddXades(xmlDocPtr doc, xmlNodePtr signature, const std::string& signature_id, const XmlSignRequest& request,
                    X509* certificate, xmlSecTransformId digest, const XmlLimits& limits) {
  // An empty namespace or prefix falls back to kXadesNs and 'xades'.
  const std::string ns = request.properties_namespace.empty() ? kXadesNs : request.properties_namespace;
  const std::string prefix = request.properties_prefix.empty() ? "xades" : request.properties_prefix;
  // 'ds' is already bound in the fragment wrapper, and prefixes that start with 'xml' are reserved
  // by XML.
  if (!IsNcName(prefix) || prefix == "ds" || prefix.rfind("xml", 0) == 0) {
    FailInput("propertiesNamespacePrefix: недопустимый префикс пространства имён");
  }
  // The namespace is pasted into the wrapper's attribute text, so quotes, angle brackets, '&' and
  // whitespace are refused.
  if (ns.find_first_of("<>\"'& \t\r\n") != std::string::npos) FailInput("propertiesNamespaceRef: недопустимый URI");
  xmlNsPtr ds = xmlSearchNsByHref(doc, signature, X(kDsigNs));
  xmlNodePtr object = xmlSecTmplSignatureAddObject(signature, nullptr, nullptr, nullptr);
  if (object == nullptr) throw std::bad_alloc();
  xmlNodePtr qp = xmlNewChild(object, nullptr, X("QualifyingProperties"), nullptr);
  xmlNsPtr xns = xmlNewNs(qp, X(ns.c_str()), X(prefix.c_str()));
  xmlSetNs(qp, xns);
  xmlSetProp(qp, X("Target"), X(("#" + signature_id).c_str()));
  const std::string sp_id = signature_id + "-SignedProperties";
  xmlNodePtr sp = xmlNewChild(qp, xns, X("SignedProperties"), nullptr);
  // Registering the Id lets the '#...-SignedProperties' reference added below resolve during
  // signing.
  xmlAttrPtr id_attr = xmlSetProp(sp, X("Id"), X(sp_id.c_str()));
  xmlAddID(nullptr, doc, X(sp_id.c_str()), id_attr);
  xmlNodePtr ssp = xmlNewChild(sp, xns, X("SignedSignatureProperties"), nullptr);
  xmlNewTextChild(ssp, xns, X("SigningTime"), X(Utc(std::time(nullptr)).c_str()));
  xmlNodePtr cert = xmlNewChild(xmlNewChild(ssp, xns, X("SigningCertificate"), nullptr), xns, X("Cert"), nullptr);
  xmlNodePtr cert_digest = xmlNewChild(cert, xns, X("CertDigest"), nullptr);
  xmlNodePtr dm = xmlNewChild(cert_digest, ds, X("DigestMethod"), nullptr);
  // The certificate digest is always SHA-256, whatever digest signs the data.
  xmlSetProp(dm, X("Algorithm"), X("http://www.w3.org/2001/04/xmlenc#sha256"));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  X509_digest(certificate, EVP_sha256(), md, &md_len);
  xmlNewTextChild(cert_digest, ds, X("DigestValue"), X(EncodeBase64({md, md_len}).c_str()));
  xmlNodePtr issuer_serial = xmlNewChild(cert, xns, X("IssuerSerial"), nullptr);
  {
    BIO* bio = BIO_new(BIO_s_mem());
    // RFC 2253 form without escaping bytes above 0x7F, so UTF-8 names are written as UTF-8.
    X509_NAME_print_ex(bio, X509_get_issuer_name(certificate), 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    const std::string issuer(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    xmlNewTextChild(issuer_serial, ds, X("X509IssuerName"), X(issuer.c_str()));
    // The serial number is written in decimal.
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr);
    char* dec = BN_bn2dec(bn);
    xmlNewTextChild(issuer_serial, ds, X("X509SerialNumber"), X(dec));
    OPENSSL_free(dec);
    BN_free(bn);
  }
  // The caller's signed properties follow SigningTime and SigningCertificate inside
  // SignedSignatureProperties.
  AppendFragment(doc, ssp, request.signed_properties, prefix, ns, "signedProperties", limits);
  if (request.unsigned_properties.find_first_not_of(" \t\r\n") != std::string::npos) {
    xmlNodePtr up = xmlNewChild(xmlNewChild(qp, xns, X("UnsignedProperties"), nullptr), xns,
                                X("UnsignedSignatureProperties"), nullptr);
    AppendFragment(doc, up, request.unsigned_properties, prefix, ns, "unsignedProperties", limits);
  }
  // The SignedProperties reference uses the same digest as the data references, with exclusive
  // canonicalization.
  xmlNodePtr ref = xmlSecTmplSignatureAddReference(signature, digest, nullptr, X(("#" + sp_id).c_str()),
                                                   X(kSignedPropertiesType));
  if (ref == nullptr || xmlSecTmplReferenceAddTransform(ref, xmlSecTransformExclC14NId) == nullptr) {
    FailService("Не удаётся построить шаблон подписи XAdES");
  }
  return qp;
}

// A null parent yields null, so lookups can be chained, as in FindChild(FindChild(ref, ...), ...).
xmlNodePtr FindChild(xmlNodePtr parent, const char* name, const char* ns) {
  for (xmlNodePtr n = parent != nullptr ? parent->children : nullptr; n != nullptr; n = n->next) {
    if (n->type == XML_ELEMENT_NODE && xmlStrEqual(n->name, X(name)) && n->ns != nullptr &&
        xmlStrEqual(n->ns->href, X(ns))) {
      return n;
    }
  }
  return nullptr;
}

xmlNodePtr FirstElement(xmlNodePtr parent) {
  for (xmlNodePtr n = parent->children; n != nullptr; n = n->next) {
    if (n->type == XML_ELEMENT_NODE) return n;
  }
  return nullptr;
}

// The unqualified attribute's value, or '' when it is absent; `present` tells an empty value from
// a missing attribute.
std::string Attribute(xmlNodePtr node, const char* name, bool* present = nullptr) {
  xmlChar* v = xmlGetNoNsProp(node, X(name));
  if (present != nullptr) *present = v != nullptr;
  std::string out = v != nullptr ? C(v) : "";
  xmlFree(v);
  return out;
}

}  // namespace

// Sets up libxml2, xmlsec1 with its crypto backend, the EVP transforms, the denying loaders and
// the XSLT security prefs once per process. A failed step leaves ok false, and because call_once
// does not rerun a lambda that returned normally, every later call throws.
void InitializeXml() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    InstallCountingAllocator();
    xmlInitParser();
    QuietXmlErrors();
    xmlSecErrorsSetCallback(SilentXmlSec);
    if (xmlSecInit() < 0 || xmlSecCheckVersion() != 1 || xmlSecCryptoAppInit(nullptr) < 0 || xmlSecCryptoInit() < 0 ||
        !RegisterEvpTransforms()) {
      return;
    }
    InstallDenyingLoaders();
    xsltSecurityPrefsPtr prefs = xsltNewSecurityPrefs();
    if (prefs == nullptr) return;
    for (xsltSecurityOption option : {XSLT_SECPREF_READ_FILE, XSLT_SECPREF_WRITE_FILE, XSLT_SECPREF_CREATE_DIRECTORY,
                                      XSLT_SECPREF_READ_NETWORK, XSLT_SECPREF_WRITE_NETWORK}) {
      // Stylesheets may not read or write files or the network, or create directories; the same
      // prefs go to xmlsec1's XSLT transform and to the bounded one.
      xsltSetSecurityPrefs(prefs, option, xsltSecurityForbid);
    }
    xsltSetDefaultSecurityPrefs(prefs);
    xmlSecTransformXsltSetDefaultSecurityPrefs(prefs);
    // xmlsec1's own parsing uses the same options as ParseXml.
    xmlSecParserSetDefaultOptions(kParseOptions);
    // Caps the depth of template recursion in libxslt.
    xsltMaxDepth = 1000;
    ok = RegisterBoundedXsltTransform(prefs);
  });
  if (!ok) FailService("Не удаётся инициализировать библиотеку подписи XML (xmlsec1)");
}

// Returns only the serialised Signature element, not the document. Ids are registered before
// ReferenceUri checks them, the template is attached under the root before references are added so
// the enveloped transform removes it, and the key scope covers only xmlSecDSigCtxSign.
std::string SignXmlDocument(const Credentials& credentials, const EVP_MD* md, const Settings& settings,
                            const XmlSignRequest& request) {
  InitializeXml();
  QuietXmlErrors();
  // Key and digest are resolved before any parsing, so an unsupported key fails first.
  const xmlSecTransformId sign_method = SignatureMethod(credentials.key.get(), md);
  const xmlSecTransformId digest = DigestMethod(md);
  DocPtr doc = ParseXml(request.document, "Документ", settings.xml);
  if (request.xslt.find_first_not_of(" \t\r\n") == std::string::npos) FailInput("XSLT-схема не задана");
  DocPtr xslt = ParseXml(request.xslt, "XSLT-схема", settings.xml);
  RegisterIds(doc.get(), xmlDocGetRootElement(doc.get()));
  const std::string uri = ReferenceUri(request.element_uri, doc.get());

  // A fresh random Id that XAdES uses as its Target and as the base of the SignedProperties Id.
  const std::string signature_id = RandomId("sig-");
  xmlNodePtr signature = xmlSecTmplSignatureCreate(doc.get(), xmlSecTransformExclC14NId, sign_method,
                                                   X(signature_id.c_str()));
  if (signature == nullptr) FailService("Не удаётся построить шаблон подписи XML");
  xmlAddChild(xmlDocGetRootElement(doc.get()), signature);
  xmlAttrPtr sig_id_attr = xmlHasProp(signature, X("Id"));
  // Registered so that '#' references to the signature, such as the XAdES Target, resolve.
  if (sig_id_attr != nullptr) xmlAddID(nullptr, doc.get(), X(signature_id.c_str()), sig_id_attr);

  // The stylesheet runs once, inside the signing, bounded: the signature covers exactly what that
  // run produced, and a run that fails or passes a limit fails the call before anything is signed.
  xmlNodePtr through_xslt = xmlSecTmplSignatureAddReference(signature, digest, nullptr, X(uri.c_str()), nullptr);
  xmlNodePtr xslt_transform = nullptr;
  if (through_xslt == nullptr || xmlSecTmplReferenceAddTransform(through_xslt, xmlSecTransformEnvelopedId) == nullptr ||
      (xslt_transform = xmlSecTmplReferenceAddTransform(through_xslt, BoundedXsltTransform())) == nullptr) {
    FailService("Не удаётся построить шаблон подписи XML");
  }
  // The stylesheet's root is copied into the Transform element, where the stylesheet transform
  // reads it.
  xmlNodePtr style_copy = xmlDocCopyNode(xmlDocGetRootElement(xslt.get()), doc.get(), 1);
  if (style_copy == nullptr) throw std::bad_alloc();
  xmlAddChild(xslt_transform, style_copy);
  xmlReconciliateNs(doc.get(), style_copy);

  // A second reference to the same URI without the stylesheet, so the raw data is also covered;
  // VerifyXmlDocument requires such a plain reference.
  xmlNodePtr plain = xmlSecTmplSignatureAddReference(signature, digest, nullptr, X(uri.c_str()), nullptr);
  if (plain == nullptr || xmlSecTmplReferenceAddTransform(plain, xmlSecTransformEnvelopedId) == nullptr ||
      xmlSecTmplReferenceAddTransform(plain, xmlSecTransformExclC14NId) == nullptr) {
    FailService("Не удаётся построить шаблон подписи XML");
  }
  // Any nonempty XAdES field adds QualifyingProperties.
  const bool xades = !request.signed_properties.empty() || !request.unsigned_properties.empty() ||
                     !request.properties_namespace.empty() || !request.properties_prefix.empty();
  xmlNodePtr qualifying_properties =
      xades ? AddXades(doc.get(), signature, signature_id, request, credentials.certificate.get(), digest, settings.xml)
            : nullptr;
  // XAdES-T: the service makes the signature time-stamp itself.
  if (qualifying_properties != nullptr && settings.timestamp.enabled && HasSignatureTimeStamp(qualifying_properties)) {
    FailInput("unsignedProperties: свойство SignatureTimeStamp формирует сама служба");
  }

  DsigPtr ctx(xmlSecDSigCtxCreate(nullptr));
  if (!ctx) throw std::bad_alloc();
  AllowTransforms(ctx.get());
  // The context takes ownership and destroys the key when it is destroyed.
  ctx->signKey = PlaceholderKey().release();
  ScopedXsltRuns runs(settings);
  if (request.agreed_view != nullptr) runs.ExpectOutput(*request.agreed_view);
  // The key signs only what the stylesheet's run made as it should.
  const ScopedEvpKey signing_key(credentials.key.get(), [&runs] { return runs.failure().empty(); });
  const int signed_ok = xmlSecDSigCtxSign(ctx.get(), signature);
  ERR_clear_error();
  // A failed stylesheet run leaves a signature over nothing: never returned.
  if (!runs.failure().empty()) FailInput(runs.failure());
  // The last ParseXml above cleared the flag, so it is set here only by a load refused during
  // signing.
  if (signed_ok < 0) {
    if (ExternalLoadRefused()) FailInput("XSLT-схема отклонена: обращение к внешним ресурсам запрещено");
    FailService("Не удаётся вычислить подпись XML");
  }
  // The time-stamp is added after signing, once SignatureValue exists.
  if (qualifying_properties != nullptr && settings.timestamp.enabled) {
    AddSignatureTimeStamp(signature, qualifying_properties, signature_id, settings.timestamp);
  }
  // KeyInfo is added last, so no reference covers it.
  AddKeyInfo(signature, credentials.certificate.get());
  return SaveAscii(signature);
}

namespace {

// Also used on attributes through a cast, since xmlAttr starts with the same fields as xmlNode up
// to and including ns.
std::string QualifiedName(xmlNodePtr node) {
  std::string name = node->ns != nullptr && node->ns->prefix != nullptr ? C(node->ns->prefix) + std::string(":") : "";
  return name + C(node->name);
}

bool Blank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

// The data of `node` and what it holds that a canonical form without comments covers: texts,
// attribute values, processing instructions.
void CollectValues(xmlDocPtr doc, xmlNodePtr node, std::vector<consent::SignedValue>& out) {
  switch (node->type) {
    case XML_ELEMENT_NODE: {
      const std::string name = QualifiedName(node);
      for (xmlAttrPtr a = node->properties; a != nullptr; a = a->next) {
        xmlChar* value = xmlNodeListGetString(doc, a->children, 1);
        std::string text = value != nullptr ? C(value) : "";
        xmlFree(value);
        // Each nonblank attribute gives a pair such as 'p:item/@code' and its value; blank values
        // are skipped.
        if (!Blank(text)) out.push_back({name + "/@" + QualifiedName(reinterpret_cast<xmlNodePtr>(a)), std::move(text)});
      }
      for (xmlNodePtr child = node->children; child != nullptr; child = child->next) CollectValues(doc, child, out);
      break;
    }
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE: {
      std::string text = node->content != nullptr ? C(node->content) : "";
      // Text is keyed by the qualified name of its parent element.
      if (!Blank(text)) out.push_back({node->parent != nullptr ? QualifiedName(node->parent) : "", std::move(text)});
      break;
    }
    case XML_PI_NODE: {
      std::string text = node->content != nullptr ? C(node->content) : "";
      // A processing instruction is keyed by '?' and its target, e.g. '?page'.
      if (!Blank(text)) out.push_back({"?" + std::string(C(node->name)), std::move(text)});
      break;
    }
    // Comments and other node kinds add nothing, as a canonical form without comments leaves
    // comments out.
    default:
      break;
  }
}

}  // namespace

// Produces the bytes the stylesheet reference would digest, by running the same enveloped and
// stylesheet transforms over the same layout without a key. With `values`, it also lists the
// nonblank texts and attribute values of the referenced data.
std::string XmlSignedView(const Settings& settings, const XmlSignRequest& request,
                          std::vector<consent::SignedValue>* values) {
  InitializeXml();
  QuietXmlErrors();
  DocPtr doc = ParseXml(request.document, "Документ", settings.xml);
  if (request.xslt.find_first_not_of(" \t\r\n") == std::string::npos) FailInput("XSLT-схема не задана");
  DocPtr xslt = ParseXml(request.xslt, "XSLT-схема", settings.xml);
  RegisterIds(doc.get(), xmlDocGetRootElement(doc.get()));
  const std::string uri = ReferenceUri(request.element_uri, doc.get());
  if (values != nullptr) {
    values->clear();
    if (uri.empty()) {
      for (xmlNodePtr n = doc->children; n != nullptr; n = n->next) CollectValues(doc.get(), n, *values);
    } else {
      // ReferenceUri has already proved that the id exists; uri + 1 skips '#', and the attribute's
      // parent is the referenced element.
      CollectValues(doc.get(), xmlGetID(doc.get(), X(uri.c_str() + 1))->parent, *values);
    }
  }
  // The same place and the same transforms as the signature's stylesheet reference: a signature
  // element as the last child of the root, removed again by the enveloped-signature transform.
  xmlNodePtr signature = xmlSecTmplSignatureCreate(doc.get(), xmlSecTransformExclC14NId, xmlSecTransformRsaSha256Id, nullptr);
  if (signature == nullptr) FailService("Не удаётся построить шаблон подписи XML");
  xmlAddChild(xmlDocGetRootElement(doc.get()), signature);
  xmlNodePtr reference = xmlSecTmplSignatureAddReference(signature, xmlSecTransformSha256Id, nullptr, X(uri.c_str()), nullptr);
  xmlNodePtr xslt_transform = nullptr;
  if (reference == nullptr || xmlSecTmplReferenceAddTransform(reference, xmlSecTransformEnvelopedId) == nullptr ||
      (xslt_transform = xmlSecTmplReferenceAddTransform(reference, BoundedXsltTransform())) == nullptr) {
    FailService("Не удаётся построить шаблон подписи XML");
  }
  xmlNodePtr style_copy = xmlDocCopyNode(xmlDocGetRootElement(xslt.get()), doc.get(), 1);
  if (style_copy == nullptr) throw std::bad_alloc();
  xmlAddChild(xslt_transform, style_copy);
  xmlReconciliateNs(doc.get(), style_copy);

  // Finalizes the context on every exit, thrown errors included, but only after a successful
  // initialisation.
  struct TransformCtx {
    xmlSecTransformCtx ctx{};
    bool ready = false;
    ~TransformCtx() {
      if (ready) xmlSecTransformCtxFinalize(&ctx);
    }
  } run;
  if (xmlSecTransformCtxInitialize(&run.ctx) < 0) throw std::bad_alloc();
  run.ready = true;
  run.ctx.enabledUris = xmlSecTransformUriTypeEmpty | xmlSecTransformUriTypeSameDocument;
  // Only the two transforms of the stylesheet reference are enabled.
  for (xmlSecTransformId id : {BoundedXsltTransform(), xmlSecTransformEnvelopedId}) {
    xmlSecPtrListAdd(&run.ctx.enabledTransforms, const_cast<void*>(static_cast<const void*>(id)));
  }
  const ScopedXsltRuns runs(settings);
  // Reading the Transforms builds the stylesheet transform, so a stylesheet failure already at
  // this step is reported before the generic error.
  if (xmlSecTransformCtxSetUri(&run.ctx, X(uri.c_str()), reference) < 0 ||
      xmlSecTransformCtxNodesListRead(&run.ctx, FindChild(reference, "Transforms", kDsigNs),
                                      xmlSecTransformUsageDSigTransform) < 0) {
    ERR_clear_error();
    if (!runs.failure().empty()) FailInput(runs.failure());
    FailService("Не удаётся построить шаблон подписи XML");
  }
  const int ran = xmlSecTransformCtxExecute(&run.ctx, doc.get());
  ERR_clear_error();
  if (!runs.failure().empty()) FailInput(runs.failure());
  if (ran < 0 || run.ctx.result == nullptr) {
    if (ExternalLoadRefused()) FailInput("XSLT-схема отклонена: обращение к внешним ресурсам запрещено");
    FailService("Не удаётся выполнить XSLT-схему");
  }
  const xmlSecByte* data = xmlSecBufferGetData(run.ctx.result);
  // A result with no bytes may give a null data pointer, which becomes an empty string.
  return std::string(data != nullptr ? reinterpret_cast<const char*>(data) : "", xmlSecBufferGetSize(run.ctx.result));
}

namespace {

// The text of a signature without an XML declaration in front, if it has one.
std::string_view WithoutDeclaration(std::string_view text) {
  // Only '<?xml' followed by whitespace counts, so a processing instruction such as
  // '<?xml-stylesheet' is kept.
  std::size_t at = text.find_first_not_of(" \t\r\n");
  if (at == std::string_view::npos) return text;
  if (text.compare(at, 5, "<?xml") == 0 && at + 5 < text.size() &&
      std::string_view(" \t\r\n").find(text[at + 5]) != std::string_view::npos) {
    const std::size_t end = text.find("?>", at);
    if (end != std::string_view::npos) return text.substr(end + 2);
  }
  return text;
}

// Puts the signature in the document as the last child of the root element, parsed there as if
// its text stood in that place: its namespace declarations and prefixes stay as they were
// written, so the canonical forms it was made over are the ones checked.
xmlNodePtr PlaceSignature(xmlDocPtr doc, std::string_view text) {
  xmlNodePtr root = xmlDocGetRootElement(doc);
  const std::string_view body = WithoutDeclaration(text);
  xmlNodePtr nodes = nullptr;
  // Cleared here because this parse does not go through ParseXml.
  ExternalLoadRefused() = false;
  const xmlParserErrors status =
      xmlParseInNodeContext(root, body.data(), static_cast<int>(body.size()), kParseOptions, &nodes);
  xmlNodePtr signature = nullptr;
  int elements = 0;
  for (xmlNodePtr n = nodes; n != nullptr; n = n->next) {
    if (n->type == XML_ELEMENT_NODE) {
      signature = n;
      ++elements;
    }
  }
  // Exactly one element is allowed; other top-level nodes such as comments or blank text are kept
  // and added to the root with it.
  if (status != XML_ERR_OK || elements != 1 || ExternalLoadRefused()) {
    xmlFreeNodeList(nodes);
    FailInput("Подпись: текст не является правильным XML");
  }
  xmlAddChildList(root, nodes);
  return signature;
}

}  // namespace

// Returns false when the signature does not hold or does not cover the data with the expected
// stylesheet, and throws on malformed input or refused structure. It parses both texts, places the
// signature as enveloped, sorts the references, compares stylesheets canonically, lets xmlsec1
// verify, and then checks time-stamps and, if configured, the chain.
bool VerifyXmlDocument(const Settings& settings, const std::string& document, const std::string& xslt,
                       const std::string& signature_text, X509* certificate) {
  InitializeXml();
  QuietXmlErrors();
  DocPtr doc = ParseXml(document, "Документ", settings.xml);
  {
    // Checked on its own first: limits, well-formedness, no DOCTYPE, the root element.
    DocPtr sig_doc = ParseXml(signature_text, "Подпись", settings.xml);
    xmlNodePtr sig_root = xmlDocGetRootElement(sig_doc.get());
    if (!xmlStrEqual(sig_root->name, X("Signature")) || sig_root->ns == nullptr ||
        !xmlStrEqual(sig_root->ns->href, X(kDsigNs))) {
      FailInput("Подпись: ожидается элемент ds:Signature");
    }
  }
  RegisterIds(doc.get(), xmlDocGetRootElement(doc.get()));
  // The document as an enveloped signature; identifiers of the signature (XAdES) registered too.
  xmlNodePtr signature = PlaceSignature(doc.get(), signature_text);
  // Registered after placement so the XAdES SignedProperties Id resolves; a value equal to a
  // document id throws.
  RegisterIds(doc.get(), signature);

  // The references: a plain one must cover the data; the stylesheet one must carry `xslt`.
  xmlNodePtr signed_info = FindChild(signature, "SignedInfo", kDsigNs);
  if (signed_info == nullptr) FailInput("Подпись: нет элемента SignedInfo");
  std::vector<std::string> plain_uris;
  std::vector<std::pair<std::string, xmlNodePtr>> xslt_refs;
  for (xmlNodePtr ref = signed_info->children; ref != nullptr; ref = ref->next) {
    if (ref->type != XML_ELEMENT_NODE || !xmlStrEqual(ref->name, X("Reference"))) continue;
    bool has_uri = false;
    // A Reference with no URI attribute is refused, while URI="" for the whole document is
    // allowed.
    const std::string uri = Attribute(ref, "URI", &has_uri);
    if (!has_uri) FailInput("Подпись: ссылка без атрибута URI");
    if (Attribute(ref, "Type") == kSignedPropertiesType) continue;
    bool plain = true;
    xmlNodePtr style = nullptr;
    // A reference stays plain when each transform is enveloped or has 'c14n' in its Algorithm. A
    // stylesheet transform makes it a stylesheet reference, and the first element of the last such
    // transform is kept.
    for (xmlNodePtr t = FindChild(FindChild(ref, "Transforms", kDsigNs), "Transform", kDsigNs); t != nullptr;
         t = t->next) {
      if (t->type != XML_ELEMENT_NODE) continue;
      const std::string algorithm = Attribute(t, "Algorithm");
      if (algorithm == kXsltAlgorithm) {
        plain = false;
        style = FirstElement(t);
      } else if (algorithm != kEnvelopedAlgorithm && algorithm.find("c14n") == std::string::npos) {
        plain = false;
      }
    }
    if (plain) plain_uris.push_back(uri);
    if (style != nullptr) {
      // A stylesheet reference names the document or one of its elements.
      if (!uri.empty()) {
        // A URI that does not start with '#', or an id with no element, gives no match and throws.
        xmlAttrPtr id = uri.front() == '#' ? xmlGetID(doc.get(), X(uri.c_str() + 1)) : nullptr;
        if (id == nullptr || id->parent == nullptr) {
          FailInput("Подпись: ссылка через XSLT-схему должна указывать на элемент документа");
        }
      }
      xslt_refs.emplace_back(uri, style);
    }
  }
  // Without a plain reference, nothing covers the raw data, so the signature is not accepted.
  if (plain_uris.empty()) return false;
  const bool want_xslt = xslt.find_first_not_of(" \t\r\n") != std::string::npos;
  std::string expected_style;
  if (want_xslt) {
    DocPtr given = ParseXml(xslt, "XSLT-схема", settings.xml);
    expected_style = Canonical(xmlDocGetRootElement(given.get()));
  }
  // With no stylesheet requested, the stylesheet references are not compared.
  bool matched = !want_xslt;
  for (const auto& [uri, style] : xslt_refs) {
    // A stylesheet reference counts only when its stylesheet has the same exclusive canonical form
    // as the given one and a plain reference names the same URI.
    if (want_xslt && Canonical(style) == expected_style) {
      for (const std::string& p : plain_uris) matched = matched || p == uri;
    }
  }
  if (!matched) return false;

  EVP_PKEY* public_key = X509_get0_pubkey(certificate);
  if (public_key == nullptr) FailInput("Сертификат: нет открытого ключа");
  DsigPtr ctx(xmlSecDSigCtxCreate(nullptr));
  if (!ctx) throw std::bad_alloc();
  AllowTransforms(ctx.get());
  ctx->signKey = PlaceholderKey().release();
  // No may_sign predicate is needed, since it only matters when signing.
  const ScopedEvpKey verifying_key(public_key);
  const ScopedXsltRuns runs(settings);
  const int verified_ok = xmlSecDSigCtxVerify(ctx.get(), signature);
  ERR_clear_error();
  if (!runs.failure().empty()) FailInput(runs.failure());
  // A negative return means xmlsec1 could not process the signature at all, while a wrong digest
  // or value shows up in ctx->status instead.
  if (verified_ok < 0) {
    if (ExternalLoadRefused()) FailInput("Подпись XML отклонена: обращение к внешним ресурсам запрещено");
    FailInput("Подпись XML отклонена: недопустимая ссылка, преобразование или структура подписи");
  }
  if (ctx->status != xmlSecDSigStatusSucceeded) return false;
  if (!SignatureTimeStampsHold(signature, settings)) return false;
  // With chain checking on, the certificate chain decides the result.
  if (settings.validate_chain) return ValidateChain(certificate, nullptr, settings);
  return true;
}

}  // namespace sb::openssl_service
