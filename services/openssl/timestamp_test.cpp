// Signature time-stamps of the default service against a local time-stamping authority
// (testing/local_tsa.py on 127.0.0.1): CAdES-T and XAdES-T tokens checked with
// `openssl ts -verify`, the signatures with `openssl cms -verify` and `xmlsec1 --verify`; replies
// that fail a check, authorities that fail to answer, failover, proxies, settings, and tokens
// checked again on verification.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "com/bstr_util.h"
#include "com/com.h"
#include "service_api/sign_service.h"
#include "platform/text_conversion.h"
#include "testing/local_tsa.h"
#include "testing/openssl_fixture.h"

namespace fs = std::filesystem;

namespace {

using sb::test::Base64;
using sb::test::FailureOf;
using sb::test::ReadFile;
using sb::test::Replace;
using sb::test::Sha256;
using sb::test::U;
using sb::test::Unbase64;
using sb::test::Utf8;
using sb::test::WriteFile;

sb::test::ServiceWorkspace g_workspace;
fs::path g_dir;
std::unique_ptr<sb::test::LocalTsa> g_tsa;
std::unique_ptr<sb::test::RefusingPort> g_down;

int Shell(const std::string& command) { return sb::test::Shell(g_dir, command); }

std::string Between(const std::string& text, const std::string& open, const std::string& close) {
  const auto start = text.find(open);
  if (start == std::string::npos) return {};
  const auto end = text.find(close, start + open.size());
  return end == std::string::npos ? std::string() : text.substr(start + open.size(), end - start - open.size());
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The "timestamp" settings member; `extra` holds more members, e.g. "\"required\": false".
std::string TimestampJson(const std::vector<std::string>& urls, const std::string& anchors = "tsa-ca.pem",
                          const std::string& extra = "") {
  std::string list;
  for (const std::string& url : urls) list += (list.empty() ? "" : ", ") + Quoted(url);
  return "{\"urls\": [" + list + "], \"trustAnchorsFile\": " + Quoted((g_dir / "tsa" / anchors).string()) +
         (extra.empty() ? "" : ", " + extra) + "}";
}

// Consent is given by the policy: these tests are about time-stamps.
std::string Settings(const std::string& timestamp_json) {
  return "{\"consent\": \"allow\", \"key\": {\"source\": \"pkcs12\", \"file\": " + Quoted((g_dir / "signer.p12").string()) +
         ", \"passwordFile\": " + Quoted((g_dir / "pw.txt").string()) + "}" +
         (timestamp_json.empty() ? "" : ", \"timestamp\": " + timestamp_json) + "}";
}

ISignServicePtr CreateService(const std::string& settings) { return g_workspace.CreateService(settings); }

std::string ServiceLog() { return ReadFile(g_dir / "state" / "signbridge" / "openssl-service.log"); }

// What the service's log gained while `call` ran.
std::string LogOf(const std::function<void()>& call) {
  const std::size_t before = ServiceLog().size();
  call();
  return ServiceLog().substr(before);
}

const char kDocument[] = "Договор поставки № 17\n";

const std::string kXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Doc xmlns:a=\"urn:a\"><Data Id=\"data\"><Sum>100</Sum></Data></Doc>";
const std::string kStylesheet =
    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
    "<xsl:output method=\"text\"/><xsl:template match=\"/\">Sum: <xsl:value-of select=\"//Sum\"/></xsl:template>"
    "</xsl:stylesheet>";
const char kXadesIds[] = "--id-attr:Id Data --id-attr:Id http://uri.etsi.org/01903/v1.3.2#:SignedProperties";

class TimestampTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) unsetenv(name);
    g_workspace.SetUp("sb-timestamp", SB_SERVICE_LIBRARY);
    g_dir = g_workspace.dir();
    g_tsa = std::make_unique<sb::test::LocalTsa>(g_dir / "tsa");
    ASSERT_TRUE(g_tsa->ok()) << g_tsa->error();
    g_down = std::make_unique<sb::test::RefusingPort>();
  }
  static void TearDownTestSuite() {
    g_tsa.reset();
    g_down.reset();
    g_workspace.TearDown();
  }

  static std::string Tsa(const std::string& path) { return g_tsa->Url(path); }

  static int OpensslCmsVerify(const std::string& signature, const std::string& content) {
    WriteFile(g_dir / "sig.der", Unbase64(signature));
    WriteFile(g_dir / "content.bin", content);
    return Shell("openssl cms -verify -binary -inform DER -in sig.der -content content.bin -CAfile ca.pem -out /dev/null");
  }
  // The token of a CMS signature and the signature value it covers, in token.der and value.bin;
  // false when the signature has no token.
  static bool ExtractCmsToken(const std::string& signature) {
    WriteFile(g_dir / "sig.der", Unbase64(signature));
    return Shell(std::string("python3 '") + SB_LOCAL_TSA_SCRIPT + "' extract-cms sig.der token.der value.bin") == 0;
  }
  // `openssl ts -verify` of token.der over value.bin against the authority's root.
  static int OpensslTsVerify() {
    return Shell("openssl ts -verify -data value.bin -in token.der -token_in -CAfile tsa/tsa-ca.pem");
  }
  static std::string TokenText() {
    Shell("openssl ts -reply -in token.der -token_in -text -out token.txt");
    return ReadFile(g_dir / "token.txt");
  }
  static int Xmlsec1Verify(const std::string& signature) {
    const auto at = kXml.rfind("</");
    WriteFile(g_dir / "signed.xml", kXml.substr(0, at) + signature + kXml.substr(at));
    return Shell("xmlsec1 --verify --trusted-pem ca.pem " + std::string(kXadesIds) + " signed.xml");
  }
  static std::string Requests() { return ReadFile(g_dir / "tsa" / "requests.log"); }

  static _bstr_t SignData(ISignServicePtr& service, const std::string& document = kDocument) {
    IBinaryCryptoContextPtr context(service->CreateBinaryContext(), false);
    return context->SignData(_bstr_t(Base64(document).c_str()), U("text/plain"), U(""), U(""), 0);
  }
  static VARIANT_BOOL VerifyData(ISignServicePtr& service, const _bstr_t& signature) {
    IBinaryCryptoContextPtr context(service->CreateBinaryContext(), false);
    return context->VerifyData(_bstr_t(Base64(kDocument).c_str()), U(""), signature,
                               _bstr_t(ReadFile(g_dir / "signer.pem").c_str()), 0);
  }
  static _bstr_t SignXades(ISignServicePtr& service, const std::string& unsigned_properties = "") {
    IXmlCryptoContextPtr context(service->CreateXmlContext(), false);
    return context->SignXml(_bstr_t(kXml.c_str()), U("#data"), _bstr_t(kStylesheet.c_str()), U(""), U(""),
                            U(unsigned_properties), U(""), U("xades"), 0);
  }
  static VARIANT_BOOL VerifyXml(ISignServicePtr& service, const std::string& signature) {
    IXmlCryptoContextPtr context(service->CreateXmlContext(), false);
    return context->VerifyXml(_bstr_t(kXml.c_str()), _bstr_t(kStylesheet.c_str()), U(signature),
                              _bstr_t(ReadFile(g_dir / "signer.pem").c_str()), 0);
  }
};

