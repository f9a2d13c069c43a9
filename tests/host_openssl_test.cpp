// The host with the default signing service: whole sessions through the host binary, every
// signature checked independently with the openssl and xmlsec1 command-line tools.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/host_process.h"
#include "tests/support/local_tsa.h"
#include "tests/support/test_keys.h"

namespace fs = std::filesystem;

namespace {

// The result code the tests expect in every failed reply; successful replies carry 0 instead.
constexpr int kFailed = -2147467259;

// The scratch folder for the whole test process, set once in SetUpTestSuite and shared by every
// test. Keys, the registry entry, the host's configuration and state folders and the files handed
// to the command-line tools all live here, so a file written by one test is still there for the
// next.
fs::path g_dir;

// Runs the command through the shell with g_dir as the working directory, so relative names such
// as ca.pem and sig.der resolve there. The parentheses let the redirect cover a whole chain joined
// by &&, and both output streams are appended to log.txt. The result is the exit status, or -1
// when the shell did not exit normally.
int Shell(const std::string& command) {
  const int status = std::system(("cd '" + g_dir.string() + "' && (" + command + ") >>log.txt 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A missing file yields an empty string rather than an error, because the stream simply fails to
// read.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& path, const std::string& data) {
  // The write truncates first, so a shorter file never keeps the tail of an earlier one.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  // Files stay owner-only because the service refuses an unencrypted key file that others can
  // read. The world.key case widens its copy on purpose after WriteFile has run.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

std::string Base64(const std::string& bytes) {
  // The buffer holds the padded output plus the NUL that EVP_EncodeBlock adds: every 3 bytes
  // become 4 characters, rounded up. For 5 bytes that is 4*((5+2)/3)+1 = 9, of which 8 are encoded
  // text. The output has no line breaks.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The count returned excludes the NUL, so this drops it.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Lowercase hex, two characters per byte with the high nibble first. A byte 0xA7 becomes "a7", and
// a 32-byte SHA-256 digest becomes the 64 characters that SignHashDocument receives.
std::string Hex(const std::string& bytes) {
  static const char* h = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += h[c >> 4];
    out += h[c & 15];
  }
  return out;
}

std::string Sha256(const std::string& data) {
  unsigned char md[32];
  unsigned int n = 0;
  // The digest length is written to n (32 for SHA-256), and the raw digest bytes are returned, not
  // hex.
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string Json(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  // An empty indentation gives compact single-line JSON.
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// Every request shares id 7 and context "c". "data" is set only when given, so create and close
// requests carry none.
Json::Value Request(const std::string& method, const Json::Value& data = Json::Value()) {
  Json::Value request;
  request["id"] = 7;
  request["context"] = "c";
  request["method"] = method;
  if (!data.isNull()) request["data"] = data;
  return request;
}

// Frames all requests and feeds them to the host's standard input at once, then splits the framed
// replies out of its standard output. XDG_CONFIG_HOME makes the host find the entry Register
// wrote, and the service log lands under XDG_STATE_HOME. SOFTHSM2_CONF matters only for the token
// test.
std::vector<Json::Value> RunHost(const std::vector<Json::Value>& requests, int* exit_code = nullptr) {
  std::string input;
  for (const auto& r : requests) input += sb::test::Frame(Json(r));
  const auto result = sb::test::RunProcess(
      {SB_HOST_PATH}, input,
      {{"XDG_CONFIG_HOME", (g_dir / "config").string()},
       {"XDG_STATE_HOME", (g_dir / "state").string()},
       {"SOFTHSM2_CONF", (g_dir / "softhsm2.conf").string()}});
  if (exit_code != nullptr) *exit_code = result.exit_code;
  // A host that ends badly says why on its standard error (a sanitizer's report, for one).
  if (result.exit_code != 0) std::cerr << "host exited with " << result.exit_code << ":\n" << result.err << '\n';
  // Replies come in request order, so reply i answers request i only when every request was
  // answered; callers check the count before indexing.
  return sb::test::ParseFrames(result.out);
}

// One suite-wide setup builds the folder, keys and default settings. SetUp then registers the
// PKCS#12 settings again before each test, so settings an earlier test registered do not carry
// over.
class HostOpenssl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps concurrent runs of this binary out of each other's folders.
    g_dir = fs::temp_directory_path() / ("sb-host-openssl-" + std::to_string(getpid()));
    fs::create_directories(g_dir / "config" / "signbridge" / "components");
    // The service library is loaded only to ask it for the class id the registry entry must carry.
    // RTLD_NOW resolves every symbol at once, so a library that cannot load fails the suite here.
    void* library = dlopen(SB_SERVICE_LIBRARY, RTLD_NOW);
    ASSERT_NE(library, nullptr);
    auto clsid = reinterpret_cast<const char* (*)()>(dlsym(library, "SignbridgeComponentClsid"));
    ASSERT_NE(clsid, nullptr);
    std::string error;
    // Later code relies on this step to place signer.p12, pw.txt, ca.pem, ca.key, signer.pem,
    // signer.key and other.pem in g_dir. A failing ASSERT returns from SetUpTestSuite at once,
    // leaving g_clsid and g_p12 unset.
    ASSERT_TRUE(sb::test::CopyTestKeys(g_dir, error)) << error;
    g_clsid = clsid();
    // Default settings: the key comes from a PKCS#12 file whose password sits in a file, and
    // chains are validated against ca.pem.
    g_p12["key"]["source"] = "pkcs12";
    g_p12["key"]["file"] = (g_dir / "signer.p12").string();
    g_p12["key"]["passwordFile"] = (g_dir / "pw.txt").string();
    g_p12["trustAnchorsFile"] = (g_dir / "ca.pem").string();
    g_p12["validateChain"] = true;
  }
  void SetUp() override { Register(g_p12); }

  // The service's registry entry with `settings`.
  static void Register(const Json::Value& settings) {
    Json::Value entry;
    entry["progId"] = "TarvServiceLibrary.TarvService";
    entry["clsid"] = g_clsid;
    entry["library"] = SB_SERVICE_LIBRARY;
    entry["settings"] = settings;
    // Signing formats are tested with consent given by the policy; the consent tests set their own.
    if (settings.isObject() && !settings.isMember("consent")) entry["settings"]["consent"] = "allow";
    // The file name is the progId followed by .json, and WriteFile leaves it owner-only.
    WriteFile(g_dir / "config" / "signbridge" / "components" / "TarvServiceLibrary.TarvService.json",
              entry.toStyledString());
  }
  static inline std::string g_clsid;
  static inline Json::Value g_p12;
  static void TearDownTestSuite() {
    // Setting SB_KEEP_TEST_DIR to any value keeps g_dir, log.txt included, for inspection after
    // the run.
    if (getenv("SB_KEEP_TEST_DIR") == nullptr) fs::remove_all(g_dir);
  }

  // Checks a detached CMS signature against the content with openssl cms -verify, trusting ca.pem
  // unless other options are passed; the result is 0 only when openssl accepts it. Every call
  // overwrites sig.b64, content.bin and sig.der, and the timestamp test then reads the sig.der
  // left behind.
  static int OpensslVerify(const std::string& signature_base64, const std::string& content,
                           const std::string& options = "-CAfile ca.pem") {
    WriteFile(g_dir / "sig.b64", signature_base64);
    WriteFile(g_dir / "content.bin", content);
    // -A reads base64 without line breaks. -binary keeps openssl from rewriting line ends in the
    // content, which would change the digest of a text such as "Акт сверки\n".
    return Shell("openssl base64 -d -A -in sig.b64 -out sig.der && openssl cms -verify -binary -inform DER -in sig.der "
                 "-content content.bin -out /dev/null " + options);
  }
  // The PEM text of name.pem, as the certificate option expects.
  static std::string Cert(const char* name) { return ReadFile(g_dir / (std::string(name) + ".pem")); }
};

TEST_F(HostOpenssl, BinarySessionSignsDocumentsAndHashesThatOpensslAccepts) {
  // The text is Cyrillic, so its bytes are multi-byte UTF-8 and travel base64-encoded in "doc".
  const std::string document = "Платёжное поручение №5";
  const std::string hash = Hex(Sha256(document));
  Json::Value sign_doc;
  sign_doc["doc"] = Base64(document);
  sign_doc["options"]["certificate"] = Cert("signer");
  sign_doc["options"]["mimeType"] = "text/plain";
  // signedAttributes is itself a JSON text inside a string, not a nested object.
  sign_doc["options"]["signedAttributes"] = R"({"1.3.6.1.4.1.99999.1": "Тест"})";
  // This copy differs only in the certificate, which belongs to another key. The service's own
  // check of the fresh signature against it fails, giving the "Подпись неверна" failure.
  Json::Value wrong_signer = sign_doc;
  wrong_signer["options"]["certificate"] = Cert("other");
  Json::Value sign_hash;
  sign_hash["hash"] = hash;
  sign_hash["options"]["certificate"] = Cert("signer");
  Json::Value short_hash;
  // Forty hex characters are 20 bytes, a length the service refuses; its error names the 20.
  short_hash["hash"] = hash.substr(0, 40);
  Json::Value bad_base64;
  bad_base64["doc"] = "не base64";

  int exit_code = -1;
  // One session of seven requests. The failures at positions 2, 4 and 5 do not end it, so the
  // close still gets the seventh reply.
  const auto replies = RunHost({Request("CreateBinaryBase64CryptoContext"), Request("SignDocument", sign_doc),
                                Request("SignDocument", wrong_signer), Request("SignHashDocument", sign_hash),
                                Request("SignHashDocument", short_hash), Request("SignDocument", bad_base64),
                                Request("CloseCryptoContext")},
                               &exit_code);
  EXPECT_EQ(exit_code, 0);
  ASSERT_EQ(replies.size(), 7u);
  const Json::Value& signed_doc = replies[1]["data"];
  ASSERT_EQ(signed_doc["result"].asInt(), 0) << Json(signed_doc);
  EXPECT_EQ(OpensslVerify(signed_doc["signature"].asString(), document), 0);
  // The phase times appear only when the service verified its own signature, as it does when a
  // certificate is given.
  EXPECT_TRUE(signed_doc.isMember("tsign") && signed_doc.isMember("tverify"));

  EXPECT_EQ(replies[2]["data"]["result"].asInt(), kFailed);
  EXPECT_EQ(replies[2]["data"]["error"].asString(), "Подпись неверна");

  ASSERT_EQ(replies[3]["data"]["result"].asInt(), 0) << Json(replies[3]);
  // openssl checks the hash signature against the document itself, because it recomputes the same
  // SHA-256 from content.bin.
  EXPECT_EQ(OpensslVerify(replies[3]["data"]["signature"].asString(), document), 0);

  EXPECT_EQ(replies[4]["data"]["result"].asInt(), kFailed);
  // rfind(prefix, 0) == 0 is a starts-with test, so any text after the prefix is allowed.
  EXPECT_EQ(replies[4]["data"]["error"].asString().rfind("COM ERROR: Неподдерживаемая длина хэша: 20 байт", 0), 0u)
      << replies[4]["data"]["error"].asString();
  EXPECT_EQ(replies[5]["data"]["error"].asString(), "COM ERROR: Документ: неверный формат base64");
  EXPECT_EQ(replies[6]["data"]["result"].asInt(), 0);
}

TEST_F(HostOpenssl, XmlSessionSignsWithTheStylesheetAndRefusesHostileOnes) {
  // Only the Shown part is output by the stylesheet below; Hidden is never displayed.
  const std::string document =
      "<Doc><Data Id=\"d1\"><Shown>Сумма 100</Shown><Hidden>счёт 40817</Hidden></Data></Doc>";
  const std::string stylesheet =
      "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\"><xsl:output "
      "method=\"text\"/><xsl:template match=\"/\">К оплате: <xsl:value-of select=\"//Shown\"/></xsl:template>"
      "</xsl:stylesheet>";
  Json::Value sign;
  sign["doc"] = document;
  sign["xslt"] = stylesheet;
  // "#d1" refers to the Data element through its Id attribute.
  sign["options"]["elementUri"] = "#d1";
  sign["options"]["certificate"] = Cert("signer");
  // A copy whose stylesheet reads a local file through document(); the service must reject it
  // before signing.
  Json::Value hostile = sign;
  hostile["xslt"] = "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
                    "<xsl:template match=\"/\"><xsl:value-of select=\"document('/etc/passwd')\"/></xsl:template>"
                    "</xsl:stylesheet>";
  const auto replies = RunHost({Request("CreateXmlCryptoContext"), Request("SignDocumentWithTransform", sign),
                                Request("SignDocumentWithTransform", hostile), Request("CloseCryptoContext")});
  ASSERT_EQ(replies.size(), 4u);
  ASSERT_EQ(replies[1]["data"]["result"].asInt(), 0) << Json(replies[1]);
  const std::string signature = replies[1]["data"]["signature"].asString();
  // The reply is a signature element, placed just before the closing root tag so xmlsec1 can
  // verify it inside the document.
  const auto at = document.rfind("</Doc>");
  WriteFile(g_dir / "signed.xml", document.substr(0, at) + signature + "</Doc>");
  // --id-attr:Id Data marks Id on Data elements as an ID, so the reference "#d1" resolves.
  EXPECT_EQ(Shell("xmlsec1 --verify --trusted-pem ca.pem --id-attr:Id Data signed.xml"), 0);
  std::string tampered = ReadFile(g_dir / "signed.xml");
  // This changes a digit inside Hidden, which the stylesheet does not show. Verification must
  // still fail, so the signed content includes the undisplayed part.
  tampered.replace(tampered.find("40817"), 5, "40818");
  WriteFile(g_dir / "signed.xml", tampered);
  EXPECT_NE(Shell("xmlsec1 --verify --trusted-pem ca.pem --id-attr:Id Data signed.xml"), 0);

  EXPECT_EQ(replies[2]["data"]["result"].asInt(), kFailed);
  const std::string error = replies[2]["data"]["error"].asString();
  EXPECT_EQ(error.rfind("COM ERROR: XSLT-схема отклонена", 0), 0u) << error;
  // Nothing the hostile stylesheet tried to read may appear in the error.
  EXPECT_EQ(error.find("root:"), std::string::npos);
}

TEST_F(HostOpenssl, PageErrorsNameTheSettingAndTheServiceLogHasThePath) {
  std::string key_text = ReadFile(g_dir / "signer.key");
  WriteFile(g_dir / "world.key", key_text);
  // This copy of the unencrypted signer key is made readable by group and others, to trigger the
  // permission refusal.
  fs::permissions(g_dir / "world.key", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                           fs::perms::others_read);
  // Builds a copy of g_p12 with one change applied by the lambda.
  const auto with = [](const std::function<void(Json::Value&)>& change) {
    Json::Value settings = g_p12;
    change(settings);
    return settings;
  };
  Json::Value sign;
  sign["doc"] = Base64("paths");
  sign["options"]["certificate"] = Cert("signer");
  std::string attributes;
  // 300 attributes on one element, past the 256 named in the expected error.
  for (int i = 0; i < 300; ++i) attributes += " a" + std::to_string(i) + "=\"1\"";
  Json::Value xml;
  xml["doc"] = "<Doc" + attributes + "/>";
  xml["xslt"] = "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\"/>";
  struct Case {
    const char* what;
    Json::Value settings;
    const char* context_method;
    const char* method;
    Json::Value data;
    std::string error;
    std::string logged;  // the path in the service's log
  };
  // Each case runs a whole session with its own registered settings. The page's error must start
  // with the text naming the setting, while the path shows up only in the service log.
  const Case cases[] = {
      {"PKCS#12 missing", with([](Json::Value& s) { s["key"]["file"] = (g_dir / "absent.p12").string(); }),
       "CreateBinaryBase64CryptoContext", "SignDocument", sign,
       "COM ERROR: Не удаётся открыть файл PKCS#12 (параметр key.file)", (g_dir / "absent.p12").string()},
      {"unencrypted key readable by others",
       with([](Json::Value& s) {
         // The key object is replaced whole, so no PKCS#12 members stay next to the pem ones.
         s["key"] = Json::Value();
         s["key"]["source"] = "pem";
         s["key"]["keyFile"] = (g_dir / "world.key").string();
         s["key"]["certificateFile"] = (g_dir / "signer.pem").string();
       }),
       "CreateBinaryBase64CryptoContext", "SignDocument", sign,
       "COM ERROR: Файл незашифрованного ключа (параметр key.keyFile) доступен не только владельцу",
       (g_dir / "world.key").string()},
      {"trust anchors missing", with([](Json::Value& s) { s["trustAnchorsFile"] = (g_dir / "absent.pem").string(); }),
       "CreateBinaryBase64CryptoContext", "SignDocument", sign,
       "COM ERROR: Не удаётся открыть файл доверенных корневых сертификатов (параметр trustAnchorsFile)",
       (g_dir / "absent.pem").string()},
      {"XML past a limit", g_p12, "CreateXmlCryptoContext", "SignDocumentWithTransform", xml,
       "COM ERROR: Документ: у элемента больше 256 атрибутов (параметр xmlMaxAttributes)", ""},
  };
  for (const Case& c : cases) {
    Register(c.settings);
    const auto replies = RunHost({Request(c.context_method), Request(c.method, c.data), Request("CloseCryptoContext")});
    ASSERT_EQ(replies.size(), 3u) << c.what;
    const std::string error = replies[1]["data"]["error"].asString();
    EXPECT_EQ(replies[1]["data"]["result"].asInt(), kFailed) << c.what;
    // Only the start of the error is fixed, and the text that follows may vary.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.what << ": " << error;
    // No page error may contain a path inside g_dir.
    EXPECT_EQ(error.find(g_dir.string()), std::string::npos) << c.what << ": " << error;
    // An empty logged skips the log check; the XML limit case has no path to log.
    if (!c.logged.empty()) {
      EXPECT_NE(ReadFile(g_dir / "state" / "signbridge" / "openssl-service.log").find(c.logged), std::string::npos) << c.what;
    }
  }
}

// The largest document a browser passes on is under 48 MiB (its 64 MiB limit holds the base64
// text); the host has no limit of its own, and a 64 MiB document (an 85 MiB frame) signs as well.
TEST_F(HostOpenssl, SignsA64MegabyteDocument) {
  // 64 << 20 is 67108864 bytes, filled with random data below.
  std::string document(64u << 20, '\0');
  ASSERT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(document.data()), static_cast<int>(document.size())), 1);
  Json::Value sign;
  // Base64 grows this by 4/3 to about 85 MiB, the frame size named above.
  sign["doc"] = Base64(document);
  sign["options"]["certificate"] = Cert("signer");
  const auto start = std::chrono::steady_clock::now();
  const auto replies = RunHost({Request("CreateBinaryBase64CryptoContext"), Request("SignDocument", sign),
                                Request("CloseCryptoContext")});
  // The time is printed for information only, never asserted.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("host session with a 64 MiB document: %lld ms\n", static_cast<long long>(ms.count()));
  ASSERT_EQ(replies.size(), 3u);
  ASSERT_EQ(replies[1]["data"]["result"].asInt(), 0) << replies[1]["data"]["error"].asString();
  // A detached signature does not grow with the document, so it stays under 8000 characters.
  EXPECT_LT(replies[1]["data"]["signature"].asString().size(), 8000u);
  EXPECT_EQ(OpensslVerify(replies[1]["data"]["signature"].asString(), document), 0);
}


TEST_F(HostOpenssl, TokenKeySignsAndAWrongPinIsRefused) {
  // Shell returns nonzero if any of the three checks fails, and the test is then skipped.
  if (Shell("command -v softhsm2-util && command -v pkcs11-tool && test -e /usr/lib/softhsm/libsofthsm2.so") != 0) {
    GTEST_SKIP() << "SoftHSM2 or OpenSC tools are not installed";
  }
  fs::create_directories(g_dir / "tokens");
  // The token store sits in a folder inside g_dir. RunHost passes the same SOFTHSM2_CONF, so the
  // host sees this token.
  WriteFile(g_dir / "softhsm2.conf", "directories.tokendir = " + (g_dir / "tokens").string() +
                                         "\nobjectstore.backend = file\nlog.level = ERROR\n");
  // The relative config path works because Shell runs in g_dir.
  const std::string env = "SOFTHSM2_CONF=softhsm2.conf ";
  const std::string tool = env + "pkcs11-tool --module /usr/lib/softhsm/libsofthsm2.so --token-label host --login --pin 1234 ";
  // --free initialises the first free slot, with user PIN 1234.
  ASSERT_EQ(Shell(env + "softhsm2-util --init-token --free --label host --pin 1234 --so-pin 5678"), 0);
  // An RSA key pair stored under id 02 and label k.
  ASSERT_EQ(Shell(tool + "--keypairgen --key-type rsa:2048 --id 02 --label k"), 0);
  // The request is signed through the pkcs11 engine with the private key on the token, then issued
  // by the test CA. The result is kept in DER for the token and in PEM for Cert("token").
  ASSERT_EQ(Shell(env + "openssl req -new -engine pkcs11 -keyform engine -key "
                        "'pkcs11:token=host;object=k;type=private;pin-value=1234' -subj /CN=token -out token.csr && "
                        "openssl x509 -req -in token.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -outform DER "
                        "-out token.der && openssl x509 -inform DER -in token.der -out token.pem"),
            0);
  // The certificate goes onto the token under the same id and label as the key pair.
  ASSERT_EQ(Shell(tool + "--write-object token.der --type cert --id 02 --label k"), 0);
  WriteFile(g_dir / "pin.txt", "1234\n");
  WriteFile(g_dir / "badpin.txt", "4321\n");

  // These are fresh settings not based on g_p12, so no trust anchors file or validateChain is set.
  Json::Value settings;
  settings["key"]["source"] = "pkcs11";
  settings["key"]["token"] = "host";
  settings["key"]["object"] = "k";
  settings["key"]["pinFile"] = (g_dir / "pin.txt").string();
  Json::Value sign;
  sign["doc"] = Base64("token document");
  sign["options"]["certificate"] = Cert("token");

  Register(settings);
  auto replies = RunHost({Request("CreateBinaryBase64CryptoContext"), Request("SignDocument", sign),
                          Request("CloseCryptoContext")});
  ASSERT_EQ(replies.size(), 3u);
  ASSERT_EQ(replies[1]["data"]["result"].asInt(), 0) << Json(replies[1]);
  EXPECT_EQ(OpensslVerify(replies[1]["data"]["signature"].asString(), "token document"), 0);

  // The same session again, but with the PIN file holding the wrong PIN.
  settings["key"]["pinFile"] = (g_dir / "badpin.txt").string();
  Register(settings);
  replies = RunHost({Request("CreateBinaryBase64CryptoContext"), Request("SignDocument", sign),
                     Request("CloseCryptoContext")});
  ASSERT_EQ(replies.size(), 3u);
  const std::string error = replies[1]["data"]["error"].asString();
  EXPECT_EQ(error.rfind("COM ERROR: Неверный PIN-код токена", 0), 0u) << error;
  // The wrong PIN itself is never echoed back in the error.
  EXPECT_EQ(error.find("4321"), std::string::npos);
}

TEST_F(HostOpenssl, GostKeySignsDocumentsAndHashes) {
  // A nonzero status means openssl could not load the engine.
  if (Shell("openssl engine gost") != 0) GTEST_SKIP() << "the gost engine for OpenSSL is not installed";
  // A self-signed GOST certificate that also serves as the trust anchor when verifying.
  ASSERT_EQ(Shell("openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A -out gost.key && "
                  "openssl req -engine gost -x509 -new -key gost.key -md_gost12_256 -subj /CN=gost -days 30 -out gost.pem"),
            0);
  Json::Value settings;
  settings["key"]["source"] = "pem";
  settings["key"]["keyFile"] = (g_dir / "gost.key").string();
  settings["key"]["certificateFile"] = (g_dir / "gost.pem").string();
  Register(settings);
  const std::string document = "ГОСТ через хост";
  WriteFile(g_dir / "content.bin", document);
  // The GOST digest comes from openssl itself. Verifying the hash signature against the document
  // then shows the service treated it as the content's digest.
  ASSERT_EQ(Shell("openssl dgst -engine gost -md_gost12_256 -binary -out hash.bin content.bin"), 0);
  Json::Value sign_doc;
  sign_doc["doc"] = Base64(document);
  sign_doc["options"]["certificate"] = Cert("gost");
  Json::Value sign_hash;
  sign_hash["hash"] = Hex(ReadFile(g_dir / "hash.bin"));
  sign_hash["options"]["certificate"] = Cert("gost");
  const auto replies = RunHost({Request("CreateBinaryBase64CryptoContext"), Request("SignDocument", sign_doc),
                                Request("SignHashDocument", sign_hash), Request("CloseCryptoContext")});
  ASSERT_EQ(replies.size(), 4u);
  // Both signatures, from the document and from the hash, must verify against the same document.
  for (int i : {1, 2}) {
    ASSERT_EQ(replies[i]["data"]["result"].asInt(), 0) << Json(replies[i]);
    EXPECT_EQ(OpensslVerify(replies[i]["data"]["signature"].asString(), document, "-engine gost -CAfile gost.pem"), 0) << i;
  }
}

TEST_F(HostOpenssl, TimestampedSignaturesAndRefusedAuthoritiesThroughTheHost) {
  // Proxy variables are removed so requests to the local authority go straight to it.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) unsetenv(name);
  // The local authority works in g_dir/tsa, where it also writes tsa-ca.pem.
  sb::test::LocalTsa tsa(g_dir / "tsa");
  ASSERT_TRUE(tsa.ok()) << tsa.error();
  // Builds g_p12 plus one authority address under the given path, trusting that authority's CA.
  const auto with_authority = [&](const std::string& path) {
    Json::Value settings = g_p12;
    settings["timestamp"]["urls"].append(tsa.Url(path));
    settings["timestamp"]["trustAnchorsFile"] = (g_dir / "tsa" / "tsa-ca.pem").string();
    return settings;
  };
  const std::string document = "Декларация за 2026 год";
  Json::Value sign_doc;
  sign_doc["doc"] = Base64(document);
  sign_doc["options"]["certificate"] = Cert("signer");
  Json::Value sign_hash;
  sign_hash["hash"] = Hex(Sha256(document));
  sign_hash["options"]["certificate"] = Cert("signer");
  const std::string xml_document = "<Doc><Data Id=\"d1\">Сумма 100</Data></Doc>";
  Json::Value sign_xml;
  sign_xml["doc"] = xml_document;
  sign_xml["xslt"] = "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
                     "<xsl:template match=\"/\"><xsl:copy-of select=\".\"/></xsl:template></xsl:stylesheet>";
  sign_xml["options"]["elementUri"] = "#d1";
  // The prefix is fixed so the check below can search for "<xades:EncapsulatedTimeStamp>"
  // literally.
  sign_xml["options"]["propertiesNamespacePrefix"] = "xades";
  sign_xml["options"]["certificate"] = Cert("signer");

  // CAdES-T for documents and hashes, XAdES-T for XML, each verified by the service (the token
  // included) and independently.
  Register(with_authority("/tsa"));
  auto replies = RunHost({Request("CreateBinaryBase64CryptoContext"), Request("SignDocument", sign_doc),
                          Request("SignHashDocument", sign_hash), Request("CloseCryptoContext")});
  ASSERT_EQ(replies.size(), 4u);
  for (int i : {1, 2}) {
    ASSERT_EQ(replies[i]["data"]["result"].asInt(), 0) << Json(replies[i]);
    const std::string signature = replies[i]["data"]["signature"].asString();
    EXPECT_EQ(OpensslVerify(signature, document), 0);
    // This has to follow OpensslVerify, which left the signature in sig.der. The script pulls out
    // the timestamp token and the value it stamps, and openssl ts -verify checks the token against
    // that value and the authority's CA.
    EXPECT_EQ(Shell(std::string("python3 '") + SB_LOCAL_TSA_SCRIPT +
                    "' extract-cms sig.der token.der value.bin && openssl ts -verify -data value.bin -in token.der "
                    "-token_in -CAfile tsa/tsa-ca.pem"),
              0);
  }
  replies = RunHost({Request("CreateXmlCryptoContext"), Request("SignDocumentWithTransform", sign_xml),
                     Request("CloseCryptoContext")});
  ASSERT_EQ(replies.size(), 3u);
  ASSERT_EQ(replies[1]["data"]["result"].asInt(), 0) << Json(replies[1]);
  const std::string xml_signature = replies[1]["data"]["signature"].asString();
  EXPECT_NE(xml_signature.find("<xades:EncapsulatedTimeStamp>"), std::string::npos);
  // The signature element is appended inside the root, after Data.
  WriteFile(g_dir / "signed.xml", "<Doc><Data Id=\"d1\">Сумма 100</Data>" + xml_signature + "</Doc>");
  // The second --id-attr makes Id on SignedProperties an ID too, so the reference to the signed
  // properties resolves.
  EXPECT_EQ(Shell("xmlsec1 --verify --trusted-pem ca.pem --id-attr:Id Data "
                  "--id-attr:Id http://uri.etsi.org/01903/v1.3.2#:SignedProperties signed.xml"),
            0);

  // An authority outside the trust anchors: no signature; the page learns the setting and the
  // reason, the service's log the address.
  Register(with_authority("/untrusted"));
  // This path is served by the authority, but its certificate does not chain to the trusted root.
  replies = RunHost({Request("CreateBinaryBase64CryptoContext"), Request("SignDocument", sign_doc),
                     Request("CloseCryptoContext")});
  ASSERT_EQ(replies.size(), 3u);
  const Json::Value& refused = replies[1]["data"];
  EXPECT_EQ(refused["result"].asInt(), kFailed);
  // A refused timestamp means no signature at all, not an unstamped one.
  EXPECT_FALSE(refused.isMember("signature"));
  const std::string error = refused["error"].asString();
  EXPECT_EQ(error.rfind("COM ERROR: Метка времени не получена (параметр timestamp.urls): сертификат службы времени не "
                        "ведёт к доверенному корню",
                        0),
            0u)
      << error;
  // The authority's address stays out of the page's error and goes to the service log only.
  EXPECT_EQ(error.find("127.0.0.1"), std::string::npos) << error;
  EXPECT_NE(ReadFile(g_dir / "state" / "signbridge" / "openssl-service.log").find(tsa.Url("/untrusted")),
            std::string::npos);
}

}  // namespace

namespace {

// Consent through the whole host: the page's origin from the options reaches the dialog of the
// scripted pinentry stand-in, a refusal is the page's error reply, and with nowhere to ask nothing
// is signed.
TEST_F(HostOpenssl, ConsentIsAskedWithThePagesOriginAndARefusalIsTheReply) {
  Json::Value settings = g_p12;
  settings["consent"] = "ask";
  // The pinentry program is the scripted one, driven by SB_PINENTRY_SCRIPT and writing each dialog
  // to SB_PINENTRY_RECORD.
  settings["pinentry"] = SB_PINENTRY_STANDIN;
  Register(settings);
  Json::Value sign;
  sign["doc"] = Base64("Акт сверки\n");
  sign["options"]["documentTitle"] = "Акт сверки";
  sign["options"]["origin"] = "https://sign.example.org";
  sign["options"]["showResult"] = false;
  sign["options"]["mimeType"] = "text/plain";
  const fs::path script = g_dir / "pinentry-script";
  const fs::path record = g_dir / "pinentry-record";
  // This environment is built here instead of using RunHost. DISPLAY is set so the host finds a
  // graphical session to ask in.
  const std::map<std::string, std::string> env = {
      {"XDG_CONFIG_HOME", (g_dir / "config").string()}, {"XDG_STATE_HOME", (g_dir / "state").string()},
      {"SB_PINENTRY_SCRIPT", script.string()},         {"SB_PINENTRY_RECORD", record.string()},
      {"DISPLAY", ":99"}};
  // Each run sends the same four requests, so two signing requests mean two dialogs.
  const auto run = [&](const std::vector<std::string>& argv, const std::map<std::string, std::string>& vars) {
    std::string input;
    for (const auto& r : {Request("CreateBinaryBase64CryptoContext"), Request("SignDocument", sign),
                          Request("SignDocument", sign), Request("CloseCryptoContext")}) {
      input += sb::test::Frame(Json(r));
    }
    return sb::test::ParseFrames(sb::test::RunProcess(argv, input, vars).out);
  };

  // The scripted answers: approve the first dialog, cancel the second.
  WriteFile(script, "ok\ncancel\n");
  auto replies = run({SB_HOST_PATH}, env);
  ASSERT_EQ(replies.size(), 4u);
  ASSERT_EQ(replies[1]["data"]["result"].asInt(), 0) << Json(replies[1]);
  EXPECT_EQ(OpensslVerify(replies[1]["data"]["signature"].asString(), "Акт сверки\n"), 0);
  // The refused request is the page's failure reply, with no signature member.
  EXPECT_EQ(replies[2]["data"]["result"].asInt(), kFailed);
  EXPECT_EQ(replies[2]["data"]["error"].asString(), "COM ERROR: Пользователь отказался от подписи");
  EXPECT_FALSE(replies[2]["data"].isMember("signature"));
  EXPECT_EQ(replies[3]["data"]["result"].asInt(), 0) << "the session goes on after a refusal";
  const std::string dialogs = ReadFile(record);
  // The record keeps the dialog's line breaks as the two characters backslash and n.
  EXPECT_NE(dialogs.find("Сайт: https://sign.example.org\\nПодписант: CN=signer"), std::string::npos) << dialogs;
  EXPECT_NE(dialogs.find("Документ: «Акт сверки»"), std::string::npos) << dialogs;

  // No graphical session and no terminal (a session of its own has none): refused, never signed
  // silently.
  auto headless = env;
  // Empty values remove every place to ask: no display, no Wayland, no terminal hint.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "GPG_TTY"}) headless[name] = "";
  // setsid -w starts the host in a new session without a controlling terminal, waits for it and
  // passes on its exit status.
  replies = run({"/usr/bin/setsid", "-w", SB_HOST_PATH}, headless);
  ASSERT_EQ(replies.size(), 4u);
  // Both signing requests get the same refusal, and neither is signed.
  for (int i : {1, 2}) {
    EXPECT_EQ(replies[i]["data"]["error"].asString(),
              "COM ERROR: Подпись требует согласия пользователя, но спросить его негде: нет ни графического сеанса "
              "(DISPLAY, WAYLAND_DISPLAY), ни терминала (параметр consent = ask); документ не подписан")
        << Json(replies[i]);
  }
}

}  // namespace
