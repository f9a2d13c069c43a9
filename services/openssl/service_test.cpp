// The signing service through COM: loaded by CoCreateInstance from a private component registry,
// its methods driven directly, results checked with the openssl and xmlsec1 command-line tools.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "com/com.h"
#include "host/sign_service.h"
#include "platform/text_conversion.h"
#include "tests/support/test_keys.h"

namespace fs = std::filesystem;

namespace {

fs::path g_dir;
std::string g_clsid;

int Shell(const std::string& command) {
  const int status = std::system(("cd '" + g_dir.string() + "' && (" + command + ") >>log.txt 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& path, const std::string& data, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  fs::permissions(path, perms);
}

std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string Unbase64(const std::string& text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  while (text.size() >= 2 && !out.empty() && text[text.size() - 1] == '=') {
    out.pop_back();
    if (text[text.size() - 2] == '=') out.pop_back();
    break;
  }
  return out;
}

std::string Sha256(const std::string& data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string Hex(const std::string& bytes) {
  static const char* h = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += h[c >> 4];
    out += h[c & 15];
  }
  return out;
}

// Options and texts as the host hands them: UTF-16 from UTF-8.
_bstr_t U(const std::string& utf8) { return sb::com::MakeBstr(MultiByteToWide(utf8, kCodePageUtf8)); }

std::string Utf8(const _bstr_t& text) { return WideToMultiByte(sb::com::WideFromBstr(text), kCodePageUtf8); }

std::string ErrorText(const _com_error& e) { return Utf8(e.Description()); }

const char kPlainStylesheet[] =
    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
    "<xsl:template match=\"/\"><xsl:copy-of select=\".\"/></xsl:template></xsl:stylesheet>";

// The component registry entry with `settings` (JSON text), then a new service object.
ISignServicePtr CreateService(const std::string& settings) {
  const fs::path dir = g_dir / "config" / "signbridge" / "components";
  fs::create_directories(dir);
  WriteFile(dir / "TarvServiceLibrary.TarvService.json",
            "{\"progId\": \"TarvServiceLibrary.TarvService\", \"clsid\": \"" + g_clsid + "\", \"library\": \"" +
                std::string(SB_SERVICE_LIBRARY) + "\", \"settings\": " + settings + "}");
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID(u"TarvServiceLibrary.TarvService", &clsid), S_OK);
  IUnknown* unknown = nullptr;
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, __uuidof(IUnknown), reinterpret_cast<void**>(&unknown)), S_OK);
  ISignServicePtr service;
  if (unknown != nullptr) {
    EXPECT_EQ(OleRun(unknown), S_OK);
    unknown->QueryInterface(__uuidof(ISignService), reinterpret_cast<void**>(&service));
    unknown->Release();
  }
  return service;
}

std::string P12Settings(const std::string& p12 = "signer.p12", const std::string& password = "pw.txt") {
  return "{\"key\": {\"source\": \"pkcs12\", \"file\": \"" + (g_dir / p12).string() + "\", \"passwordFile\": \"" +
         (g_dir / password).string() + "\"}}";
}

class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_dir = fs::temp_directory_path() / ("sb-openssl-" + std::to_string(getpid()));
    fs::create_directories(g_dir);
    setenv("XDG_CONFIG_HOME", (g_dir / "config").c_str(), 1);
    setenv("XDG_STATE_HOME", (g_dir / "state").c_str(), 1);
    void* library = dlopen(SB_SERVICE_LIBRARY, RTLD_NOW);
    ASSERT_NE(library, nullptr);
    auto clsid = reinterpret_cast<const char* (*)()>(dlsym(library, "SignbridgeComponentClsid"));
    ASSERT_NE(clsid, nullptr);
    g_clsid = clsid();
    std::string error;
    ASSERT_TRUE(sb::test::CopyTestKeys(g_dir, error)) << error;
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  }
  static void TearDownTestSuite() {
    CoUninitialize();
    if (!getenv("SB_KEEP_TEST_DIR")) fs::remove_all(g_dir);
  }

  static std::string Cert(const char* name) { return ReadFile(g_dir / (std::string(name) + ".pem")); }

  // "openssl cms -verify" of a base64 signature over `content`.
  static int OpensslVerify(const std::string& signature, const std::string& content, const std::string& extra = "") {
    WriteFile(g_dir / "sig.der", Unbase64(signature));
    WriteFile(g_dir / "content.bin", content);
    return Shell("openssl cms -verify -binary -inform DER -in sig.der -content content.bin -CAfile ca.pem "
                 "-out /dev/null" + extra);
  }
};