TEST_F(TimestampTest, CadesTokensVerifyWithOpensslTsAndTheSignaturesWithOpensslCms) {
  struct Case {
    const char* what;
    std::string timestamp;
    std::vector<std::string> token_text;  // what `openssl ts -reply -text` shows
  };
  const Case cases[] = {
      {"defaults", TimestampJson({Tsa("/tsa")}), {"Hash Algorithm: sha256", "Policy OID: 1.3.6.1.4.1.99999.10.1", "Nonce: 0x"}},
      {"SHA-512 imprint and a policy",
       TimestampJson({Tsa("/tsa")}, "tsa-ca.pem", "\"hash\": \"sha512\", \"policy\": \"1.3.6.1.4.1.99999.10.2\""),
       {"Hash Algorithm: sha512", "Policy OID: 1.3.6.1.4.1.99999.10.2"}},
  };
  for (const Case& c : cases) {
    ISignServicePtr service = CreateService(Settings(c.timestamp));
    IBinaryCryptoContextPtr context(service->CreateBinaryContext(), false);
    const std::string document = kDocument;
    const _bstr_t by_document = context->SignData(_bstr_t(Base64(document).c_str()), U("text/plain"), U(""), U(""), 0);
    const _bstr_t by_hash = context->SignHash(_bstr_t(Base64(Sha256(document)).c_str()), U("text"), U(""), U(""));
    for (const _bstr_t& signature : {by_document, by_hash}) {
      EXPECT_EQ(OpensslCmsVerify(Utf8(signature), document), 0) << c.what;
      ASSERT_TRUE(ExtractCmsToken(Utf8(signature))) << c.what;
      EXPECT_EQ(OpensslTsVerify(), 0) << c.what;
      const std::string text = TokenText();
      for (const std::string& expected : c.token_text) EXPECT_NE(text.find(expected), std::string::npos) << c.what << ": " << text;
      EXPECT_EQ(context->VerifyData(_bstr_t(Base64(document).c_str()), U(""), signature,
                                    _bstr_t(ReadFile(g_dir / "signer.pem").c_str()), 0),
                VARIANT_TRUE)
          << c.what;
    }
  }
  // The service makes that attribute itself.
  ISignServicePtr service = CreateService(Settings(TimestampJson({Tsa("/tsa")})));
  IBinaryCryptoContextPtr context(service->CreateBinaryContext(), false);
  const std::string text = FailureOf(
      [&] {
        context->SignData(_bstr_t(Base64("x").c_str()), U("text"), U(""),
                          U("{\"1.2.840.113549.1.9.16.2.14\": {\"der\": \"MAMCAQE=\"}}"), 0);
      },
      "caller's time-stamp attribute");
  EXPECT_NE(text.find("атрибут 1.2.840.113549.1.9.16.2.14 формирует сама служба"), std::string::npos) << text;
  // Without the setting, signatures are as before: no token.
  ISignServicePtr plain = CreateService(Settings(""));
  EXPECT_FALSE(ExtractCmsToken(Utf8(SignData(plain))));
}

