/*
 * Parses caller XML with libxml2 after a fast byte scan that enforces the size, node, attribute
 * and depth limits and rejects every '<!' markup except comments and CDATA. The loaders installed
 * here refuse all external entity and stylesheet document loads for the whole process and set a
 * thread_local flag. ParseXml clears that flag before parsing and checks it afterwards, so a
 * refused load is reported apart from a plain syntax error.
 */
#include "services/openssl/xml_parse.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxslt/documents.h>

#include "services/openssl/service_error.h"

namespace sb::openssl_service {

namespace {

// Set by either loader; cleared by ParseXml, or by callers through ExternalLoadRefused.
thread_local bool t_external_refused = false;

xmlParserInputPtr DenyEntityLoader(const char*, const char*, xmlParserCtxtPtr) {
  t_external_refused = true;
  return nullptr;
}

xmlDocPtr DenyDocumentLoader(const xmlChar*, xmlDictPtr, int, void*, xsltLoadType) {
  t_external_refused = true;
  return nullptr;
}

// compare clamps the length at the end of text, so a prefix that runs past the end compares
// unequal; `at` must not exceed text.size().
bool StartsWith(std::string_view text, std::size_t at, std::string_view prefix) {
  return text.compare(at, prefix.size(), prefix) == 0;
}

}  // namespace

void CheckXmlShape(std::string_view text, const std::string& what, const XmlLimits& limits) {
  if (text.size() > limits.max_bytes) {
    FailInput(what + ": размер текста " + std::to_string(text.size()) + " байт больше допустимого (параметр xmlMaxDocumentBytes = " +
              std::to_string(limits.max_bytes) + ")");
  }
  std::size_t nodes = 0;
  std::size_t depth = 0;
  // Adds `more` nodes and throws as soon as the total passes max_nodes, so a huge text stops
  // early.
  const auto count = [&](std::size_t more) {
    nodes += more;
    if (nodes > limits.max_nodes) {
      FailInput(what + ": больше " + std::to_string(limits.max_nodes) + " узлов (параметр xmlMaxNodes)");
    }
  };
  // Past the end of `token` found from `from`, or the end of the text.
  const auto past = [&](std::string_view token, std::size_t from) {
    const std::size_t at = text.find(token, from);
    return at == std::string_view::npos ? text.size() : at + token.size();
  };
  // Markup as the parser reads it in a well-formed text: comments, CDATA sections and processing
  // instructions are skipped whole, attribute values are skipped by their quotes, and every '='
  // left in a start tag belongs to one attribute. A text that is not well-formed may be counted
  // differently; the parser then stops at the first fault.
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '<') {
      count(1);  // a text run
      const std::size_t next = text.find('<', i);
      i = next == std::string_view::npos ? text.size() : next;
      continue;
    }
    if (StartsWith(text, i, "<!--")) {
      count(1);
      i = past("-->", i + 4);
    } else if (StartsWith(text, i, "<![CDATA[")) {
      count(1);
      i = past("]]>", i + 9);
    } else if (StartsWith(text, i, "<?")) {
      count(1);
      i = past("?>", i + 2);
    } else if (StartsWith(text, i, "<!")) {
      // Any other '<!' markup, such as a DOCTYPE or an ENTITY declaration, fails before the parser
      // could expand it.
      FailInput(what + ": объявления DOCTYPE и сущностей запрещены");
    } else if (StartsWith(text, i, "</")) {
      // Depth never drops below zero on a stray closing tag; the parser rejects that later.
      if (depth > 0) --depth;
      i = past(">", i + 2);
    } else {
      std::size_t attributes = 0;
      char quote = 0;
      std::size_t j = i + 1;
      // Scans to the tag's closing '>' outside quotes, counting '=' signs as attributes; e.g. <a
      // x='1' y="p=q"> counts two, because the '=' inside the quotes is skipped.
      for (; j < text.size(); ++j) {
        const char c = text[j];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '=') {
          if (++attributes > limits.max_attributes) {
            FailInput(what + ": у элемента больше " + std::to_string(limits.max_attributes) +
                      " атрибутов (параметр xmlMaxAttributes)");
          }
        } else if (c == '>') {
          break;
        }
      }
      count(1 + attributes);
      // A '/' just before '>' marks an empty element such as <br/>, which adds no depth; with no
      // '>' found, j is text.size() and the element counts as open.
      const bool empty_element = j < text.size() && text[j - 1] == '/';
      if (!empty_element && ++depth > limits.max_depth) {
        FailInput(what + ": вложенность элементов больше " + std::to_string(limits.max_depth) + " (параметр xmlMaxDepth)");
      }
      // When no '>' was found, j + 1 is past the end, which ends the loop.
      i = j + 1;
    }
  }
}

DocPtr ParseXml(std::string_view text, const std::string& what, const XmlLimits& limits) {
  CheckXmlShape(text, what, limits);
  t_external_refused = false;
  // Runs only after the shape check, so a text past the limits never reaches the parser.
  DocPtr doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, kParseOptions));
  if (t_external_refused) FailInput(what + ": внешние сущности и DTD запрещены");
  if (!doc || xmlDocGetRootElement(doc.get()) == nullptr) FailInput(what + ": текст не является правильным XML");
  // A DOCTYPE that got through still leaves intSubset or extSubset set, and either one is refused.
  if (doc->intSubset != nullptr || doc->extSubset != nullptr) {
    FailInput(what + ": объявления DOCTYPE и сущностей запрещены");
  }
  return doc;
}

// Both hooks are global, so they govern every parse and every stylesheet document load in the
// process.
void InstallDenyingLoaders() {
  xmlSetExternalEntityLoader(DenyEntityLoader);
  xsltSetLoaderFunc(DenyDocumentLoader);
}

// Returns a reference so that callers parsing without ParseXml, such as PlaceSignature, can clear
// the flag themselves.
bool& ExternalLoadRefused() { return t_external_refused; }

}  // namespace sb::openssl_service