TEST_F(ServiceTest, SignDataMakesDetachedCadesThatOpensslAndVerifyDataAccept) {
  ISignServicePtr service = CreateService(P12Settings());
  ASSERT_TRUE(service);
  IBinaryCryptoContextPtr context(service->CreateBinaryContext(), false);
  ASSERT_TRUE(context);
  const std::string document = "Документ для подписи\n" + std::string(1000, 'x');
  const _bstr_t doc(Base64(document).c_str());
  const _bstr_t signature =
      context->SignData(doc, U("text/plain"), U("{\"1.3.6.1.4.1.99999.3\": \"Иванов\", \"1.3.6.1.4.1.99999.1\": {\"integer\": 42}}"),
                        U("{\"1.3.6.1.4.1.99999.2\": {\"octets\": \"AAEC\"}}"), 1);
  const std::string sig = Utf8(signature);
  ASSERT_EQ(OpensslVerify(sig, document), 0);
  // Detached: the document is not inside; the signing certificate v2 and our attributes are.
  EXPECT_EQ(Unbase64(sig).find("Документ"), std::string::npos);
  WriteFile(g_dir / "dump.der", Unbase64(sig));
  ASSERT_EQ(Shell("openssl asn1parse -inform DER -in dump.der > dump.txt"), 0);
  const std::string dump = ReadFile(g_dir / "dump.txt");
  for (const char* expected : {"id-smime-aa-signingCertificateV2", "signingTime", "0.4.0.1733.2.1", "1.3.6.1.4.1.99999.3",
                               "1.3.6.1.4.1.99999.2", "text/plain"}) {
    EXPECT_NE(dump.find(expected), std::string::npos) << expected;
  }

  struct Case {
    const char* what;
    std::string document;
    std::string certificate;
    VARIANT_BOOL verdict;
  };
  const std::string der_cert = Base64(Unbase64(
      [] {
        std::string pem = Cert("signer");
        std::string body;
        std::istringstream lines(pem);
        for (std::string line; std::getline(lines, line);) {
          if (line.rfind("-----", 0) != 0) body += line;
        }
        return body;
      }()));
  const Case cases[] = {
      {"signer PEM", document, Cert("signer"), VARIANT_TRUE},
      {"signer base64 DER", document, der_cert, VARIANT_TRUE},
      {"another certificate", document, Cert("other"), VARIANT_FALSE},
      {"tampered document", document + " ", Cert("signer"), VARIANT_FALSE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(context->VerifyData(_bstr_t(Base64(c.document).c_str()), U("text/plain"), signature,
                                  _bstr_t(c.certificate.c_str()), 1),
              c.verdict)
        << c.what;
  }
}

TEST_F(ServiceTest, SignHashSignsTheCallersDigestInHexOrBase64) {
  ISignServicePtr service = CreateService(P12Settings());
  IBinaryCryptoContextPtr context(service->CreateBinaryContext(), false);
  const std::string document = "hash me";
  for (const std::string& hash : {Hex(Sha256(document)), Base64(Sha256(document))}) {
    const _bstr_t signature = context->SignHash(_bstr_t(hash.c_str()), U("text"), U(""), U(""));
    EXPECT_EQ(OpensslVerify(Utf8(signature), document), 0) << hash;
    EXPECT_EQ(context->VerifyHash(_bstr_t(hash.c_str()), signature, _bstr_t(Cert("signer").c_str())), VARIANT_TRUE);
    EXPECT_EQ(context->VerifyHash(_bstr_t(Hex(Sha256("other")).c_str()), signature, _bstr_t(Cert("signer").c_str())),
              VARIANT_FALSE);
    EXPECT_EQ(context->VerifyHash(_bstr_t(hash.c_str()), signature, _bstr_t(Cert("other").c_str())), VARIANT_FALSE);
    EXPECT_EQ(context->VerifyData(_bstr_t(Base64(document).c_str()), U("text"), signature,
                                  _bstr_t(Cert("signer").c_str()), 0),
              VARIANT_TRUE);
  }
}

TEST_F(ServiceTest, WrongInputsFailWithAPreciseRussianDescription) {
  ISignServicePtr service = CreateService(P12Settings());
  IBinaryCryptoContextPtr context(service->CreateBinaryContext(), false);
  const _bstr_t doc(Base64("data").c_str());
  const _bstr_t good = context->SignData(doc, U("text"), U(""), U(""), 0);
  const _bstr_t cert(Cert("signer").c_str());
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string description;
  };
  const Case cases[] = {
      {"document not base64", [&] { context->SignData(U("abc$"), U("text"), U(""), U(""), 0); }, "неверный формат base64"},
      {"empty document", [&] { context->SignData(U(""), U("text"), U(""), U(""), 0); }, "Документ пуст"},
      {"attributes not JSON", [&] { context->SignData(doc, U("text"), U("{oid: 1"), U(""), 0); }, "ожидается объект JSON"},
      {"attribute key not an OID", [&] { context->SignData(doc, U("text"), U("{\"name\": \"x\"}"), U(""), 0); },
       "не является OID"},
      {"attribute the service makes", [&] { context->SignData(doc, U("text"), U("{\"1.2.840.113549.1.9.4\": \"x\"}"), U(""), 0); },
       "формирует сама служба"},
      {"attribute value of unknown kind", [&] { context->SignData(doc, U("text"), U(""), U("{\"1.2.3\": {\"float\": 1}}"), 0); },
       "должно быть строкой"},
      {"hash of 20 bytes", [&] { context->SignHash(U(Hex(std::string(20, 'a'))), U("text"), U(""), U("")); },
       "Неподдерживаемая длина хэша: 20 байт"},
      {"hash neither hex nor base64", [&] { context->SignHash(U("zz!"), U("text"), U(""), U("")); }, "base64 или шестнадцатеричная"},
      {"certificate garbage", [&] { context->VerifyData(doc, U("text"), good, U("AAAA"), 0); }, "не удаётся разобрать"},
      {"signature not CMS", [&] { context->VerifyData(doc, U("text"), U("AAAA"), cert, 0); }, "не является структурой CMS"},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.what << ": no error";
    } catch (const _com_error& e) {
      EXPECT_TRUE(FAILED(e.Error())) << c.what;
      EXPECT_NE(ErrorText(e).find(c.description), std::string::npos) << c.what << ": " << ErrorText(e);
    }
  }
}