TEST_F(TimestampTest, XadesTokensCoverTheCanonicalSignatureValue) {
  ISignServicePtr service = CreateService(Settings(TimestampJson({Tsa("/tsa")})));
  struct Case {
    const char* what;
    std::string unsigned_properties;
  };
  const Case cases[] = {
      {"no unsigned properties of the caller", ""},
      {"next to the caller's unsigned properties",
       "<xades:CertificateValues><xades:EncapsulatedX509Certificate>AAAA</xades:EncapsulatedX509Certificate>"
       "</xades:CertificateValues>"},
  };
  for (const Case& c : cases) {
    const std::string signature = Utf8(SignXades(service, c.unsigned_properties));
    EXPECT_EQ(Xmlsec1Verify(signature), 0) << c.what;
    EXPECT_NE(signature.find("<xades:UnsignedSignatureProperties>"), std::string::npos) << c.what;
    EXPECT_NE(signature.find("<xades:SignatureTimeStamp Id=\""), std::string::npos) << c.what;
    EXPECT_NE(signature.find("Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\""), std::string::npos) << c.what;
    if (!c.unsigned_properties.empty()) {
      EXPECT_NE(signature.find("<xades:CertificateValues"), std::string::npos);
    }
    // The exclusive canonical form of ds:SignatureValue (in the default namespace here), built
    // by hand: the token must cover exactly these bytes.
    const std::string value = Between(signature, "<SignatureValue>", "</SignatureValue>");
    ASSERT_FALSE(value.empty()) << signature.substr(0, 400);
    WriteFile(g_dir / "value.bin",
              "<SignatureValue xmlns=\"http://www.w3.org/2000/09/xmldsig#\">" + value + "</SignatureValue>");
    WriteFile(g_dir / "token.der",
              Unbase64(Between(signature, "<xades:EncapsulatedTimeStamp>", "</xades:EncapsulatedTimeStamp>")));
    EXPECT_EQ(OpensslTsVerify(), 0) << c.what;
    EXPECT_EQ(VerifyXml(service, signature), VARIANT_TRUE) << c.what;
  }
  // A plain XML-DSig has no qualifying properties to hold a token: it stays as it was.
  IXmlCryptoContextPtr context(service->CreateXmlContext(), false);
  const std::string plain = Utf8(context->SignXml(_bstr_t(kXml.c_str()), U("#data"), _bstr_t(kStylesheet.c_str()), U(""),
                                                  U(""), U(""), U(""), U(""), 0));
  EXPECT_EQ(plain.find("SignatureTimeStamp"), std::string::npos);
  // The service makes the signature time-stamp itself.
  const std::string text = FailureOf(
      [&] { SignXades(service, "<xades:SignatureTimeStamp><xades:EncapsulatedTimeStamp>AA==</xades:EncapsulatedTimeStamp>"
                               "</xades:SignatureTimeStamp>"); },
      "caller's SignatureTimeStamp");
  EXPECT_NE(text.find("SignatureTimeStamp формирует сама служба"), std::string::npos) << text;
}

