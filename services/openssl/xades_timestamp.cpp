/*
 * Adds and checks the XAdES SignatureTimeStamp of an XML signature. AddSignatureTimeStamp
 * canonicalises ds:SignatureValue with exclusive C14N and obtains a token over those bytes. It
 * stores the token base64-encoded under UnsignedProperties/UnsignedSignatureProperties, creating
 * those containers only when absent. SignatureTimeStampsHold finds QualifyingProperties under a
 * ds:Object; for each SignatureTimeStamp in its namespace, CheckOne recanonicalises SignatureValue
 * with the algorithm the stamp names and passes each EncapsulatedTimeStamp to CheckTimestampToken.
 * CanonicalElement restricts libxml2's canonicaliser to one element's subtree through InSubtree.
 */
#include "services/openssl/xades_timestamp.h"

#include <libxml/c14n.h>
#include <libxml/xmlIO.h>

#include <new>

#include "services/openssl/service_error.h"
#include "services/openssl/service_log.h"
#include "services/openssl/text_codec.h"
#include "services/openssl/timestamp.h"
#include "services/openssl/xml_parse.h"

namespace sb::openssl_service {

namespace {

constexpr const char* kDsigNs = "http://www.w3.org/2000/09/xmldsig#";
constexpr const char* kExclusiveC14n = "http://www.w3.org/2001/10/xml-exc-c14n#";
constexpr const char* kInclusiveC14n = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";

xmlNodePtr Child(xmlNodePtr parent, const char* name, const xmlChar* ns) {
  // A null parent yields null, so lookups can be chained without checks between them.
  for (xmlNodePtr n = parent != nullptr ? parent->children : nullptr; n != nullptr; n = n->next) {
    if (n->type == XML_ELEMENT_NODE && xmlStrEqual(n->name, X(name)) && n->ns != nullptr && xmlStrEqual(n->ns->href, ns)) {
      return n;
    }
  }
  return nullptr;
}

// Whether a node the canonicaliser asks about lies in the subtree of `root` (for attributes and
// namespace nodes: whether their element does).
int InSubtree(void* root, xmlNodePtr node, xmlNodePtr parent) {
  // For namespace declarations libxml2 passes an xmlNs, not a tree node, so the owning element in
  // parent is walked instead. The root itself counts as inside.
  xmlNodePtr at = node == nullptr || node->type == XML_NAMESPACE_DECL ? parent : node;
  for (; at != nullptr; at = at->parent) {
    if (at == root) return 1;
  }
  return 0;
}

// The canonical form of `element` where it stands in its document (its ancestors' namespaces in
// scope). False for an algorithm this service does not know.
bool CanonicalElement(xmlNodePtr element, const std::string& algorithm, Bytes& out) {
  int mode = 0;
  int comments = 0;
  // Example: the exclusive URI with "WithComments" appended selects exclusive mode with comments.
  // For C14N 1.1 only the WithComments form ends in 's'.
  if (algorithm == kExclusiveC14n || algorithm == std::string(kExclusiveC14n) + "WithComments") {
    mode = XML_C14N_EXCLUSIVE_1_0;
    comments = algorithm != kExclusiveC14n;
  } else if (algorithm == kInclusiveC14n || algorithm == std::string(kInclusiveC14n) + "#WithComments") {
    mode = XML_C14N_1_0;
    comments = algorithm != kInclusiveC14n;
  } else if (algorithm == "http://www.w3.org/2006/12/xml-c14n11" ||
             algorithm == "http://www.w3.org/2006/12/xml-c14n11#WithComments") {
    mode = XML_C14N_1_1;
    comments = algorithm.back() == 's';
  } else {
    return false;
  }
  xmlOutputBufferPtr buffer = xmlAllocOutputBuffer(nullptr);
  if (buffer == nullptr) throw std::bad_alloc();
  // The whole document is canonicalised, with InSubtree selecting the nodes. This keeps in scope
  // the namespaces the element inherits from its ancestors.
  const int written = xmlC14NExecute(element->doc, InSubtree, element, mode, nullptr, comments, buffer);
  if (written >= 0) {
    const xmlChar* content = xmlOutputBufferGetContent(buffer);
    // Copied before xmlOutputBufferClose, which frees the buffer's content.
    out.assign(content, content + xmlOutputBufferGetSize(buffer));
  }
  xmlOutputBufferClose(buffer);
  // A canonicaliser error throws, while an unknown algorithm only returns false so CheckOne can
  // report it as a reason.
  if (written < 0) FailService("Не удаётся привести значение подписи XML к канонической форме");
  return true;
}

std::string Text(xmlNodePtr node) {
  xmlChar* text = xmlNodeGetContent(node);
  std::string out = text != nullptr ? C(text) : "";
  xmlFree(text);
  return out;
}

// The reason a SignatureTimeStamp does not hold, or empty.
std::string CheckOne(xmlNodePtr stamp, xmlNodePtr signature_value, const Settings& settings) {
  // Inclusive C14N applies only when the stamp has no CanonicalizationMethod. A method without an
  // Algorithm attribute leaves the string empty, which is reported as unknown.
  std::string algorithm = kInclusiveC14n;
  if (xmlNodePtr method = Child(stamp, "CanonicalizationMethod", X(kDsigNs))) {
    xmlChar* value = xmlGetNoNsProp(method, X("Algorithm"));
    algorithm = value != nullptr ? C(value) : "";
    xmlFree(value);
  }
  Bytes canonical;
  if (!CanonicalElement(signature_value, algorithm, canonical)) {
    return "неизвестный алгоритм приведения к канонической форме в SignatureTimeStamp: " + algorithm;
  }
  int tokens = 0;
  // Child names are compared without their namespace. Any XMLTimeStamp rejects the stamp, and the
  // first EncapsulatedTimeStamp that fails gives the reason.
  for (xmlNodePtr n = stamp->children; n != nullptr; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    if (xmlStrEqual(n->name, X("XMLTimeStamp"))) return "метки времени в виде XMLTimeStamp не поддерживаются";
    if (!xmlStrEqual(n->name, X("EncapsulatedTimeStamp"))) continue;
    ++tokens;
    Bytes token;
    try {
      token = DecodeBase64(Text(n), "EncapsulatedTimeStamp");
    } catch (const ServiceError&) {
      return "EncapsulatedTimeStamp не является записью base64";
    }
    std::string reason = CheckTimestampToken(token, canonical, settings.timestamp);
    if (!reason.empty()) return reason;
  }
  return tokens == 0 ? "в SignatureTimeStamp нет метки времени" : "";
}

xmlNodePtr QualifyingProperties(xmlNodePtr signature) {
  for (xmlNodePtr object = signature->children; object != nullptr; object = object->next) {
    if (object->type != XML_ELEMENT_NODE || !xmlStrEqual(object->name, X("Object")) || object->ns == nullptr ||
        !xmlStrEqual(object->ns->href, X(kDsigNs))) {
      continue;
    }
    for (xmlNodePtr n = object->children; n != nullptr; n = n->next) {
      // The first QualifyingProperties in any non-null namespace is taken, and its namespace is
      // then used for the unsigned property lookups.
      if (n->type == XML_ELEMENT_NODE && xmlStrEqual(n->name, X("QualifyingProperties")) && n->ns != nullptr) return n;
    }
  }
  return nullptr;
}

xmlNodePtr UnsignedSignatureProperties(xmlNodePtr qualifying_properties) {
  const xmlChar* ns = qualifying_properties->ns->href;
  return Child(Child(qualifying_properties, "UnsignedProperties", ns), "UnsignedSignatureProperties", ns);
}

}  // namespace

bool HasSignatureTimeStamp(xmlNodePtr qualifying_properties) {
  return Child(UnsignedSignatureProperties(qualifying_properties), "SignatureTimeStamp",
               qualifying_properties->ns->href) != nullptr;
}

void AddSignatureTimeStamp(xmlNodePtr signature, xmlNodePtr qualifying_properties, const std::string& signature_id,
                           const TimestampSettings& settings) {
  xmlNodePtr value = Child(signature, "SignatureValue", X(kDsigNs));
  if (value == nullptr) FailService("Не удаётся построить подпись XML");
  Bytes canonical;
  // The result is ignored because exclusive C14N is always known; a canonicaliser error throws
  // instead.
  CanonicalElement(value, kExclusiveC14n, canonical);
  const Bytes token = ObtainTimestampToken(settings, canonical);
  // An empty token leaves the signature without the property.
  if (token.empty()) return;
  xmlNsPtr xns = qualifying_properties->ns;
  xmlNodePtr unsigned_properties = Child(qualifying_properties, "UnsignedProperties", xns->href);
  // Created elements take the QualifyingProperties namespace. Each later step checks for null, so
  // a failed allocation anywhere surfaces as the single bad_alloc below.
  if (unsigned_properties == nullptr) unsigned_properties = xmlNewChild(qualifying_properties, xns, X("UnsignedProperties"), nullptr);
  xmlNodePtr properties = unsigned_properties != nullptr ? Child(unsigned_properties, "UnsignedSignatureProperties", xns->href) : nullptr;
  if (properties == nullptr && unsigned_properties != nullptr) {
    properties = xmlNewChild(unsigned_properties, xns, X("UnsignedSignatureProperties"), nullptr);
  }
  xmlNodePtr stamp = properties != nullptr ? xmlNewChild(properties, xns, X("SignatureTimeStamp"), nullptr) : nullptr;
  // The ds namespace is looked up in scope at the signature, so no new declaration is added for
  // it.
  xmlNodePtr method = stamp != nullptr ? xmlNewChild(stamp, xmlSearchNsByHref(signature->doc, signature, X(kDsigNs)),
                                                     X("CanonicalizationMethod"), nullptr)
                                       : nullptr;
  if (method == nullptr ||
      xmlSetProp(stamp, X("Id"), X((signature_id + "-SignatureTimeStamp").c_str())) == nullptr ||
      xmlSetProp(method, X("Algorithm"), X(kExclusiveC14n)) == nullptr ||
      xmlNewTextChild(stamp, xns, X("EncapsulatedTimeStamp"), X(EncodeBase64(token).c_str())) == nullptr) {
    throw std::bad_alloc();
  }
}

bool SignatureTimeStampsHold(xmlNodePtr signature, const Settings& settings) {
  xmlNodePtr qualifying_properties = QualifyingProperties(signature);
  xmlNodePtr properties = qualifying_properties != nullptr ? UnsignedSignatureProperties(qualifying_properties) : nullptr;
  // A signature with no unsigned signature properties has nothing to check and holds.
  if (properties == nullptr) return true;
  xmlNodePtr value = Child(signature, "SignatureValue", X(kDsigNs));
  for (xmlNodePtr n = properties->children; n != nullptr; n = n->next) {
    if (n->type != XML_ELEMENT_NODE || !xmlStrEqual(n->name, X("SignatureTimeStamp")) || n->ns == nullptr ||
        !xmlStrEqual(n->ns->href, qualifying_properties->ns->href)) {
      continue;
    }
    // A missing SignatureValue matters only when a stamp exists. The first failing stamp is logged
    // and makes the whole check false.
    const std::string reason = value == nullptr ? "в подписи нет SignatureValue" : CheckOne(n, value, settings);
    if (!reason.empty()) {
      LogNote("Подпись XML признана неверной: метка времени не прошла проверку", reason);
      return false;
    }
  }
  return true;
}

}  // namespace sb::openssl_service