TEST_F(ServiceTest, KeySourcesAndTheirFailures) {
  WriteFile(g_dir / "loose.txt", "Zx9-pass-Q\n", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  WriteFile(g_dir / "wrong.txt", "nope\n");
  const std::string pem = "{\"key\": {\"source\": \"pem\", \"keyFile\": \"" + (g_dir / "signer-enc.key").string() +
                          "\", \"certificateFile\": \"" + (g_dir / "signer.pem").string() + "\", \"chainFile\": \"" +
                          (g_dir / "ca.pem").string() + "\", \"passwordFile\": \"" + (g_dir / "pw.txt").string() + "\"}}";
  const std::string pem_other_cert = "{\"key\": {\"source\": \"pem\", \"keyFile\": \"" + (g_dir / "signer.key").string() +
                                     "\", \"certificateFile\": \"" + (g_dir / "other.pem").string() + "\"}}";
  struct Case {
    const char* what;
    std::string settings;
    std::string error;  // empty: signing works
  };
  const Case cases[] = {
      {"PKCS#12", P12Settings(), ""},
      {"PEM with password and chain", pem, ""},
      {"PKCS#12 wrong password", P12Settings("signer.p12", "wrong.txt"), "Неверный пароль файла PKCS#12"},
      {"password file readable by group", P12Settings("signer.p12", "loose.txt"), "доступен не только владельцу"},
      {"password file missing", P12Settings("signer.p12", "absent.txt"), "Не удаётся открыть файл секрета"},
      {"PKCS#12 missing", P12Settings("absent.p12"), "Не удаётся открыть файл PKCS#12"},
      {"key of another certificate", pem_other_cert, "не соответствует сертификату"},
      {"no key configured", "{}", "Ключ подписи не настроен"},
      {"unknown key source", "{\"key\": {\"source\": \"cloud\"}}", "key.source"},
  };
  for (const Case& c : cases) {
    ISignServicePtr service = CreateService(c.settings);
    ASSERT_TRUE(service) << c.what;
    IBinaryCryptoContextPtr context(service->CreateBinaryContext(), false);
    try {
      const _bstr_t sig = context->SignData(_bstr_t(Base64("doc").c_str()), U("text"), U(""), U(""), 0);
      EXPECT_TRUE(c.error.empty()) << c.what << ": signed";
      EXPECT_EQ(OpensslVerify(Utf8(sig), "doc"), 0) << c.what;
    } catch (const _com_error& e) {
      const std::string text = ErrorText(e);
      EXPECT_FALSE(c.error.empty()) << c.what << ": " << text;
      EXPECT_NE(text.find(c.error), std::string::npos) << c.what << ": " << text;
      EXPECT_EQ(text.find("Zx9-pass"), std::string::npos) << c.what << ": the secret leaked";
    }
  }
}

TEST_F(ServiceTest, ChainValidationIsASettingOffByDefault) {
  const std::string document = "chain";
  const _bstr_t signature = [&] {
    ISignServicePtr service = CreateService(P12Settings());
    IBinaryCryptoContextPtr context(service->CreateBinaryContext(), false);
    return context->SignData(_bstr_t(Base64(document).c_str()), U(""), U(""), U(""), 0);
  }();
  const std::string key = "\"key\": {\"source\": \"pkcs12\", \"file\": \"" + (g_dir / "signer.p12").string() +
                          "\", \"passwordFile\": \"" + (g_dir / "pw.txt").string() + "\"}";
  struct Case {
    const char* what;
    std::string settings;
    VARIANT_BOOL verdict;
  };
  const Case cases[] = {
      {"off: any signer certificate", "{" + key + ", \"trustAnchorsFile\": \"" + (g_dir / "other.pem").string() + "\"}",
       VARIANT_TRUE},
      {"on, issued by the anchor", "{" + key + ", \"validateChain\": true, \"trustAnchorsFile\": \"" +
                                       (g_dir / "ca.pem").string() + "\"}",
       VARIANT_TRUE},
      {"on, not issued by the anchor", "{" + key + ", \"validateChain\": true, \"trustAnchorsFile\": \"" +
                                           (g_dir / "other.pem").string() + "\"}",
       VARIANT_FALSE},
  };
  for (const Case& c : cases) {
    ISignServicePtr service = CreateService(c.settings);
    IBinaryCryptoContextPtr context(service->CreateBinaryContext(), false);
    EXPECT_EQ(context->VerifyData(_bstr_t(Base64(document).c_str()), U(""), signature, _bstr_t(Cert("signer").c_str()), 0),
              c.verdict)
        << c.what;
  }
}

TEST_F(ServiceTest, ContextRemembersParametersAndRefusesWorkWhenClosed) {
  ISignServicePtr service = CreateService(P12Settings());
  IBinaryCryptoContextPtr context(service->CreateBinaryContext(), false);
  context->SetParameter(U("TarvTitleDocument"), U("Договор №1"));
  EXPECT_EQ(Utf8(context->GetParameter(U("TarvTitleDocument"))), "Договор №1");
  EXPECT_FALSE(context->IsClosed());
  context->CloseContext();
  EXPECT_TRUE(context->IsClosed());
  try {
    context->SignData(_bstr_t(Base64("doc").c_str()), U("text"), U(""), U(""), 0);
    ADD_FAILURE() << "signed in a closed context";
  } catch (const _com_error& e) {
    EXPECT_NE(ErrorText(e).find("Криптоконтекст закрыт"), std::string::npos);
  }
}

TEST_F(ServiceTest, SignsA48MegabyteDocument) {
  ISignServicePtr service = CreateService(P12Settings());
  IBinaryCryptoContextPtr context(service->CreateBinaryContext(), false);
  std::string document(48u << 20, '\0');
  ASSERT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(document.data()), static_cast<int>(document.size())), 1);
  const _bstr_t doc(Base64(document).c_str());
  const auto start = std::chrono::steady_clock::now();
  const _bstr_t signature = context->SignData(doc, U("application/octet-stream"), U(""), U(""), 0);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("SignData of 48 MiB: %lld ms\n", static_cast<long long>(ms.count()));
  EXPECT_LT(Utf8(signature).size(), 8000u);
  EXPECT_EQ(OpensslVerify(Utf8(signature), document), 0);
  EXPECT_EQ(context->VerifyData(doc, U(""), signature, _bstr_t(Cert("signer").c_str()), 0), VARIANT_TRUE);
}