TEST_F(TimestampTest, RepliesFailingACheckAndSilentAuthoritiesLeaveNoSignature) {
  struct Case {
    const char* what;
    std::string url;
    std::string reason;
  };
  const Case cases[] = {
      {"nonce of another request", Tsa("/wrong-nonce"), "nonce в ответе не совпадает с nonce запроса"},
      {"imprint of another message", Tsa("/wrong-imprint"), "метка времени выдана не для этой подписи"},
      {"authority outside the trust anchors", Tsa("/untrusted"), "сертификат службы времени не ведёт к доверенному корню"},
      {"certificate without the timeStamping usage", Tsa("/no-eku"), "сертификат службы времени не предназначен для меток времени"},
      {"status rejection", Tsa("/rejection"), "служба времени отказала (статус 2)"},
      {"not a reply", Tsa("/garbage"), "ответ не является ответом службы времени"},
      {"HTTP 500", Tsa("/error500"), "ответ HTTP с ошибкой 500"},
      {"an authority that hangs", Tsa("/hang"), "нет ответа за 1000 мс"},
      {"nothing listening", g_down->Url("/tsa"), "соединение не установлено"},
  };
  for (const Case& c : cases) {
    // A short timeout only where it is the point: a busy machine may take seconds to reply.
    const bool hangs = c.url.ends_with("/hang");
    ISignServicePtr service =
        CreateService(Settings(TimestampJson({c.url}, "tsa-ca.pem", hangs ? "\"timeoutMs\": 1000" : "")));
    std::string text;
    const std::string log = LogOf([&] { text = FailureOf([&] { SignData(service); }, c.what); });
    const std::string head = "Метка времени не получена (параметр timestamp.urls): " + c.reason;
    const std::string tail = "; подпись не создана";
    EXPECT_EQ(text.substr(0, head.size()), head) << c.what << ": " << text;
    EXPECT_TRUE(text.size() > tail.size() && text.substr(text.size() - tail.size()) == tail) << c.what << ": " << text;
    // The page learns the setting; the address is in the service's log.
    EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << c.what;
    EXPECT_NE(log.find(c.url + ": " + c.reason), std::string::npos) << c.what << ": " << log;
  }
  // An XML signature is refused the same way: nothing half-signed comes back.
  ISignServicePtr service = CreateService(Settings(TimestampJson({Tsa("/untrusted")})));
  EXPECT_NE(FailureOf([&] { SignXades(service); }, "XAdES").find("не ведёт к доверенному корню"), std::string::npos);

  // Optional: the plain signature, and a note in the log.
  ISignServicePtr optional = CreateService(Settings(TimestampJson({Tsa("/error500")}, "tsa-ca.pem", "\"required\": false")));
  _bstr_t signature;
  const std::string log = LogOf([&] { signature = SignData(optional); });
  EXPECT_EQ(OpensslCmsVerify(Utf8(signature), kDocument), 0);
  EXPECT_FALSE(ExtractCmsToken(Utf8(signature)));
  EXPECT_NE(log.find("Подпись создана без метки времени: Метка времени не получена (параметр timestamp.urls): ответ HTTP с ошибкой 500"),
            std::string::npos)
      << log;
  const std::string xades = Utf8(SignXades(optional));
  EXPECT_EQ(xades.find("SignatureTimeStamp"), std::string::npos);
  EXPECT_EQ(Xmlsec1Verify(xades), 0);
}

TEST_F(TimestampTest, AddressesAreTriedInOrderUntilOneGivesAToken) {
  struct Case {
    const char* what;
    std::vector<std::string> urls;
    std::vector<std::string> requests;  // the paths the authority saw, in order
    std::string error;                  // empty: a token
  };
  const Case cases[] = {
      {"first down, second up", {g_down->Url("/tsa"), Tsa("/tsa")}, {"/tsa"}, ""},
      {"first answers 500", {Tsa("/error500"), Tsa("/tsa")}, {"/error500", "/tsa"}, ""},
      {"first hangs", {Tsa("/hang"), Tsa("/tsa")}, {"/hang", "/tsa"}, ""},
      {"first untrusted", {Tsa("/untrusted"), Tsa("/tsa")}, {"/untrusted", "/tsa"}, ""},
      {"both fail", {g_down->Url("/tsa"), Tsa("/error500")}, {"/error500"},
       "Метка времени не получена ни от одной из 2 служб времени (параметр timestamp.urls), последняя: ответ HTTP с "
       "ошибкой 500; подпись не создана"},
  };
  for (const Case& c : cases) {
    ISignServicePtr service = CreateService(Settings(TimestampJson(c.urls, "tsa-ca.pem", "\"timeoutMs\": 4000")));
    const std::size_t seen = Requests().size();
    if (c.error.empty()) {
      const std::string log = LogOf([&] {
        ASSERT_TRUE(ExtractCmsToken(Utf8(SignData(service)))) << c.what;
        EXPECT_EQ(OpensslTsVerify(), 0) << c.what;
      });
      EXPECT_NE(log.find("Метка времени получена не с первого адреса"), std::string::npos) << c.what << ": " << log;
    } else {
      EXPECT_EQ(FailureOf([&] { SignData(service); }, c.what), c.error) << c.what;
    }
    std::string expected;
    for (const std::string& path : c.requests) expected += path + " direct\n";
    EXPECT_EQ(Requests().substr(seen), expected) << c.what;
  }
}

