// Parsing of untrusted XML: the texts a caller sends (documents, stylesheets, signatures, property
// fragments) and the data a stylesheet runs over.
//
// No network, no DTD loading, no entity substitution; a DOCTYPE is refused. Before the parser sees
// a text, one pass over its bytes checks it against the limits of the settings (size, nodes,
// attributes per element, depth), so that a text past them costs no more than that pass: the
// parser itself compares every attribute of an element with every other one.
#pragma once

#include <libxml/tree.h>
#include <libxslt/xsltInternals.h>

#include <memory>
#include <string>
#include <string_view>

#include "services/openssl/settings.h"

namespace sb::openssl_service {

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;
struct StyleFree {
  void operator()(xsltStylesheet* s) const { xsltFreeStylesheet(s); }
};
using StylePtr = std::unique_ptr<xsltStylesheet, StyleFree>;

inline const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }
inline const char* C(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

// The options of every parse here (also given to xmlsec1 for its own parsing).
inline constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_NOERROR;

// Throws ServiceError (E_INVALIDARG) naming `what` and the setting when `text` is past a limit
// or declares a DOCTYPE.
void CheckXmlShape(std::string_view text, const std::string& what, const XmlLimits& limits);

// Parses `text` after CheckXmlShape. Throws ServiceError naming `what` when it is not well-formed.
DocPtr ParseXml(std::string_view text, const std::string& what, const XmlLimits& limits);

// Refuses every external entity, DTD and stylesheet document load, process-wide; a refusal sets
// the calling thread's flag below. Once, after the libraries are initialised.
void InstallDenyingLoaders();
// Whether a load was refused on this thread since the flag was last cleared.
bool& ExternalLoadRefused();

}  // namespace sb::openssl_service