// An XML document with a field the stylesheet shows and one it hides.
const std::string kXmlDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Doc><Data Id=\"data\"><Shown>Сумма 100</Shown>"
    "<Hidden>счёт 40817</Hidden></Data><Extra>x</Extra></Doc>";
const std::string kShowingStylesheet =
    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
    "<xsl:output method=\"text\"/><xsl:template match=\"/\">К оплате: <xsl:value-of select=\"//Shown\"/>"
    "</xsl:template></xsl:stylesheet>";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The document with the detached signature appended to its root element.
std::string Enveloped(const std::string& document, const std::string& signature) {
  const auto at = document.rfind("</");
  return document.substr(0, at) + signature + document.substr(at);
}

class XmlServiceTest : public ServiceTest {
 protected:
  static int Xmlsec1Verify(const std::string& signed_xml, const std::string& id_attributes) {
    WriteFile(g_dir / "signed.xml", signed_xml);
    return Shell("xmlsec1 --verify --trusted-pem ca.pem " + id_attributes + " signed.xml");
  }
  // A document text as the host hands it over: its UTF-8 bytes decoded with the ANSI code page.
  static _bstr_t AsHost(const std::string& utf8) { return _bstr_t(utf8.c_str()); }
};

TEST_F(XmlServiceTest, SignXmlCoversTheStylesheetViewAndTheHiddenData) {
  ISignServicePtr service = CreateService(P12Settings());
  IXmlCryptoContextPtr context(service->CreateXmlContext(), false);
  ASSERT_TRUE(context);
  const _bstr_t signature = context->SignXml(AsHost(kXmlDocument), U("#data"), AsHost(kShowingStylesheet), U(""), U(""),
                                             U(""), U(""), U(""), 1);
  const std::string sig = Utf8(signature);
  EXPECT_EQ(sig.rfind("<Signature", 0), 0u) << sig.substr(0, 80);
  EXPECT_EQ(sig.find("Сумма"), std::string::npos) << "the document is not embedded";
  EXPECT_EQ(Xmlsec1Verify(Enveloped(kXmlDocument, sig), "--id-attr:Id Data"), 0);

  const std::string hidden_changed = Replace(kXmlDocument, "40817", "40818");
  EXPECT_NE(Xmlsec1Verify(Enveloped(hidden_changed, sig), "--id-attr:Id Data"), 0);

  struct Case {
    const char* what;
    std::string document;
    std::string stylesheet;
    std::string certificate;
    VARIANT_BOOL verdict;
  };
  const Case cases[] = {
      {"as signed", kXmlDocument, kShowingStylesheet, Cert("signer"), VARIANT_TRUE},
      {"outside the signed element", Replace(kXmlDocument, "<Extra>x", "<Extra>y"), kShowingStylesheet, Cert("signer"),
       VARIANT_TRUE},
      {"another certificate", kXmlDocument, kShowingStylesheet, Cert("other"), VARIANT_FALSE},
      {"hidden field changed", hidden_changed, kShowingStylesheet, Cert("signer"), VARIANT_FALSE},
      {"shown field changed", Replace(kXmlDocument, "100", "900"), kShowingStylesheet, Cert("signer"), VARIANT_FALSE},
      {"another stylesheet", kXmlDocument, Replace(kShowingStylesheet, "К оплате", "Итого"), Cert("signer"),
       VARIANT_FALSE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(context->VerifyXml(AsHost(c.document), AsHost(c.stylesheet), signature, _bstr_t(c.certificate.c_str()), 1),
              c.verdict)
        << c.what;
  }
}

TEST_F(XmlServiceTest, XadesPropertiesAreSignedUnderTheGivenPrefix) {
  ISignServicePtr service = CreateService(P12Settings());
  IXmlCryptoContextPtr context(service->CreateXmlContext(), false);
  const _bstr_t signature = context->SignXml(
      AsHost(kXmlDocument), U(""), AsHost(kShowingStylesheet), U("urn:stylesheet:1"),
      U("<xa:SignerRole><xa:ClaimedRoles><xa:ClaimedRole>Accountant</xa:ClaimedRole></xa:ClaimedRoles></xa:SignerRole>"),
      U(""), U("http://uri.etsi.org/01903/v1.3.2#"), U("xa"), 0);
  const std::string sig = Utf8(signature);
  for (const char* expected : {"xa:QualifyingProperties", "xa:SigningCertificate", "xa:SigningTime", "ClaimedRole",
                               "http://uri.etsi.org/01903#SignedProperties"}) {
    EXPECT_NE(sig.find(expected), std::string::npos) << expected;
  }
  EXPECT_EQ(Xmlsec1Verify(Enveloped(kXmlDocument, sig), "--id-attr:Id http://uri.etsi.org/01903/v1.3.2#:SignedProperties"),
            0);
  EXPECT_EQ(context->VerifyXml(AsHost(kXmlDocument), AsHost(kShowingStylesheet), signature,
                               _bstr_t(Cert("signer").c_str()), 0),
            VARIANT_TRUE);
  // A changed signed property breaks the signature.
  const std::string forged_text = Replace(sig, "Accountant", "Director");
  ASSERT_NE(forged_text, sig);
  const _bstr_t forged = U(forged_text);
  EXPECT_EQ(context->VerifyXml(AsHost(kXmlDocument), AsHost(kShowingStylesheet), forged, _bstr_t(Cert("signer").c_str()), 0),
            VARIANT_FALSE);
}

TEST_F(XmlServiceTest, HostileInputsAreRefusedWithoutReadingOrWritingFiles) {
  ISignServicePtr service = CreateService(
      "{\"xsltTimeLimitMs\": 700, \"key\": {\"source\": \"pkcs12\", \"file\": \"" + (g_dir / "signer.p12").string() +
      "\", \"passwordFile\": \"" + (g_dir / "pw.txt").string() + "\"}}");
  IXmlCryptoContextPtr context(service->CreateXmlContext(), false);
  WriteFile(g_dir / "inc.xsl",
            "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
            "<xsl:template match=\"Hidden\">leak</xsl:template></xsl:stylesheet>");
  const std::string written = (g_dir / "written.txt").string();
  const std::string head = "<xsl:stylesheet version=\"1.1\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">";
  const std::string tail = "</xsl:stylesheet>";
  struct Case {
    const char* what;
    std::string document;
    std::string stylesheet;
    std::string element_uri;
    std::string description;
  };
  const Case cases[] = {
      {"document() of a local file", kXmlDocument,
       head + "<xsl:template match=\"/\"><xsl:value-of select=\"document('/etc/passwd')\"/></xsl:template>" + tail, "",
       "XSLT-схема отклонена"},
      {"xsl:include of a local file", kXmlDocument,
       head + "<xsl:include href=\"file://" + (g_dir / "inc.xsl").string() + "\"/>" + tail, "", "XSLT-схема отклонена"},
      {"xsl:import of a loopback URL", kXmlDocument, head + "<xsl:import href=\"http://127.0.0.1:9/a.xsl\"/>" + tail, "",
       "XSLT-схема отклонена"},
      {"xsl:document writing a file", kXmlDocument,
       head + "<xsl:template match=\"/\"><xsl:document href=\"" + written + "\" method=\"text\">x</xsl:document>"
              "</xsl:template>" + tail,
       "", "XSLT-схема отклонена"},
      {"external entity in the document",
       "<!DOCTYPE d [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><d>&x;</d>", kShowingStylesheet, "", "Документ"},
      {"external entity in the stylesheet", kXmlDocument,
       "<!DOCTYPE s [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" + Replace(kShowingStylesheet, "К оплате", "&x;"), "",
       "XSLT-схема"},
      {"stylesheet running too long", kXmlDocument,
       head + "<xsl:template match=\"/\"><xsl:call-template name=\"t\"><xsl:with-param name=\"d\" select=\"0\"/>"
              "</xsl:call-template></xsl:template><xsl:template name=\"t\"><xsl:param name=\"d\"/>"
              "<xsl:if test=\"$d &lt; 60\"><xsl:call-template name=\"t\"><xsl:with-param name=\"d\" select=\"$d+1\"/>"
              "</xsl:call-template><xsl:call-template name=\"t\"><xsl:with-param name=\"d\" select=\"$d+1\"/>"
              "</xsl:call-template></xsl:if></xsl:template>" + tail,
       "", "время выполнения превысило 700 мс"},
      {"reference to another document", kXmlDocument, kShowingStylesheet, "http://127.0.0.1:9/doc.xml", "elementUri"},
      {"malformed document", "<Doc><Data>", kShowingStylesheet, "", "не является правильным XML"},
  };
  for (const Case& c : cases) {
    try {
      context->SignXml(AsHost(c.document), U(c.element_uri), AsHost(c.stylesheet), U(""), U(""), U(""), U(""), U(""), 0);
      ADD_FAILURE() << c.what << ": signed";
    } catch (const _com_error& e) {
      const std::string text = ErrorText(e);
      EXPECT_NE(text.find(c.description), std::string::npos) << c.what << ": " << text;
      EXPECT_EQ(text.find("root:"), std::string::npos) << c.what << ": " << text;
    }
  }
  EXPECT_FALSE(fs::exists(written));

  // A hostile stylesheet met while verifying someone's signature.
  const std::string good = Utf8(context->SignXml(AsHost(kXmlDocument), U(""), AsHost(kShowingStylesheet), U(""), U(""),
                                                 U(""), U(""), U(""), 0));
  const std::string hostile_styles[] = {
      Replace(kShowingStylesheet, "<xsl:output method=\"text\"/>",
              "<xsl:include href=\"file://" + (g_dir / "inc.xsl").string() + "\"/><xsl:output method=\"text\"/>"),
      Replace(kShowingStylesheet, "select=\"//Shown\"", "select=\"document('/etc/passwd')\""),
  };
  for (const std::string& hostile : hostile_styles) {
    const std::string forged = Replace(good, good.substr(good.find("<xsl:stylesheet"),
                                                         good.find("</xsl:stylesheet>") + 17 - good.find("<xsl:stylesheet")),
                                       hostile);
    ASSERT_NE(forged, good);
    try {
      context->VerifyXml(AsHost(kXmlDocument), U(""), U(forged), _bstr_t(Cert("signer").c_str()), 0);
      ADD_FAILURE() << "verified with a hostile stylesheet";
    } catch (const _com_error& e) {
      EXPECT_NE(ErrorText(e).find("XSLT-схема отклонена"), std::string::npos) << ErrorText(e);
    }
  }
}


TEST_F(ServiceTest, TokenKeysAreFoundByTokenLabelAndNeedTheRightPin) {
  if (Shell("command -v softhsm2-util && command -v pkcs11-tool && test -e /usr/lib/softhsm/libsofthsm2.so") != 0) {
    GTEST_SKIP() << "SoftHSM2 or OpenSC tools are not installed";
  }
  fs::create_directories(g_dir / "tokens");
  WriteFile(g_dir / "softhsm2.conf", "directories.tokendir = " + (g_dir / "tokens").string() +
                                         "\nobjectstore.backend = file\nlog.level = ERROR\n");
  setenv("SOFTHSM2_CONF", (g_dir / "softhsm2.conf").c_str(), 1);
  const std::string module = " --module /usr/lib/softhsm/libsofthsm2.so --token-label 'Подпись 1' --login --pin 1234 ";
  ASSERT_EQ(Shell("softhsm2-util --init-token --free --label 'Подпись 1' --pin 1234 --so-pin 5678"), 0);
  ASSERT_EQ(Shell("pkcs11-tool" + module + "--keypairgen --key-type rsa:2048 --id 01 --label signkey"), 0);
  ASSERT_EQ(Shell("openssl req -new -engine pkcs11 -keyform engine -key "
                  "'pkcs11:token=%D0%9F%D0%BE%D0%B4%D0%BF%D0%B8%D1%81%D1%8C%201;object=signkey;type=private;pin-value=1234' "
                  "-subj /CN=token -out token.csr && "
                  "openssl x509 -req -in token.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -outform DER "
                  "-out token.der && openssl x509 -inform DER -in token.der -out token.pem"),
            0);
  ASSERT_EQ(Shell("pkcs11-tool" + module + "--write-object token.der --type cert --id 01 --label signkey"), 0);
  WriteFile(g_dir / "pin.txt", "1234\n");
  WriteFile(g_dir / "badpin.txt", "9999\n");
  const auto settings = [](const std::string& token, const std::string& pin_file) {
    return "{\"key\": {\"source\": \"pkcs11\", \"token\": \"" + token + "\", \"object\": \"signkey\", \"pinFile\": \"" +
           (g_dir / pin_file).string() + "\"}}";
  };
  struct Case {
    const char* what;
    std::string settings;
    std::string error;
  };
  const Case cases[] = {
      {"wrong PIN", settings("Подпись 1", "badpin.txt"), "Неверный PIN-код токена «Подпись 1»"},
      {"token absent", settings("Нет такого", "pin.txt"), "Токен «Нет такого» не найден"},
      {"right PIN", settings("Подпись 1", "pin.txt"), ""},
  };
  for (const Case& c : cases) {
    ISignServicePtr service = CreateService(c.settings);
    IBinaryCryptoContextPtr context(service->CreateBinaryContext(), false);
    try {
      const _bstr_t sig = context->SignData(_bstr_t(Base64("token doc").c_str()), U("text"), U(""), U(""), 0);
      EXPECT_TRUE(c.error.empty()) << c.what << ": signed";
      EXPECT_EQ(OpensslVerify(Utf8(sig), "token doc"), 0) << c.what;
      EXPECT_EQ(context->VerifyData(_bstr_t(Base64("token doc").c_str()), U(""), sig,
                                    _bstr_t(ReadFile(g_dir / "token.pem").c_str()), 0),
                VARIANT_TRUE);
      // XML with the token key as well.
      IXmlCryptoContextPtr xml(service->CreateXmlContext(), false);
      const std::string xml_sig = Utf8(xml->SignXml(_bstr_t("<d><v>1</v></d>"), U(""), _bstr_t(kPlainStylesheet), U(""),
                                                    U(""), U(""), U(""), U(""), 0));
      WriteFile(g_dir / "signed.xml", "<d><v>1</v>" + xml_sig + "</d>");
      EXPECT_EQ(Shell("xmlsec1 --verify --trusted-pem ca.pem signed.xml"), 0);
    } catch (const _com_error& e) {
      EXPECT_FALSE(c.error.empty()) << c.what << ": " << ErrorText(e);
      EXPECT_NE(ErrorText(e).find(c.error), std::string::npos) << c.what << ": " << ErrorText(e);
      EXPECT_EQ(ErrorText(e).find("9999"), std::string::npos) << "the PIN leaked";
    }
  }
}

TEST_F(ServiceTest, GostKeysSignCmsWithStreebog) {
  if (Shell("openssl engine gost") != 0) GTEST_SKIP() << "the gost engine for OpenSSL is not installed";
  for (const std::string bits : {"256", "512"}) {
    ASSERT_EQ(Shell("openssl genpkey -engine gost -algorithm gost2012_" + bits + " -pkeyopt paramset:A -out gost" + bits +
                    ".key && openssl req -engine gost -x509 -new -key gost" + bits + ".key -md_gost12_" + bits +
                    " -subj /CN=gost" + bits + " -days 30 -out gost" + bits + ".pem"),
              0);
    ISignServicePtr service = CreateService("{\"key\": {\"source\": \"pem\", \"keyFile\": \"" +
                                            (g_dir / ("gost" + bits + ".key")).string() + "\", \"certificateFile\": \"" +
                                            (g_dir / ("gost" + bits + ".pem")).string() + "\"}}");
    IBinaryCryptoContextPtr context(service->CreateBinaryContext(), false);
    const std::string document = "ГОСТ документ " + bits;
    const _bstr_t cert(ReadFile(g_dir / ("gost" + bits + ".pem")).c_str());
    const _bstr_t signature = context->SignData(_bstr_t(Base64(document).c_str()), U("text"), U(""), U(""), 0);
    const std::string ca = " -engine gost -CAfile gost" + bits + ".pem";
    EXPECT_EQ(OpensslVerify(Utf8(signature), document, ca), 0) << bits;
    EXPECT_EQ(context->VerifyData(_bstr_t(Base64(document).c_str()), U(""), signature, cert, 0), VARIANT_TRUE) << bits;

    WriteFile(g_dir / "content.bin", document);
    ASSERT_EQ(Shell("openssl dgst -engine gost -md_gost12_" + bits + " -binary -out hash.bin content.bin"), 0);
    const std::string hash = Hex(ReadFile(g_dir / "hash.bin"));
    const _bstr_t hash_signature = context->SignHash(_bstr_t(hash.c_str()), U("text"), U(""), U(""));
    EXPECT_EQ(OpensslVerify(Utf8(hash_signature), document, ca), 0) << bits;
    EXPECT_EQ(context->VerifyHash(_bstr_t(hash.c_str()), hash_signature, cert), VARIANT_TRUE) << bits;
    // XML: the GOST signature and digest methods (Debian's xmlsec1 has none, so only our verification).
    IXmlCryptoContextPtr xml(service->CreateXmlContext(), false);
    const _bstr_t xml_sig = xml->SignXml(_bstr_t("<d><v>1</v></d>"), U(""), _bstr_t(kPlainStylesheet), U(""), U(""),
                                         U(""), U(""), U(""), 0);
    EXPECT_NE(Utf8(xml_sig).find("gostr34102012-gostr34112012-" + bits), std::string::npos);
    EXPECT_EQ(xml->VerifyXml(_bstr_t("<d><v>1</v></d>"), _bstr_t(kPlainStylesheet), xml_sig, cert, 0), VARIANT_TRUE);
    EXPECT_EQ(xml->VerifyXml(_bstr_t("<d><v>2</v></d>"), _bstr_t(kPlainStylesheet), xml_sig, cert, 0), VARIANT_FALSE);
    // A SHA-256 sized hash is no Streebog-512 hash.
    if (bits == "512") {
      EXPECT_THROW(context->SignHash(_bstr_t(Hex(Sha256(document)).c_str()), U("text"), U(""), U("")), _com_error);
    }
  }
}


TEST_F(XmlServiceTest, EcKeysMakeXmlSignaturesXmlsec1Accepts) {
  ISignServicePtr service = CreateService("{\"key\": {\"source\": \"pem\", \"keyFile\": \"" + (g_dir / "ec.key").string() +
                                          "\", \"certificateFile\": \"" + (g_dir / "ec.pem").string() + "\"}}");
  IXmlCryptoContextPtr context(service->CreateXmlContext(), false);
  const _bstr_t signature = context->SignXml(AsHost(kXmlDocument), U("data"), AsHost(kShowingStylesheet), U(""), U(""),
                                             U(""), U(""), U(""), 0);
  EXPECT_NE(Utf8(signature).find("ecdsa-sha256"), std::string::npos);
  EXPECT_EQ(Xmlsec1Verify(Enveloped(kXmlDocument, Utf8(signature)), "--id-attr:Id Data"), 0);
  EXPECT_EQ(context->VerifyXml(AsHost(kXmlDocument), AsHost(kShowingStylesheet), signature, _bstr_t(Cert("ec").c_str()), 0),
            VARIANT_TRUE);
  EXPECT_EQ(context->VerifyXml(AsHost(kXmlDocument), AsHost(kShowingStylesheet), signature,
                               _bstr_t(Cert("signer").c_str()), 0),
            VARIANT_FALSE);
}

}  // namespace