TEST_F(TimestampTest, ProxiesComeFromTheEnvironment) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, std::string>> env;
    std::string url;
    std::string request;  // what the authority saw
  };
  const std::string proxy = "http://127.0.0.1:" + std::to_string(g_tsa->port());
  const Case cases[] = {
      {"http_proxy", {{"http_proxy", proxy}}, "http://tsa.invalid/tsa", "/tsa proxied\n"},
      {"HTTP_PROXY", {{"HTTP_PROXY", proxy}}, "http://tsa.invalid/tsa", "/tsa proxied\n"},
      {"no_proxy names the host", {{"http_proxy", g_down->Url("")}, {"no_proxy", "localhost, 127.0.0.1"}}, Tsa("/tsa"),
       "/tsa direct\n"},
      {"NO_PROXY *", {{"http_proxy", g_down->Url("")}, {"NO_PROXY", "*"}}, Tsa("/tsa"), "/tsa direct\n"},
      {"no_proxy for other domains", {{"http_proxy", proxy}, {"no_proxy", ".example.org,invalid.example"}},
       "http://tsa.invalid/tsa", "/tsa proxied\n"},
  };
  for (const Case& c : cases) {
    for (const auto& [name, value] : c.env) setenv(name, value.c_str(), 1);
    ISignServicePtr service = CreateService(Settings(TimestampJson({c.url})));
    const std::size_t seen = Requests().size();
    EXPECT_TRUE(ExtractCmsToken(Utf8(SignData(service)))) << c.what;
    EXPECT_EQ(Requests().substr(seen), c.request) << c.what;
    for (const auto& [name, value] : c.env) unsetenv(name);
  }
}

TEST_F(TimestampTest, SettingsAreCheckedAndNamed) {
  const std::string anchors = Quoted((g_dir / "tsa" / "tsa-ca.pem").string());
  const std::string url = Quoted(Tsa("/tsa"));
  struct Case {
    const char* what;
    std::string timestamp;
    std::string error;
  };
  const Case cases[] = {
      {"not an object", "[]", "«timestamp» должен быть объектом"},
      {"no urls", "{\"trustAnchorsFile\": " + anchors + "}", "«timestamp.urls» должен быть непустым списком"},
      {"https", "{\"urls\": [\"https://127.0.0.1/tsa\"], \"trustAnchorsFile\": " + anchors + "}", "«timestamp.urls»"},
      {"credentials in the address", "{\"urls\": [\"http://user:secret@127.0.0.1/tsa\"], \"trustAnchorsFile\": " + anchors + "}",
       "«timestamp.urls»"},
      {"not an address", "{\"urls\": [\"tsa\"], \"trustAnchorsFile\": " + anchors + "}", "«timestamp.urls»"},
      {"hash", "{\"urls\": [" + url + "], \"hash\": \"sha1\", \"trustAnchorsFile\": " + anchors + "}", "«timestamp.hash»"},
      {"policy", "{\"urls\": [" + url + "], \"policy\": \"1.2.x\", \"trustAnchorsFile\": " + anchors + "}", "«timestamp.policy»"},
      {"required", "{\"urls\": [" + url + "], \"required\": \"yes\", \"trustAnchorsFile\": " + anchors + "}",
       "«timestamp.required»"},
      {"timeout", "{\"urls\": [" + url + "], \"timeoutMs\": 10, \"trustAnchorsFile\": " + anchors + "}",
       "«timestamp.timeoutMs» должен быть числом от 1000 до 300000"},
      {"no trust anchors", "{\"urls\": [" + url + "]}", "«timestamp.trustAnchorsFile» не задан"},
  };
  for (const Case& c : cases) {
    ISignServicePtr service = CreateService(Settings(c.timestamp));
    const std::string text = FailureOf([&] { SignData(service); }, c.what);
    EXPECT_NE(text.find("Ошибка настройки службы подписи"), std::string::npos) << c.what << ": " << text;
    EXPECT_NE(text.find(c.error), std::string::npos) << c.what << ": " << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << c.what;
  }
  // An anchors file that is not there: the page learns the setting, the log the path.
  const fs::path missing = g_dir / "tsa" / "absent.pem";
  ISignServicePtr service = CreateService(Settings(TimestampJson({Tsa("/tsa")}, "absent.pem")));
  std::string text;
  const std::string log = LogOf([&] { text = FailureOf([&] { SignData(service); }, "missing anchors"); });
  EXPECT_NE(text.find("(параметр timestamp.trustAnchorsFile)"), std::string::npos) << text;
  EXPECT_EQ(text.find(missing.string()), std::string::npos) << text;
  EXPECT_NE(log.find(missing.string()), std::string::npos) << log;
}

