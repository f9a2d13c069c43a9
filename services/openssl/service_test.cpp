// The signing service through COM: loaded by CoCreateInstance from a private component registry,
// its methods driven directly, results checked with the openssl and xmlsec1 command-line tools.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "com/com.h"
#include "host/sign_service.h"
#include "platform/text_conversion.h"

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
    void* library = dlopen(SB_SERVICE_LIBRARY, RTLD_NOW);
    ASSERT_NE(library, nullptr);
    auto clsid = reinterpret_cast<const char* (*)()>(dlsym(library, "SignbridgeComponentClsid"));
    ASSERT_NE(clsid, nullptr);
    g_clsid = clsid();
    const std::string subj = " -subj '/CN=Signbridge Test CA' ";
    ASSERT_EQ(Shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30" + subj +
                    "-addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign"),
              0);
    for (const char* name : {"signer", "other"}) {
      const std::string n = name;
      ASSERT_EQ(Shell("openssl req -newkey rsa:2048 -nodes -keyout " + n + ".key -out " + n + ".csr -subj '/CN=" + n +
                      "/O=Тест'"),
                0);
      ASSERT_EQ(Shell("openssl x509 -req -in " + n + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -out " + n +
                      ".pem"),
                0);
    }
    WriteFile(g_dir / "pw.txt", "Zx9-pass-Q\n");
    ASSERT_EQ(Shell("openssl pkcs12 -export -inkey signer.key -in signer.pem -certfile ca.pem -out signer.p12 "
                    "-passout file:pw.txt"),
              0);
    ASSERT_EQ(Shell("openssl pkey -in signer.key -aes256 -out signer-enc.key -passout file:pw.txt"), 0);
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
  std::mt19937 random(7);
  for (auto& c : document) c = static_cast<char>(random());
  const _bstr_t doc(Base64(document).c_str());
  const auto start = std::chrono::steady_clock::now();
  const _bstr_t signature = context->SignData(doc, U("application/octet-stream"), U(""), U(""), 0);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("SignData of 48 MiB: %lld ms\n", static_cast<long long>(ms.count()));
  EXPECT_LT(Utf8(signature).size(), 8000u);
  EXPECT_EQ(OpensslVerify(Utf8(signature), document), 0);
  EXPECT_EQ(context->VerifyData(doc, U(""), signature, _bstr_t(Cert("signer").c_str()), 0), VARIANT_TRUE);
}

}  // namespace
