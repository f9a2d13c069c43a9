// What the user is shown of an XML signing is what the signature covers: the text of
// XmlSignedView digests to the stylesheet reference's DigestValue, for whole documents and
// elements, and a signing whose stylesheet run makes anything else signs nothing.
#include "services/openssl/xml_signer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "services/openssl/service_error.h"
#include "services/openssl/text_codec.h"

namespace sb::openssl_service {
namespace {

// Makes a throwaway P-256 key and a certificate for it, self-signed with SHA-256 and valid from
// now for 86400 seconds (one day), with an empty chain.
Credentials EcSigner() {
  Credentials c;
  c.key.reset(EVP_EC_gen("P-256"));
  c.certificate.reset(X509_new());
  c.chain.reset(sk_X509_new_null());
  X509* cert = c.certificate.get();
  // X509 version numbers are zero-based, so 2 makes a version 3 certificate.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("view"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_set_pubkey(cert, c.key.get());
  X509_sign(cert, c.key.get(), EVP_sha256());
  return c;
}

// The DigestValue of the signature's first reference (the one through the stylesheet).
std::string FirstDigestValue(const std::string& signature) {
  // Takes the text between the first "DigestValue>" (12 characters, whatever prefix precedes it)
  // and the next "</". The header says the first reference is the one through the stylesheet.
  const auto open = signature.find("DigestValue>");
  const auto close = signature.find("</", open);
  return signature.substr(open + 12, close - open - 12);
}

// Digests the view's bytes exactly as returned, with no canonicalisation, so equality at the check
// below means the reference covers that very text.
std::string Sha256Base64(const std::string& text) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  return EncodeBase64({md, n});
}

// Copies the whole input tree to the output, so the view is the serialised data the stylesheet
// receives.
const char kCopy[] =
    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
    "<xsl:template match=\"/\"><xsl:copy-of select=\".\"/></xsl:template></xsl:stylesheet>";
// Text output: a literal prefix, the p:Sum value, then each comment in brackets, so any comment in
// the data would show up in the view.
const char kText[] =
    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\" xmlns:p=\"urn:p\">"
    "<xsl:output method=\"text\"/><xsl:template match=\"/\">Сумма: <xsl:value-of select=\"//p:Sum\"/>"
    "<xsl:for-each select=\"//comment()\">[<xsl:value-of select=\".\"/>]</xsl:for-each></xsl:template></xsl:stylesheet>";

TEST(XmlSignedView, IsWhatTheStylesheetReferenceCovers) {
  InitializeCrypto();
  InitializeXml();
  const Credentials signer = EcSigner();
  Settings settings;
  const EVP_MD* md = EVP_sha256();
  struct Case {
    const char* what;
    const char* document;
    const char* element;
    const char* stylesheet;
    const char* shown;  // a part the view must hold
  };
  const Case cases[] = {
      {"whole document, copied", "<d xmlns:p=\"urn:p\"><!-- note --><p:Sum>5</p:Sum></d>", "", kCopy, "<p:Sum>5</p:Sum>"},
      {"element: namespaces of its ancestors come along", "<d xmlns:p=\"urn:p\"><e Id=\"x\"><p:Sum>7</p:Sum></e></d>",
       "#x", kCopy, "xmlns:p=\"urn:p\""},
      {"text output; comments are not part of the data", "<d xmlns:p=\"urn:p\"><!--c--><p:Sum>9</p:Sum></d>", "", kText,
       "Сумма: 9"},
  };
  for (const Case& c : cases) {
    XmlSignRequest request;
    request.document = c.document;
    request.element_uri = c.element;
    request.xslt = c.stylesheet;
    const std::string view = XmlSignedView(settings, request);
    EXPECT_NE(view.find(c.shown), std::string::npos) << c.what << ": " << view;
    // The first document's comment says "note"; every view must leave it out.
    EXPECT_EQ(view.find("note"), std::string::npos) << c.what;
    // The pointer must stay valid for the whole SignXmlDocument call.
    request.agreed_view = &view;
    const std::string signature = SignXmlDocument(signer, md, settings, request);
    EXPECT_EQ(FirstDigestValue(signature), Sha256Base64(view)) << c.what << ": " << view;

    // One trailing space is enough for the output to differ, so the signing must throw rather than
    // return a signature.
    const std::string other = view + " ";
    request.agreed_view = &other;
    try {
      SignXmlDocument(signer, md, settings, request);
      ADD_FAILURE() << c.what << ": signed what the user was not shown";
    } catch (const ServiceError& e) {
      // This is the message TransformExecute fails with when the run's output differs from the
      // agreed text.
      EXPECT_NE(std::string(e.what()).find("отличается от показанного пользователю"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace sb::openssl_service