// The signature with its time-stamp token replaced by `token` (DER).
std::string WithToken(const std::string& signature, const std::string& token) {
  const std::string der = Unbase64(signature);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
      d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())), CMS_ContentInfo_free);
  if (!cms) return {};
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
  const int at = CMS_unsigned_get_attr_by_NID(si, NID_id_smime_aa_timeStampToken, -1);
  if (at < 0) return {};
  X509_ATTRIBUTE_free(CMS_unsigned_delete_attr(si, at));
  CMS_unsigned_add1_attr_by_NID(si, NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE, token.data(),
                                static_cast<int>(token.size()));
  unsigned char* out = nullptr;
  const int size = i2d_CMS_ContentInfo(cms.get(), &out);
  std::string result(reinterpret_cast<char*>(out), static_cast<std::size_t>(std::max(size, 0)));
  OPENSSL_free(out);
  return Base64(result);
}

TEST_F(TimestampTest, VerificationChecksAPresentToken) {
  ISignServicePtr verifier = CreateService(Settings(TimestampJson({Tsa("/tsa")})));
  ISignServicePtr without_settings = CreateService(Settings(""));
  // A token of another signature, and a token of an authority the verifier does not trust.
  const std::string good = Utf8(SignData(verifier));
  ASSERT_TRUE(ExtractCmsToken(Utf8(SignData(verifier, "another document"))));
  const std::string foreign_token = ReadFile(g_dir / "token.der");
  ISignServicePtr rogue = CreateService(Settings(TimestampJson({Tsa("/untrusted")}, "rogue-ca.pem")));
  const std::string rogue_signed = Utf8(SignData(rogue));
  struct Case {
    const char* what;
    std::string signature;
    VARIANT_BOOL with_settings;
    VARIANT_BOOL without_settings;
    std::string logged;
  };
  const Case cases[] = {
      {"its own token", good, VARIANT_TRUE, VARIANT_TRUE, ""},
      {"the token of another signature", WithToken(good, foreign_token), VARIANT_FALSE, VARIANT_FALSE,
       "метка времени выдана не для этой подписи"},
      {"not a token", WithToken(good, Unbase64("MAMCAQE=")), VARIANT_FALSE, VARIANT_FALSE, "не является маркером RFC 3161"},
      // Without settings there are no anchors: the token's own signature and imprint still count.
      {"an untrusted authority", rogue_signed, VARIANT_FALSE, VARIANT_TRUE, "не ведёт к доверенному корню"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.signature.empty()) << c.what;
    const _bstr_t signature(c.signature.c_str());
    // Without the token check the signature itself is valid.
    EXPECT_EQ(OpensslCmsVerify(c.signature, kDocument), 0) << c.what;
    const std::string log = LogOf([&] { EXPECT_EQ(VerifyData(verifier, signature), c.with_settings) << c.what; });
    EXPECT_EQ(VerifyData(without_settings, signature), c.without_settings) << c.what;
    if (!c.logged.empty()) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << c.what << ": " << log;
    }
  }

  // XAdES-T: a SignatureTimeStamp of another signature, and one whose text is not base64.
  const std::string xades = Utf8(SignXades(verifier));
  const std::string other = Utf8(SignXades(verifier));
  const std::string open = "<xades:EncapsulatedTimeStamp>";
  const std::string close = "</xades:EncapsulatedTimeStamp>";
  const std::string token = Between(xades, open, close);
  // The canonicalization named in SignatureTimeStamp (SignedInfo names one too, earlier).
  const std::string stamp_method = "http://www.w3.org/2001/10/xml-exc-c14n#\"/><xades:Encap";
  const std::string inclusive_method = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/><xades:Encap";
  ASSERT_NE(xades.find(stamp_method), std::string::npos) << xades;
  struct XmlCase {
    const char* what;
    std::string signature;
    VARIANT_BOOL verdict;
    std::string logged;
  };
  const XmlCase xml_cases[] = {
      {"its own token", xades, VARIANT_TRUE, ""},
      {"the token of another signature", Replace(xades, token, Between(other, open, close)), VARIANT_FALSE,
       "метка времени выдана не для этой подписи"},
      {"not base64", Replace(xades, token, "#"), VARIANT_FALSE, "не является записью base64"},
      // The document's root declares a namespace: the inclusive form of ds:SignatureValue has it.
      {"inclusive canonical form named", Replace(xades, stamp_method, inclusive_method), VARIANT_FALSE,
       "метка времени выдана не для этой подписи"},
      {"unknown canonical form", Replace(xades, stamp_method, "urn:unknown\"/><xades:Encap"), VARIANT_FALSE,
       "неизвестный алгоритм приведения к канонической форме"},
  };
  for (const XmlCase& c : xml_cases) {
    EXPECT_EQ(Xmlsec1Verify(c.signature), 0) << c.what;
    const std::string log = LogOf([&] { EXPECT_EQ(VerifyXml(verifier, c.signature), c.verdict) << c.what; });
    if (!c.logged.empty()) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << c.what << ": " << log;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// An authority that misbehaves (testing/local_tsa.py): every fault of a reply or of its token is
// refused with its own reason, and what RFC 3161 allows is taken.

// The signature, or none (and a failure of the test) when signing fails.
_bstr_t Signed(ISignServicePtr& service, const std::string& what) {
  try {
    IBinaryCryptoContextPtr context(service->CreateBinaryContext(), false);
    return context->SignData(_bstr_t(Base64(kDocument).c_str()), U("text/plain"), U(""), U(""), 0);
  } catch (const _com_error& e) {
    ADD_FAILURE() << what << ": " << Utf8(e.Description());
  }
  return _bstr_t(L"");
}

TEST_F(TimestampTest, AMisbehavingAuthorityIsRefusedWithItsReason) {
  const std::string other_policy = "\"policy\": \"1.3.6.1.4.1.99999.10.2\"";
  struct Case {
    const char* what;
    std::string path;
    std::string extra;     // more settings
    std::string reason;    // empty: a token is taken
    std::string logged;    // more in the log than the reason
    std::string anchors = "tsa-ca.pem";
  };
  const Case cases[] = {
      {"a broken signature", "/bad-signature", "", "подпись метки времени неверна", ""},
      {"content changed after signing", "/altered", "", "подпись метки времени неверна", ""},
      {"another policy than the one asked for", "/other-policy", other_policy, "метка времени выдана по другой политике", ""},
      {"any policy when none is asked for", "/other-policy", "", "", ""},
      {"a SHA-1 imprint", "/sha1", "", "метка времени выдана не для этой подписи (хэш в метке другой)", ""},
      {"dated before its certificate was valid", "/backdated", "",
       "сертификат службы времени не ведёт к доверенному корню (параметр timestamp.trustAnchorsFile)",
       "[certificate is not yet valid]"},
      {"dated back to when an expired certificate was valid", "/expired-signer", "",
       "сертификат службы времени сейчас недействителен", "", "tsa-roots.pem"},
      {"granted with modifications", "/status-1", "", "", ""},
      {"a token with the status revocation warning", "/status-4", "", "ответ не является ответом службы времени (TimeStampResp)",
       ""},
      {"granted without a token", "/no-token", "", "ответ не является ответом службы времени (TimeStampResp)", ""},
      {"trailing bytes", "/trailing", "", "ответ не является ответом службы времени (TimeStampResp)", ""},
      {"an empty body", "/empty", "", "ответ пуст или оборван", ""},
      {"a wrong content type", "/wrong-type", "", "ответ не того типа (ожидается application/timestamp-reply)", ""},
      {"no content type", "/no-type", "", "ответ не того типа (ожидается application/timestamp-reply)", ""},
      {"a body over 1 MiB", "/oversized", "", "ответ слишком велик", ""},
      {"a body over 1 MiB without its length", "/oversized-unannounced", "", "ответ слишком велик", ""},
  };
  for (const Case& c : cases) {
    ISignServicePtr service = CreateService(Settings(TimestampJson({Tsa(c.path)}, c.anchors, c.extra)));
    std::string text;
    _bstr_t signature;
    const std::string log = LogOf([&] {
      if (c.reason.empty()) {
        signature = Signed(service, c.what);
      } else {
        text = FailureOf([&] { SignData(service); }, c.what);
      }
    });
    if (c.reason.empty()) {
      ASSERT_TRUE(ExtractCmsToken(Utf8(signature))) << c.what << ": " << log;
      EXPECT_EQ(OpensslTsVerify(), 0) << c.what;
      EXPECT_EQ(VerifyData(service, signature), VARIANT_TRUE) << c.what;
      EXPECT_EQ(log, "") << c.what;
      continue;
    }
    EXPECT_EQ(text, "Метка времени не получена (параметр timestamp.urls): " + c.reason + "; подпись не создана") << c.what;
    EXPECT_NE(log.find(Tsa(c.path) + ": " + c.reason), std::string::npos) << c.what << ": " << log;
    if (!c.logged.empty()) {
      EXPECT_NE(log.find(c.reason + " " + c.logged), std::string::npos)
          << c.what << ": " << log;
    }
  }
}

// A token written into a signature is checked again when the signature is verified, as of the
// token's time: the authority's certificate may have expired since, but it must have been valid
// then; the imprint must be at least SHA-256.
TEST_F(TimestampTest, VerificationJudgesATokenAsOfItsTime) {
  ISignServicePtr verifier = CreateService(Settings(TimestampJson({Tsa("/tsa")}, "tsa-roots.pem")));
  ISignServicePtr without_settings = CreateService(Settings(""));
  const std::string good = Utf8(SignData(verifier));
  ASSERT_TRUE(ExtractCmsToken(good));  // value.bin: the signature value a token must cover
  // A token over value.bin as the authority answers at `path`, to a query with `digest`.
  const auto token = [&](const std::string& path, const std::string& digest) {
    fs::remove(g_dir / "token.der");
    EXPECT_EQ(Shell("openssl ts -query -data value.bin -" + digest + " -cert -out query.tsq && python3 '" +
                    SB_LOCAL_TSA_SCRIPT + "' reply tsa " + path +
                    " query.tsq reply.tsr && openssl ts -reply -in reply.tsr -token_out -out token.der"),
              0)
        << path;
    return ReadFile(g_dir / "token.der");
  };
  struct Case {
    const char* what;
    std::string token;
    VARIANT_BOOL with_settings;
    VARIANT_BOOL without_settings;
    std::string logged;
  };
  const Case cases[] = {
      {"a SHA-512 imprint", token("/tsa", "sha512"), VARIANT_TRUE, VARIANT_TRUE, ""},
      {"a SHA-1 imprint", token("/sha1", "sha1"), VARIANT_FALSE, VARIANT_FALSE,
       "метка времени использует неподдерживаемый или слабый алгоритм хэширования"},
      {"a broken signature", token("/bad-signature", "sha256"), VARIANT_FALSE, VARIANT_FALSE,
       "подпись метки времени неверна"},
      {"content changed after signing", token("/altered", "sha256"), VARIANT_FALSE, VARIANT_FALSE,
       "подпись метки времени неверна"},
      {"the certificate expired since the token's time", token("/expired-signer", "sha256"), VARIANT_TRUE, VARIANT_TRUE, ""},
      {"the certificate valid now but not at the token's time", token("/backdated", "sha256"), VARIANT_FALSE, VARIANT_FALSE,
       "[certificate is not yet valid]"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.token.empty()) << c.what;
    const std::string signature = WithToken(good, c.token);
    ASSERT_FALSE(signature.empty()) << c.what;
    EXPECT_EQ(OpensslCmsVerify(signature, kDocument), 0) << c.what << ": the signature itself holds";
    const std::string log = LogOf([&] { EXPECT_EQ(VerifyData(verifier, _bstr_t(signature.c_str())), c.with_settings) << c.what; });
    EXPECT_EQ(VerifyData(without_settings, _bstr_t(signature.c_str())), c.without_settings) << c.what;
    if (!c.logged.empty()) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << c.what << ": " << log;
    }
  }
}

// no_proxy names a host and the domains below it: a name that merely ends the same way is not one
// of them.
TEST_F(TimestampTest, NoProxyMatchesWholeNamesAndDomainsOnly) {
  const std::string proxy = "http://127.0.0.1:" + std::to_string(g_tsa->port());
  struct Case {
    const char* what;
    std::pair<const char*, std::string> no_proxy;
    std::string url;
    bool proxied;  // else reached directly, which fails: .invalid names never resolve
  };
  const Case cases[] = {
      {"a longer name ending the same way", {"no_proxy", "example.invalid"}, "http://evil-example.invalid/tsa", true},
      {"a domain suffix ending the same way", {"no_proxy", ".example.invalid"}, "http://evil-example.invalid/tsa", true},
      {"a name that only begins the same way", {"no_proxy", "tsa.example"}, "http://tsa.example.invalid/tsa", true},
      {"a domain below the name", {"no_proxy", "example.invalid"}, "http://tsa.example.invalid/tsa", false},
      {"a domain below a suffix", {"no_proxy", ".example.invalid"}, "http://tsa.example.invalid/tsa", false},
      {"the name itself", {"no_proxy", "other.invalid, tsa.example.invalid"}, "http://tsa.example.invalid/tsa", false},
      {"letters of any case", {"NO_PROXY", "Example.INVALID"}, "http://TSA.example.Invalid/tsa", false},
  };
  for (const Case& c : cases) {
    setenv("http_proxy", proxy.c_str(), 1);
    setenv(c.no_proxy.first, c.no_proxy.second.c_str(), 1);
    ISignServicePtr service = CreateService(Settings(TimestampJson({c.url}, "tsa-ca.pem", "\"timeoutMs\": 3000")));
    const std::size_t seen = Requests().size();
    std::string text;
    const std::string log = LogOf([&] {
      if (c.proxied) {
        EXPECT_TRUE(ExtractCmsToken(Utf8(Signed(service, c.what)))) << c.what;
      } else {
        text = FailureOf([&] { SignData(service); }, c.what);
      }
    });
    EXPECT_EQ(Requests().substr(seen), c.proxied ? "/tsa proxied\n" : "") << c.what;
    if (!c.proxied) {
      EXPECT_EQ(log.find("через прокси"), std::string::npos) << c.what << ": " << log;
    }
    unsetenv("http_proxy");
    unsetenv(c.no_proxy.first);
  }
}

}  // namespace
