// The signing service through COM: loaded by CoCreateInstance from a private component registry,
// its methods driven directly, results checked with the openssl and xmlsec1 command-line tools.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "com/bstr_util.h"
#include "com/com.h"
#include "service_api/sign_service.h"
#include "platform/text_conversion.h"
#include "testing/openssl_fixture.h"

namespace fs = std::filesystem;

namespace {

using sb::test::Base64;
using sb::test::FailureOf;
using sb::test::Hex;
using sb::test::ReadFile;
using sb::test::Replace;
using sb::test::Sha256;
using sb::test::U;
using sb::test::Unbase64;
using sb::test::Utf8;
using sb::test::WriteFile;

// Shared by every test. It is set up in SetUpTestSuite, and g_dir is its folder: the tests read
// signer.p12, pw.txt, ca.pem, other.pem and similar files there by name, and write their scratch
// files there.
sb::test::ServiceWorkspace g_workspace;
fs::path g_dir;

// Commands name files relative to g_dir (dump.der, ca.pem, signed.xml), the same folder the
// helpers write into through absolute g_dir paths. A zero result means the command succeeded.
int Shell(const std::string& command) { return sb::test::Shell(g_dir, command); }

// The COM error description as UTF-8, so tests can search it for Russian fragments with
// std::string::find.
std::string ErrorText(const _com_error& e) { return Utf8(e.Description()); }

// Bytes from hex digits ("3080" -> "\x30\x80").
std::string HexBytes(const std::string& hex) {
  std::string out;
  // Takes two digits per step, because the loop needs i + 1 < size. An odd trailing digit is
  // ignored, and a pair that is not hex makes std::stoi throw.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Copies the whole input document, so its output shows all of the data. Tests use it where the
// stylesheet must hide nothing, or where it does not matter.
const char kPlainStylesheet[] =
    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
    "<xsl:template match=\"/\"><xsl:copy-of select=\".\"/></xsl:template></xsl:stylesheet>";

// The component registry entry with `settings` (JSON text), then a new service object.
ISignServicePtr CreateService(std::string settings) {
  // Signing formats are tested with consent given by the policy; the consent tests set their own.
  if (settings.find("\"consent\"") == std::string::npos && settings.size() > 2 && settings.front() == '{') {
    // For "{"key": ...}" this gives "{"consent": "allow", "key": ...}". The size check leaves "{}"
    // alone, since inserting into it would leave a trailing comma before the brace. Settings that
    // name their own consent are passed through unchanged.
    settings.insert(1, "\"consent\": \"allow\", ");
  }
  return g_workspace.CreateService(settings);
}

// Absolute paths under g_dir, so these settings do not depend on how relative paths are resolved.
// The defaults name the suite's PKCS#12 file and its password file.
std::string P12Settings(const std::string& p12 = "signer.p12", const std::string& password = "pw.txt") {
  return "{\"key\": {\"source\": \"pkcs12\", \"file\": \"" + (g_dir / p12).string() + "\", \"passwordFile\": \"" +
         (g_dir / password).string() + "\"}}";
}

class ServiceTest : public ::testing::Test {
 protected:
  // gtest calls this before the first test of each suite that uses this fixture or one derived
  // from it (XmlServiceTest, ConsentTest, TokenConsentTest), so g_dir is read from the workspace
  // again each time.
  static void SetUpTestSuite() {
    g_workspace.SetUp("sb-openssl", SB_SERVICE_LIBRARY);
    g_dir = g_workspace.dir();
  }
  static void TearDownTestSuite() { g_workspace.TearDown(); }

  static std::string Cert(const char* name) { return ReadFile(g_dir / (std::string(name) + ".pem")); }

  // "openssl asn1parse" of a base64 DER signature.
  static std::string Asn1Dump(const std::string& signature) {
    // Overwrites dump.der and dump.txt on each call. A failed asn1parse is recorded as a test
    // failure, but whatever text the run left behind is still returned.
    WriteFile(g_dir / "dump.der", Unbase64(signature));
    EXPECT_EQ(Shell("openssl asn1parse -inform DER -in dump.der > dump.txt"), 0);
    return ReadFile(g_dir / "dump.txt");
  }
  // The `count` lines of a dump that follow the line naming `oid` (an attribute's SET and value).
  static std::string LinesAfter(const std::string& dump, const std::string& oid, int count = 4) {
    // Searches for ":<oid>\n", the way asn1parse ends an OBJECT line. The newline keeps
    // "1.3.6.1.4.1.99999.1" from matching "1.3.6.1.4.1.99999.10". The result is the OID's own line
    // plus `count` more lines.
    const auto at = dump.find(":" + oid + "\n");
    if (at == std::string::npos) return {};
    std::size_t end = dump.find('\n', at) + 1;
    for (int i = 0; i < count && end < dump.size(); ++i) end = dump.find('\n', end) + 1;
    return dump.substr(at, end - at);
  }
  static std::size_t Occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // Restarts one character past each hit, so overlapping occurrences are counted too.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // "openssl cms -verify" of a base64 signature over `content`.
  static int OpensslVerify(const std::string& signature, const std::string& content, const std::string& extra = "") {
    // The content is given as detached data and compared byte for byte (-binary), and the signer's
    // chain is checked against ca.pem. `extra` appends options such as an engine or another CA
    // file. Returns the exit status, 0 when openssl accepts.
    WriteFile(g_dir / "sig.der", Unbase64(signature));
    WriteFile(g_dir / "content.bin", content);
    return Shell("openssl cms -verify -binary -inform DER -in sig.der -content content.bin -CAfile ca.pem "
                 "-out /dev/null" + extra);
  }
};

TEST_F(ServiceTest, SignDataMakesDetachedCadesThatOpensslAndVerifyDataAccept) {
  ISignServicePtr service = CreateService(P12Settings());
  ASSERT_TRUE(service);
  // The second argument false makes the smart pointer take over the reference CreateBinaryContext
  // returned instead of adding one, so the context is released once, when the pointer goes.
  IBinaryCryptoContextPtr context(service->CreateBinaryContext(), false);
  ASSERT_TRUE(context);
  // Cyrillic text plus 1000 'x's. The search for the Cyrillic word in the DER below shows that the
  // content is not embedded in the signature.
  const std::string document = "Документ для подписи\n" + std::string(1000, 'x');
  const _bstr_t doc(Base64(document).c_str());
  // A string and an {"integer"} value as signed attributes and an {"octets"} value as an unsigned
  // one. The final 1 chooses, as ConsentTest shows, whether a consent dialog would show the
  // document's text. With consent set to "allow" here, no dialog is shown.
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
  // asn1parse prints known OIDs by name (signingTime, signing certificate v2) and others in dotted
  // form. 0.4.0.1733.2.1 is the attribute TextModeDecidesHowTextsBecomeBytes reads the MIME type
  // from, hence "text/plain" in the list.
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
  // Drops the PEM armour lines (those starting with "-----") and joins the base64 body, then
  // decodes and re-encodes it. The result is the certificate as one base64 DER string with no line
  // breaks, the second certificate form VerifyData must accept.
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
  // Each case changes one thing from the signed state. A certificate of another key, or a document
  // with one extra trailing space, must give VARIANT_FALSE rather than an error.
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
  // The same SHA-256 digest in hex and in base64. Both signatures must verify with openssl over
  // the document itself and through VerifyData, so a signed hash yields the same kind of detached
  // CMS as signing the data.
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
  // Fragments rather than whole messages, so the wording around them may change. Each fragment
  // names the particular fault; for example, the 20-byte hash case expects that byte count in the
  // text.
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
  // A call that returns at all is a failure. Only _com_error is caught, and FAILED accepts any
  // failing HRESULT, E_INVALIDARG or E_FAIL alike.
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

// While it lives, opens the writing end of a FIFO whenever a reader waits on it: a reader blocked
// in open() is released and reads an empty file, so a fault shows as a wrong answer instead of a
// test that never ends.
class FifoReleaser {
 public:
  // Polls every 20 ms. A non-blocking open for writing succeeds only while some reader has the
  // FIFO open, and closing it at once gives that reader end-of-file. With no reader the open fails
  // and the loop just sleeps.
  explicit FifoReleaser(const fs::path& fifo)
      : thread_([this, fifo] {
          while (!stop_.load()) {
            const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  // stop_ is set before the join, so the loop ends within one 20 ms sleep. The thread captures
  // this, so the object must stay where it was built.
  ~FifoReleaser() {
    stop_.store(true);
    thread_.join();
  }

 private:
  // Declared before thread_, so it is initialised before the thread that reads it starts.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(ServiceTest, KeySourcesAndTheirFailures) {
  const fs::perms owner = fs::perms::owner_read | fs::perms::owner_write;
  // A correct password in a file its group can read. The service must refuse it, and no error text
  // or log line may contain the password itself.
  WriteFile(g_dir / "loose.txt", "Zx9-pass-Q\n", owner | fs::perms::group_read);
  WriteFile(g_dir / "wrong.txt", "nope\n");
  // A few fixed bytes followed by 300 'x's, for the damaged-file case. The truncated copy keeps
  // only the first 900 bytes of the real PKCS#12 file.
  WriteFile(g_dir / "corrupt.p12", HexBytes("3082010a02010330") + std::string(300, 'x'));
  WriteFile(g_dir / "truncated.p12", ReadFile(g_dir / "signer.p12").substr(0, 900));
  const std::string key_text = ReadFile(g_dir / "signer.key");
  // Copies of the unencrypted key with looser modes. By the cases below, an encrypted key that
  // others can read is accepted, while unencrypted key material must be readable by its owner
  // only.
  WriteFile(g_dir / "signer-group.key", key_text, owner | fs::perms::group_read);
  WriteFile(g_dir / "signer-world.key", key_text, owner | fs::perms::group_read | fs::perms::others_read);
  WriteFile(g_dir / "signer-enc-world.key", ReadFile(g_dir / "signer-enc.key"),
            owner | fs::perms::group_read | fs::perms::others_read);
  // An unencrypted PKCS#12 exported with an empty password, one copy 0600 and one 0644, so the
  // owner-only rule is exercised for PKCS#12 files without a password too.
  ASSERT_EQ(Shell("openssl pkcs12 -export -inkey signer.key -in signer.pem -out nopass.p12 -passout pass: && "
                  "cp nopass.p12 nopass-world.p12 && chmod 600 nopass.p12 && chmod 644 nopass-world.p12"),
            0);
  // Removed first so the test can run again in the same workspace; create_symlink and mkfifo both
  // fail on an existing name.
  for (const char* name : {"pw-link.txt", "signer-link.key", "key.fifo", "pw.fifo", "cert.fifo"}) fs::remove(g_dir / name);
  fs::create_symlink(g_dir / "pw.txt", g_dir / "pw-link.txt");
  fs::create_symlink(g_dir / "signer.key", g_dir / "signer-link.key");
  for (const char* name : {"key.fifo", "pw.fifo", "cert.fifo"}) ASSERT_EQ(mkfifo((g_dir / name).c_str(), 0600), 0);
  // Alive until the test ends. A service that opens one of these FIFOs for reading gets
  // end-of-file instead of hanging, while the cases expect it to refuse the FIFO as not a regular
  // file.
  const FifoReleaser releasers[] = {FifoReleaser(g_dir / "key.fifo"), FifoReleaser(g_dir / "pw.fifo"),
                                    FifoReleaser(g_dir / "cert.fifo")};
  // PEM settings with keyFile, certificateFile and a chainFile of ca.pem. passwordFile is added
  // only when a name is given, so an empty `password` means no password setting at all.
  const auto pem = [](const std::string& key, const std::string& password = "", const std::string& cert = "signer.pem") {
    return "{\"key\": {\"source\": \"pem\", \"keyFile\": \"" + (g_dir / key).string() + "\", \"certificateFile\": \"" +
           (g_dir / cert).string() + "\", \"chainFile\": \"" + (g_dir / "ca.pem").string() + "\"" +
           (password.empty() ? "" : ", \"passwordFile\": \"" + (g_dir / password).string() + "\"") + "}}";
  };
  const auto p12 = [](const std::string& file) {
    return "{\"key\": {\"source\": \"pkcs12\", \"file\": \"" + (g_dir / file).string() + "\"}}";
  };
  struct Case {
    const char* what;
    std::string settings;
    std::string error;   // empty: signing works
    std::string logged;  // the file the service's log names
  };
  // The shared fragment of every refusal of a file that others than its owner can read.
  const std::string loose = "доступен не только владельцу";
  const Case cases[] = {
      {"PKCS#12", P12Settings(), "", ""},
      {"PEM with password and chain", pem("signer-enc.key", "pw.txt"), "", ""},
      {"PEM without password, owner only", pem("signer.key"), "", ""},
      {"PKCS#12 without password, owner only", p12("nopass.p12"), "", ""},
      {"encrypted PEM key readable by others", pem("signer-enc-world.key", "pw.txt"), "", ""},
      {"PKCS#12 wrong password", P12Settings("signer.p12", "wrong.txt"), "Неверный пароль файла PKCS#12", "signer.p12"},
      {"PKCS#12 needs a password", p12("signer.p12"), "key.passwordFile не задан", "signer.p12"},
      {"PKCS#12 corrupt", P12Settings("corrupt.p12"), "повреждён или имеет неверный формат", "corrupt.p12"},
      {"PKCS#12 truncated", P12Settings("truncated.p12"), "(параметр key.file)", "truncated.p12"},
      {"PKCS#12 missing", P12Settings("absent.p12"), "Не удаётся открыть файл PKCS#12 (параметр key.file)", "absent.p12"},
      {"PEM wrong password", pem("signer-enc.key", "wrong.txt"), "Неверный пароль ключа", "signer-enc.key"},
      {"PEM encrypted, no password", pem("signer-enc.key"), "Неверный пароль ключа или пароль не задан", "signer-enc.key"},
      {"password file readable by group", P12Settings("signer.p12", "loose.txt"), loose, "loose.txt"},
      {"password file missing", P12Settings("signer.p12", "absent.txt"),
       "Не удаётся открыть файл секрета «пароль PKCS#12» (параметр key.passwordFile)", "absent.txt"},
      {"password file a symbolic link", P12Settings("signer.p12", "pw-link.txt"), "символической ссылкой", "pw-link.txt"},
      {"password file a FIFO", P12Settings("signer.p12", "pw.fifo"), "не является обычным файлом", "pw.fifo"},
      {"unencrypted key readable by group", pem("signer-group.key"), loose, "signer-group.key"},
      {"unencrypted key readable by others", pem("signer-world.key"), loose, "signer-world.key"},
      {"unencrypted key through a symbolic link", pem("signer-link.key"), "символической ссылкой", "signer-link.key"},
      {"unencrypted PKCS#12 readable by others", p12("nopass-world.p12"), loose, "nopass-world.p12"},
      {"key file a FIFO", pem("key.fifo"), "Файл ключа (параметр key.keyFile) не является обычным файлом", "key.fifo"},
      {"certificate file a FIFO", pem("signer.key", "", "cert.fifo"), "(параметр key.certificateFile) не является обычным файлом",
       "cert.fifo"},
      {"key of another certificate", pem("signer.key", "", "other.pem"), "не соответствует сертификату", ""},
      {"no key configured", "{}", "Ключ подписи не настроен", ""},
      {"unknown key source", "{\"key\": {\"source\": \"cloud\"}}", "key.source", ""},
  };
  // A new service per case, so each one reads its own settings. ASSERT_TRUE(service) must hold
  // even for broken settings such as "{}", so configuration errors surface from SignData, not from
  // creation.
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
      // Every error text is searched for the password file's content, so no case may echo the
      // secret.
      EXPECT_EQ(text.find("Zx9-pass"), std::string::npos) << c.what << ": the secret leaked";
      // The page learns which setting is wrong; the path stays in the service's own log.
      EXPECT_EQ(text.find(g_dir.string()), std::string::npos) << c.what << ": " << text;
      // A log line reads "<stamp> [<pid>] <description> | <detail>" (see LogFailure). Finding the
      // caller's exact text followed by " | " shows that the same description was logged together
      // with a detail, and the next check requires the detail to hold the file's full path.
      if (!c.logged.empty()) {
        // g_dir/state is the service's state folder in this workspace, so the log lies where
        // ServiceLogPath puts it, under signbridge/openssl-service.log.
        const std::string log = ReadFile(g_dir / "state" / "signbridge" / "openssl-service.log");
        EXPECT_NE(log.find(text + " | "), std::string::npos) << c.what;
        EXPECT_NE(log.find((g_dir / c.logged).string()), std::string::npos) << c.what;
        EXPECT_EQ(log.find("Zx9-pass"), std::string::npos) << c.what << ": the secret leaked";
      }
    }
  }
}

// The signature is made once, and three services with different settings verify it. With
// validateChain unset, the trust anchors are not consulted, so even other.pem as the anchor gives
// true. With it on, only an anchor that issued the signer passes.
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

// Relative paths in the settings count from the folder of the registry entry that holds them
// (here <workspace>/config/signbridge/components), whatever folder the host was started in.
TEST_F(ServiceTest, RelativePathsCountFromTheEntrysFolderWhereverTheHostRuns) {
  // "../../../" from <workspace>/config/signbridge/components climbs to signbridge, config, then
  // the workspace, where signer.p12 lies. Only resolving against the entry's folder finds the file
  // from all three working folders.
  const fs::path started_in = fs::current_path();
  for (const fs::path& folder : {fs::path("/"), g_dir, g_dir / "config"}) {
    SCOPED_TRACE(folder.string());
    fs::current_path(folder);
    std::string error;
    try {
      ISignServicePtr service = CreateService(
          R"({"key": {"source": "pkcs12", "file": "../../../signer.p12", "passwordFile": "../../../pw.txt"}})");
      IBinaryCryptoContextPtr context(service->CreateBinaryContext(), false);
      const _bstr_t sig = context->SignData(_bstr_t(Base64("relative").c_str()), U("text"), U(""), U(""), 0);
      fs::current_path(started_in);
      EXPECT_EQ(OpensslVerify(Utf8(sig), "relative"), 0);
    } catch (const _com_error& e) {
      error = ErrorText(e);
    }
    // Restored whether or not the call threw, so the next folder and the later tests do not start
    // in "/" or in g_dir/config.
    fs::current_path(started_in);
    // The error is kept and checked only after the folder is restored, so a failing case cannot
    // leave the process in another folder.
    EXPECT_EQ(error, "");
  }
}

TEST_F(ServiceTest, ContextRemembersParametersAndRefusesWorkWhenClosed) {
  ISignServicePtr service = CreateService(P12Settings());
  IBinaryCryptoContextPtr context(service->CreateBinaryContext(), false);
  // A parameter reads back as the same UTF-8 text, "№" and Cyrillic included.
  context->SetParameter(U("TarvTitleDocument"), U("Договор №1"));
  EXPECT_EQ(Utf8(context->GetParameter(U("TarvTitleDocument"))), "Договор №1");
  EXPECT_FALSE(context->IsClosed());
  // After CloseContext every signing call must fail with the closed-context description. IsClosed
  // is the only state check the test makes.
  context->CloseContext();
  EXPECT_TRUE(context->IsClosed());
  try {
    context->SignData(_bstr_t(Base64("doc").c_str()), U("text"), U(""), U(""), 0);
    ADD_FAILURE() << "signed in a closed context";
  } catch (const _com_error& e) {
    EXPECT_NE(ErrorText(e).find("Криптоконтекст закрыт"), std::string::npos);
  }
}

TEST_F(ServiceTest, ReservedAttributesAreKnownHoweverTheirOidIsSpelled) {
  ISignServicePtr service = CreateService(P12Settings());
  IBinaryCryptoContextPtr context(service->CreateBinaryContext(), false);
  const _bstr_t doc(Base64("data").c_str());
  // A well-formed DER UTCTime value, so the signingTime cases fail on the OID alone and not on the
  // value.
  const std::string time_1999 = Base64(HexBytes("170d") + "990101000000Z");
  const auto attribute = [](const std::string& oid, const std::string& value) { return "{\"" + oid + "\": " + value + "}"; };
  struct Case {
    const char* what;
    std::string signed_attributes;
    std::string unsigned_attributes;
    std::string error;
  };
  const std::string non_canonical = "не в канонической форме";
  // Each padded spelling names an OID the service builds itself. Every non-canonical spelling must
  // be refused as non-canonical, only the canonical spellings give the "the service makes it
  // itself" message, and OIDs inside values are held to the same rule.
  const Case cases[] = {
      {"signingTime with a leading zero", attribute("1.2.840.113549.1.9.05", "{\"der\": \"" + time_1999 + "\"}"), "",
       non_canonical},
      {"signingTime with two leading zeros", attribute("1.2.840.113549.1.9.005", "{\"der\": \"" + time_1999 + "\"}"), "",
       non_canonical},
      {"contentType, first arc padded", attribute("01.2.840.113549.1.9.3", "{\"oid\": \"1.2.840.113549.1.7.1\"}"), "",
       non_canonical},
      {"contentType, zero arc padded", attribute("1.2.840.113549.1.9.3.00", "\"x\""), "", non_canonical},
      {"signingCertificateV2 spelled 047", attribute("1.2.840.113549.1.9.16.2.047", "{\"octets\": \"AAEC\"}"), "",
       non_canonical},
      {"CMSAlgorithmProtection spelled 052", attribute("1.2.840.113549.1.9.052", "{\"octets\": \"AAEC\"}"), "",
       non_canonical},
      {"messageDigest, unsigned, padded", "", attribute("1.2.840.113549.1.9.0004", "{\"octets\": \"AAEC\"}"),
       non_canonical},
      {"empty arc", attribute("1.2.840..113549.1.9.5", "\"x\""), "", "не является OID"},
      {"signingTime", attribute("1.2.840.113549.1.9.5", "{\"der\": \"" + time_1999 + "\"}"), "", "формирует сама служба"},
      {"signingCertificate", attribute("1.2.840.113549.1.9.16.2.12", "\"x\""), "", "формирует сама служба"},
      {"CMSAlgorithmProtection", "", attribute("1.2.840.113549.1.9.52", "\"x\""), "формирует сама служба"},
      {"a value OID not canonical", attribute("1.3.6.1.4.1.99999.1", "{\"oid\": \"1.2.03\"}"), "", non_canonical},
  };
  // FailureOf runs the call and returns the text it failed with. c.what labels the case when the
  // call does not fail.
  for (const Case& c : cases) {
    const std::string text =
        FailureOf([&] { context->SignData(doc, U("text"), U(c.signed_attributes), U(c.unsigned_attributes), 0); }, c.what);
    EXPECT_NE(text.find(c.error), std::string::npos) << c.what << ": " << text;
  }
  // The attributes the service makes appear once each, next to the caller's.
  const std::string dump = Asn1Dump(Utf8(context->SignData(doc, U("text"), U(attribute("1.3.6.1.4.1.99999.9", "\"x\"")), U(""), 0)));
  for (const char* own : {":contentType", ":signingTime", ":messageDigest", ":id-smime-aa-signingCertificateV2"}) {
    EXPECT_EQ(Occurrences(dump, std::string(own) + "\n"), 1u) << own;
  }
}

TEST_F(ServiceTest, AttributeKindsAreEncodedAsTheirAsn1Types) {
  ISignServicePtr service = CreateService(P12Settings());
  IBinaryCryptoContextPtr context(service->CreateBinaryContext(), false);
  struct Case {
    const char* oid;
    std::string value;
    std::vector<std::string> dump;  // what asn1parse shows after the OID
  };
  // Each kind in the JSON maps to one ASN.1 type. 42 prints as INTEGER 2A, and base64 "AAEC" as
  // the octets 000102. A der value is inserted as given, so its dump shows the nested SEQUENCE,
  // INTEGER, BOOLEAN and SET.
  const Case cases[] = {
      {"1.3.6.1.4.1.99999.1", "\"Иванов\"", {"UTF8STRING        :Иванов"}},
      {"1.3.6.1.4.1.99999.2", "{\"utf8\": \"Ω 𝄞\"}", {"UTF8STRING        :Ω 𝄞"}},
      {"1.3.6.1.4.1.99999.3", "{\"printable\": \"Ivanov I.I. (+7) 1=1?\"}", {"PRINTABLESTRING   :Ivanov I.I. (+7) 1=1?"}},
      {"1.3.6.1.4.1.99999.4", "{\"ia5\": \"user@example.ru\"}", {"IA5STRING         :user@example.ru"}},
      {"1.3.6.1.4.1.99999.5", "{\"oid\": \"1.3.6.1.4.1.99999.77\"}", {"OBJECT            :1.3.6.1.4.1.99999.77"}},
      {"1.3.6.1.4.1.99999.6", "{\"integer\": 42}", {"INTEGER           :2A"}},
      {"1.3.6.1.4.1.99999.7", "{\"octets\": \"AAEC\"}", {"OCTET STRING      [HEX DUMP]:000102"}},
      // SEQUENCE { INTEGER 1, BOOLEAN TRUE, SET OF { INTEGER 1, INTEGER 2 } }
      {"1.3.6.1.4.1.99999.8", "{\"der\": \"" + Base64(HexBytes("300e020101""0101ff""3106020101020102")) + "\"}",
       {"SEQUENCE", "INTEGER           :01", "BOOLEAN           :255", "SET"}},
  };
  std::string signed_attributes = "{";
  // Builds one JSON object from all the cases. The ", " separator is added once the text is longer
  // than "{", that is, from the second member on.
  for (const Case& c : cases) signed_attributes += std::string(signed_attributes.size() > 1 ? ", " : "") + "\"" + c.oid + "\": " + c.value;
  signed_attributes += "}";
  const std::string document = "kinds";
  const std::string signature = Utf8(context->SignData(_bstr_t(Base64(document).c_str()), U("text/plain"), U(signed_attributes),
                                                       U("{\"1.3.6.1.4.1.99999.20\": {\"printable\": \"UNSIGNED\"}}"), 0));
  EXPECT_EQ(OpensslVerify(signature, document), 0);
  const std::string dump = Asn1Dump(signature);
  for (const Case& c : cases) {
    // Six lines instead of the default four, so the der case's nested values fall inside the
    // slice.
    const std::string lines = LinesAfter(dump, c.oid, 6);
    for (const std::string& expected : c.dump) EXPECT_NE(lines.find(expected), std::string::npos) << c.oid << ":\n" << lines;
  }
  EXPECT_NE(LinesAfter(dump, "1.3.6.1.4.1.99999.20").find("PRINTABLESTRING   :UNSIGNED"), std::string::npos);
}

TEST_F(ServiceTest, AttributeValuesOutsideTheirTypeAreRefused) {
  ISignServicePtr service = CreateService(P12Settings());
  IBinaryCryptoContextPtr context(service->CreateBinaryContext(), false);
  const _bstr_t doc(Base64("data").c_str());
  // Base64 of the given hex bytes wrapped as a {"der": ...} value, which the service must take as
  // exactly one DER-encoded value.
  const auto der = [](const std::string& hex) { return "{\"der\": \"" + Base64(HexBytes(hex)) + "\"}"; };
  struct Case {
    const char* what;
    std::string value;
    std::string error;  // empty: accepted
  };
  // Each der case breaks one DER rule named in its description, while the last two are valid DER
  // and must be accepted. Every refused value is tried both as a signed and as an unsigned
  // attribute, so both paths run the same check.
  const std::string not_der = "не является одним значением в кодировке DER";
  const Case cases[] = {
      {"printable with '@'", "{\"printable\": \"a@b\"}", "вне PrintableString"},
      {"printable with NUL", "{\"printable\": \"a\\u0000b\"}", "вне PrintableString"},
      {"ia5 with Cyrillic", "{\"ia5\": \"Иванов\"}", "вне IA5String"},
      {"BER indefinite length", der("3080020101" "0000"), not_der},
      {"long form of a short length", der("048101" "41"), not_der},
      {"constructed OCTET STRING", der("2403" "040141"), not_der},
      {"BOOLEAN other than 00 or FF", der("010101"), not_der},
      {"INTEGER with a padding zero", der("02020001"), not_der},
      {"SET OF out of order", der("3106" "020102" "020101"), not_der},
      {"PrintableString with '@' inside DER", der("130140"), not_der},
      {"two values", der("020101" "020101"), not_der},
      {"BIT STRING with set unused bits", der("03020701"), not_der},
      {"a SET OF in order", der("3106" "020101" "020102"), ""},
      {"UTCTime", der("170d" "3939303130313030303030305a"), ""},
  };
  for (const Case& c : cases) {
    const std::string attributes = "{\"1.3.6.1.4.1.99999.1\": " + c.value + "}";
    if (c.error.empty()) {
      EXPECT_NO_THROW(context->SignData(doc, U("text"), U(attributes), U(""), 0)) << c.what;
      continue;
    }
    const std::string text = FailureOf([&] { context->SignData(doc, U("text"), U(attributes), U(""), 0); }, c.what);
    EXPECT_NE(text.find(c.error), std::string::npos) << c.what << ": " << text;
    const std::string unsigned_text = FailureOf([&] { context->SignData(doc, U("text"), U(""), U(attributes), 0); }, c.what);
    EXPECT_NE(unsigned_text.find(c.error), std::string::npos) << c.what << " (unsigned): " << unsigned_text;
  }
}

TEST_F(ServiceTest, DigestSettingChoosesShaTwoOfEachSize) {
  const std::string document = "digest";
  const std::string key = "\"key\": {\"source\": \"pkcs12\", \"file\": \"" + (g_dir / "signer.p12").string() +
                          "\", \"passwordFile\": \"" + (g_dir / "pw.txt").string() + "\"}";
  struct Case {
    const char* digest;  // the setting; empty: not set
    const char* dump;    // the digest algorithm as asn1parse names it
  };
  // Digest of `data` with the given algorithm through OpenSSL's one-shot EVP_Digest; `n` receives
  // the length, 32, 48 or 64 bytes.
  const auto sha = [](const EVP_MD* md, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
    return std::string(reinterpret_cast<char*>(out), n);
  };
  const Case cases[] = {
      {"", "sha256"},
      {"sha384", "sha384"},
      {"sha512", "sha512"},
  };
  for (const Case& c : cases) {
    // An empty setting leaves the "digest" key out of the JSON, so the service's default applies,
    // which must be SHA-256.
    const std::string setting = *c.digest != '\0' ? ", \"digest\": \"" + std::string(c.digest) + "\"" : "";
    ISignServicePtr service = CreateService("{" + key + setting + "}");
    IBinaryCryptoContextPtr context(service->CreateBinaryContext(), false);
    const std::string signature = Utf8(context->SignData(_bstr_t(Base64(document).c_str()), U("text"), U(""), U(""), 0));
    EXPECT_EQ(OpensslVerify(signature, document), 0) << c.dump;
    // ":sha384\n" matches only the algorithm name as asn1parse ends its OBJECT line.
    EXPECT_NE(Asn1Dump(signature).find(std::string(":") + c.dump + "\n"), std::string::npos) << c.dump;
    // A hash of each size signs with the matching algorithm whatever the setting.
    const std::pair<const EVP_MD*, const char*> sizes[] = {{EVP_sha256(), "sha256"}, {EVP_sha384(), "sha384"},
                                                           {EVP_sha512(), "sha512"}};
    // Whatever the setting, SignHash picks the algorithm from the hash length: 32 bytes SHA-256,
    // 48 SHA-384, 64 SHA-512. Each signature must still verify with openssl over the document
    // itself.
    for (const auto& [md, name] : sizes) {
      const std::string hash = Hex(sha(md, document));
      const _bstr_t hash_signature = context->SignHash(_bstr_t(hash.c_str()), U("text"), U(""), U(""));
      EXPECT_EQ(OpensslVerify(Utf8(hash_signature), document), 0) << name;
      EXPECT_NE(Asn1Dump(Utf8(hash_signature)).find(std::string(":") + name + "\n"), std::string::npos) << name;
      EXPECT_EQ(context->VerifyHash(_bstr_t(hash.c_str()), hash_signature, _bstr_t(Cert("signer").c_str())), VARIANT_TRUE);
    }
    // XML signatures follow the setting in both the signature and the digest methods.
    IXmlCryptoContextPtr xml(service->CreateXmlContext(), false);
    // The XML signature must name the set digest in its signature method ("rsa-sha384") and in its
    // digest method (a URI ending "#sha384" followed by the closing quote).
    const std::string xml_signature =
        Utf8(xml->SignXml(_bstr_t("<d><v>1</v></d>"), U(""), _bstr_t(kPlainStylesheet), U(""), U(""), U(""), U(""), U(""), 0));
    EXPECT_NE(xml_signature.find(std::string("rsa-") + c.dump), std::string::npos) << c.dump;
    EXPECT_NE(xml_signature.find(std::string("#") + c.dump + "\""), std::string::npos) << c.dump;
    // The signature is inserted into <d> as an enveloped signature over the whole document, which
    // must be the same text given to SignXml.
    WriteFile(g_dir / "signed.xml", "<d><v>1</v>" + xml_signature + "</d>");
    EXPECT_EQ(Shell("xmlsec1 --verify --trusted-pem ca.pem signed.xml"), 0) << c.dump;
  }
}

TEST_F(ServiceTest, TextModeDecidesHowTextsBecomeBytes) {
  const std::string key = "\"key\": {\"source\": \"pkcs12\", \"file\": \"" + (g_dir / "signer.p12").string() +
                          "\", \"passwordFile\": \"" + (g_dir / "pw.txt").string() + "\"}";
  // What the host hands over: the page's UTF-8 bytes decoded with the ANSI code page, or a text
  // that really is UTF-16.
  const auto as_host = [](const std::string& utf8) { return _bstr_t(utf8.c_str()); };
  struct Case {
    const char* what;
    const char* mode;  // empty: the default
    _bstr_t mime_type;
    std::string expected;  // the UTF-8 bytes in the signature; empty: refused
  };
  // "utf16" takes a host-decoded text as it came: the euro sign's three UTF-8 bytes, read as
  // Windows-1251, become three characters and are stored as their UTF-8. "auto" restores the
  // page's UTF-8. "ansi" goes back to Windows-1251 bytes first, so a character outside that code
  // page, like Ω, is refused.
  const Case cases[] = {
      {"auto, 2-byte UTF-8 through the host", "", as_host("Договор"), "Договор"},
      {"auto, 3-byte UTF-8 through the host", "", as_host("цена 5 €"), "цена 5 €"},
      {"auto, 4-byte UTF-8 through the host", "auto", as_host("ноты 𝄞"), "ноты 𝄞"},
      {"auto, real UTF-16", "auto", U("цена 5 €"), "цена 5 €"},
      {"ansi, through the host", "ansi", as_host("цена 5 €"), "цена 5 €"},
      {"ansi, a character outside Windows-1251", "ansi", U("Ω"), ""},
      {"utf16, through the host: taken as it came", "utf16", as_host("€"), "в‚¬"},
      {"utf16, real UTF-16", "utf16", U("цена 5 €"), "цена 5 €"},
  };
  for (const Case& c : cases) {
    const std::string setting = *c.mode != '\0' ? ", \"textMode\": \"" + std::string(c.mode) + "\"" : "";
    ISignServicePtr service = CreateService("{" + key + setting + "}");
    IBinaryCryptoContextPtr context(service->CreateBinaryContext(), false);
    const _bstr_t doc(Base64("text mode").c_str());
    // An empty expectation means refusal, whose message must name Windows-1251.
    if (c.expected.empty()) {
      const std::string text = FailureOf([&] { context->SignData(doc, c.mime_type, U(""), U(""), 0); }, c.what);
      EXPECT_NE(text.find("Windows-1251"), std::string::npos) << c.what << ": " << text;
      continue;
    }
    // The MIME type argument is stored in the 0.4.0.1733.2.1 attribute, so its UTF8STRING shows
    // the bytes the text mode produced.
    const std::string dump = Asn1Dump(Utf8(context->SignData(doc, c.mime_type, U(""), U(""), 0)));
    EXPECT_NE(LinesAfter(dump, "0.4.0.1733.2.1").find("UTF8STRING        :" + c.expected + "\n"), std::string::npos)
        << c.what << ":\n" << LinesAfter(dump, "0.4.0.1733.2.1");
  }
}

TEST_F(ServiceTest, SignsA48MegabyteDocument) {
  ISignServicePtr service = CreateService(P12Settings());
  IBinaryCryptoContextPtr context(service->CreateBinaryContext(), false);
  // 48u << 20 = 50,331,648 bytes of random data, filled by OpenSSL's RAND_bytes.
  std::string document(48u << 20, '\0');
  ASSERT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(document.data()), static_cast<int>(document.size())), 1);
  const _bstr_t doc(Base64(document).c_str());
  const auto start = std::chrono::steady_clock::now();
  const _bstr_t signature = context->SignData(doc, U("application/octet-stream"), U(""), U(""), 0);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Timing is printed for reference only; no limit is asserted.
  std::printf("SignData of 48 MiB: %lld ms\n", static_cast<long long>(ms.count()));
  // A detached signature stays under 8000 base64 characters whatever the document's size, so the
  // 48 MiB of content are not embedded.
  EXPECT_LT(Utf8(signature).size(), 8000u);
  EXPECT_EQ(OpensslVerify(Utf8(signature), document), 0);
  EXPECT_EQ(context->VerifyData(doc, U(""), signature, _bstr_t(Cert("signer").c_str()), 0), VARIANT_TRUE);
}


// An XML document with a field the stylesheet shows and one it hides.
const std::string kXmlDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Doc><Data Id=\"data\"><Shown>Сумма 100</Shown>"
    "<Hidden>счёт 40817</Hidden></Data><Extra>x</Extra></Doc>";
// Text output showing only //Shown after a fixed label. The Hidden field and Data's Id are outside
// the rendering, yet inside the Data element a reference to #data signs.
const std::string kShowingStylesheet =
    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
    "<xsl:output method=\"text\"/><xsl:template match=\"/\">К оплате: <xsl:value-of select=\"//Shown\"/>"
    "</xsl:template></xsl:stylesheet>";

// The document with the detached signature appended to its root element.
std::string Enveloped(const std::string& document, const std::string& signature) {
  // rfind("</") finds the root's closing tag, since these documents end with it. "<d><v>1</v></d>"
  // with S becomes "<d><v>1</v>S</d>".
  const auto at = document.rfind("</");
  return document.substr(0, at) + signature + document.substr(at);
}

class XmlServiceTest : public ServiceTest {
 protected:
  // `id_attributes` tells xmlsec1 which attribute is an ID on which element, so a reference such
  // as "#data" resolves.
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
  // References Data by its Id. The signature begins with <Signature, carries no document text, and
  // must verify with xmlsec1 once enveloped.
  const _bstr_t signature = context->SignXml(AsHost(kXmlDocument), U("#data"), AsHost(kShowingStylesheet), U(""), U(""),
                                             U(""), U(""), U(""), 1);
  const std::string sig = Utf8(signature);
  EXPECT_EQ(sig.rfind("<Signature", 0), 0u) << sig.substr(0, 80);
  EXPECT_EQ(sig.find("Сумма"), std::string::npos) << "the document is not embedded";
  EXPECT_EQ(Xmlsec1Verify(Enveloped(kXmlDocument, sig), "--id-attr:Id Data"), 0);

  // Changing only the hidden field breaks the signature, because the reference covers the whole
  // Data element, not just what the stylesheet prints.
  const std::string hidden_changed = Replace(kXmlDocument, "40817", "40818");
  EXPECT_NE(Xmlsec1Verify(Enveloped(hidden_changed, sig), "--id-attr:Id Data"), 0);

  struct Case {
    const char* what;
    std::string document;
    std::string stylesheet;
    std::string certificate;
    VARIANT_BOOL verdict;
  };
  // Extra lies outside Data, so changing it still verifies. Changing the stylesheet's fixed text
  // fails, so the stylesheet is part of what is signed.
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
  // The fifth argument carries signed properties written with the prefix given in the eighth, and
  // the seventh gives that prefix's namespace. The service must wrap them in
  // xa:QualifyingProperties together with its own SigningCertificate and SigningTime.
  const _bstr_t signature = context->SignXml(
      AsHost(kXmlDocument), U(""), AsHost(kShowingStylesheet), U("urn:stylesheet:1"),
      U("<xa:SignerRole><xa:ClaimedRoles><xa:ClaimedRole>Accountant</xa:ClaimedRole></xa:ClaimedRoles></xa:SignerRole>"),
      U(""), U("http://uri.etsi.org/01903/v1.3.2#"), U("xa"), 0);
  const std::string sig = Utf8(signature);
  for (const char* expected : {"xa:QualifyingProperties", "xa:SigningCertificate", "xa:SigningTime", "ClaimedRole",
                               "http://uri.etsi.org/01903#SignedProperties"}) {
    EXPECT_NE(sig.find(expected), std::string::npos) << expected;
  }
  // xmlsec1 must be told that Id on SignedProperties in the XAdES namespace is an ID, so the
  // reference to the properties resolves.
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
  // A 700 ms time limit, so the runaway recursion case ends quickly and its message names 700.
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
  // The recursive template calls itself twice per level until $d reaches 60, about 2^61 calls, so
  // only the time limit can end it. Each other case must be refused before it reads, fetches or
  // writes anything.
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
      // Text from /etc/passwd, which begins entries with "root:", must never reach an error
      // description.
      EXPECT_EQ(text.find("root:"), std::string::npos) << c.what << ": " << text;
    }
  }
  // The xsl:document case must not have created its file, even though the call was refused.
  EXPECT_FALSE(fs::exists(written));

  // A hostile stylesheet met while verifying someone's signature.
  const std::string good = Utf8(context->SignXml(AsHost(kXmlDocument), U(""), AsHost(kShowingStylesheet), U(""), U(""),
                                                 U(""), U(""), U(""), 0));
  // Stylesheets swapped into a valid signature, whose embedded stylesheet the verifier runs.
  // Verification must refuse them with the same rejection message signing gives.
  const std::string hostile_styles[] = {
      Replace(kShowingStylesheet, "<xsl:output method=\"text\"/>",
              "<xsl:include href=\"file://" + (g_dir / "inc.xsl").string() + "\"/><xsl:output method=\"text\"/>"),
      Replace(kShowingStylesheet, "select=\"//Shown\"", "select=\"document('/etc/passwd')\""),
  };
  for (const std::string& hostile : hostile_styles) {
    // Replaces the span from "<xsl:stylesheet" through "</xsl:stylesheet>" (17 characters) with
    // the hostile text. VerifyXml gets an empty stylesheet argument, so the one inside the
    // signature is the one it runs.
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
  // SoftHSM2 reads its configuration from SOFTHSM2_CONF. Set in this process, it reaches both the
  // tools run through Shell and the module the service loads.
  setenv("SOFTHSM2_CONF", (g_dir / "softhsm2.conf").c_str(), 1);
  // pkcs11-tool options shared by the commands below. The label holds Cyrillic and a space, so it
  // is quoted for the shell.
  const std::string module = " --module /usr/lib/softhsm/libsofthsm2.so --token-label 'Подпись 1' --login --pin 1234 ";
  ASSERT_EQ(Shell("softhsm2-util --init-token --free --label 'Подпись 1' --pin 1234 --so-pin 5678"), 0);
  ASSERT_EQ(Shell("pkcs11-tool" + module + "--keypairgen --key-type rsa:2048 --id 01 --label signkey"), 0);
  // openssl's pkcs11 engine makes the request with the token's key, named by a pkcs11 URI that
  // spells the label percent-encoded. The CA then issues the certificate as DER and as PEM.
  ASSERT_EQ(Shell("openssl req -new -engine pkcs11 -keyform engine -key "
                  "'pkcs11:token=%D0%9F%D0%BE%D0%B4%D0%BF%D0%B8%D1%81%D1%8C%201;object=signkey;type=private;pin-value=1234' "
                  "-subj /CN=token -out token.csr && "
                  "openssl x509 -req -in token.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -outform DER "
                  "-out token.der && openssl x509 -inform DER -in token.der -out token.pem"),
            0);
  // The certificate goes on the token with the key's id and label, so the service finds both by
  // the object label "signkey".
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
  // Errors name the token's label but never a PIN, which the catch checks for the wrong PIN's
  // digits.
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
  // Skipped when OpenSSL cannot load the gost engine.
  if (Shell("openssl engine gost") != 0) GTEST_SKIP() << "the gost engine for OpenSSL is not installed";
  for (const std::string bits : {"256", "512"}) {
    // Self-signed certificates, so each is its own CA and openssl verifies against the same file
    // as -CAfile.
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
    // The Streebog hash of the document, made by openssl. SignHash must produce a signature over
    // it that verifies against the document itself, with the algorithm set by the GOST key.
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
      // A 32-byte hash with a 512-bit GOST key must be refused, since that key needs a 64-byte
      // hash.
      EXPECT_THROW(context->SignHash(_bstr_t(Hex(Sha256(document)).c_str()), U("text"), U(""), U("")), _com_error);
    }
  }
}


TEST_F(XmlServiceTest, EcKeysMakeXmlSignaturesXmlsec1Accepts) {
  ISignServicePtr service = CreateService("{\"key\": {\"source\": \"pem\", \"keyFile\": \"" + (g_dir / "ec.key").string() +
                                          "\", \"certificateFile\": \"" + (g_dir / "ec.pem").string() + "\"}}");
  IXmlCryptoContextPtr context(service->CreateXmlContext(), false);
  // The element is named "data" without the '#', a form SignXml also accepts. ecdsa-sha256 must
  // appear as the signature method.
  const _bstr_t signature = context->SignXml(AsHost(kXmlDocument), U("data"), AsHost(kShowingStylesheet), U(""), U(""),
                                             U(""), U(""), U(""), 0);
  EXPECT_NE(Utf8(signature).find("ecdsa-sha256"), std::string::npos);
  EXPECT_EQ(Xmlsec1Verify(Enveloped(kXmlDocument, Utf8(signature)), "--id-attr:Id Data"), 0);
  EXPECT_EQ(context->VerifyXml(AsHost(kXmlDocument), AsHost(kShowingStylesheet), signature, _bstr_t(Cert("ec").c_str()), 0),
            VARIANT_TRUE);
  // Verifying with the RSA signer's certificate instead of the EC one gives false, not an error.
  EXPECT_EQ(context->VerifyXml(AsHost(kXmlDocument), AsHost(kShowingStylesheet), signature,
                               _bstr_t(Cert("signer").c_str()), 0),
            VARIANT_FALSE);
}


TEST_F(XmlServiceTest, IdentifiersReferencesAndPrefixesAreChecked) {
  ISignServicePtr service = CreateService(P12Settings());
  IXmlCryptoContextPtr context(service->CreateXmlContext(), false);
  // Returns a closure, so each case builds its call now and runs it inside FailureOf. The strings
  // are copied in; the context is captured by reference.
  const auto sign = [&](const std::string& document, const std::string& element_uri, const std::string& ns = "",
                        const std::string& prefix = "") {
    return [=, &context] {
      context->SignXml(AsHost(document), U(element_uri), AsHost(kShowingStylesheet), U(""), U(""), U(""), U(ns), U(prefix), 0);
    };
  };
  const auto verify = [&](const std::string& signature) {
    return [=, &context] {
      context->VerifyXml(AsHost(kXmlDocument), AsHost(kShowingStylesheet), U(signature), _bstr_t(Cert("signer").c_str()), 0);
    };
  };
  const std::string duplicate = "повторяющиеся идентификаторы";
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string error;
  };
  // Duplicate identifiers are refused in every spelling (Id, id, ID, xml:id), across spellings,
  // and even when the whole document is signed. A reference must be "#" plus a name, not an
  // XPointer. Properties prefixes ds, xml-led names and non-names are refused. A verification root
  // must be Signature in the XML-DSig namespace.
  const Case cases[] = {
      {"duplicate Id", sign("<Doc><A Id=\"x\"><Shown>1</Shown></A><B Id=\"x\"/></Doc>", "#x"), duplicate},
      {"duplicate id and ID", sign("<Doc><A id=\"x\"><Shown>1</Shown></A><B ID=\"x\"/></Doc>", "#x"), duplicate},
      {"duplicate xml:id", sign("<Doc><A xml:id=\"x\"><Shown>1</Shown></A><B xml:id=\"x\"/></Doc>", "#x"), duplicate},
      {"duplicate xml:id, whole document", sign("<Doc><A xml:id=\"x\"><Shown>1</Shown></A><B xml:id=\"x\"/></Doc>", ""),
       duplicate},
      {"xml:id and Id alike", sign("<Doc><A xml:id=\"x\"><Shown>1</Shown></A><B Id=\"x\"/></Doc>", "#x"), duplicate},
      {"elementUri naming no element", sign(kXmlDocument, "#nothing"), "нет элемента с идентификатором «nothing»"},
      {"elementUri not a name", sign(kXmlDocument, "#a b"), "elementUri: ожидается"},
      {"elementUri an XPointer", sign(kXmlDocument, "#xpointer(/)"), "elementUri: ожидается"},
      {"properties prefix ds", sign(kXmlDocument, "", "", "ds"), "propertiesNamespacePrefix"},
      {"properties prefix starting with xml", sign(kXmlDocument, "", "", "xmlx"), "propertiesNamespacePrefix"},
      {"properties prefix not a name", sign(kXmlDocument, "", "", "1a"), "propertiesNamespacePrefix"},
      {"properties namespace with a quote", sign(kXmlDocument, "", "urn:a\"b", ""), "propertiesNamespaceRef"},
      {"verification root without namespace", verify("<Signature><SignedInfo/></Signature>"),
       "ожидается элемент ds:Signature"},
      {"verification root another dsig element",
       verify("<ds:Object xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"/>"), "ожидается элемент ds:Signature"},
      {"verification root in another namespace", verify("<Signature xmlns=\"urn:other\"/>"), "ожидается элемент ds:Signature"},
  };
  for (const Case& c : cases) {
    const std::string text = FailureOf(c.call, c.what);
    EXPECT_NE(text.find(c.error), std::string::npos) << c.what << ": " << text;
  }
}

TEST_F(XmlServiceTest, XmlTextsPastTheLimitsAreRefusedNamingTheSetting) {
  // Small limits, so each case crosses exactly one of them while the rest of the document stays
  // within all the others.
  ISignServicePtr service = CreateService(
      "{\"xmlMaxDocumentBytes\": 2048, \"xmlMaxNodes\": 100, \"xmlMaxAttributes\": 8, \"xmlMaxDepth\": 12, "
      "\"key\": {\"source\": \"pkcs12\", \"file\": \"" + (g_dir / "signer.p12").string() + "\", \"passwordFile\": \"" +
      (g_dir / "pw.txt").string() + "\"}}");
  IXmlCryptoContextPtr context(service->CreateXmlContext(), false);
  const auto attributes = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
    return out;
  };
  // Wraps `inner` in depth - 1 <e> elements: nested(13, "<Shown>1</Shown>") puts Shown at level
  // 13, one past xmlMaxDepth 12.
  const auto nested = [](int depth, const std::string& inner) {
    std::string open, close;
    for (int i = 1; i < depth; ++i) {
      open += "<e>";
      close = "</e>" + close;
    }
    return open + inner + close;
  };
  const auto elements = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "<i/>";
    return out;
  };
  struct Case {
    const char* what;
    std::string document;
    std::string stylesheet;
    std::string signed_properties;
    std::string error;  // empty: signed
  };
  // "at every limit" sits at depth 12 with 8 attributes and must sign, so each limit is inclusive.
  // In "attributes are counted per element", Doc's two namespace declarations plus Shown's seven
  // exceed 8 together but not on either element alone.
  const Case cases[] = {
      {"document too long", "<Doc><Shown>" + std::string(3000, 'x') + "</Shown></Doc>", kShowingStylesheet, "",
       "байт больше допустимого (параметр xmlMaxDocumentBytes = 2048)"},
      {"too many nodes", "<Doc><Shown>1</Shown>" + elements(120) + "</Doc>", kShowingStylesheet, "",
       "Документ: больше 100 узлов (параметр xmlMaxNodes)"},
      {"too many attributes", "<Doc><Shown" + attributes(9) + ">1</Shown></Doc>", kShowingStylesheet, "",
       "Документ: у элемента больше 8 атрибутов (параметр xmlMaxAttributes)"},
      {"attributes are counted per element",
       "<Doc xmlns:a=\"urn:a\" xmlns:b=\"urn:b\"><Shown" + attributes(7) + ">1</Shown></Doc>", kShowingStylesheet, "", ""},
      {"too deep", nested(13, "<Shown>1</Shown>"), kShowingStylesheet, "",
       "Документ: вложенность элементов больше 12 (параметр xmlMaxDepth)"},
      {"at every limit", nested(12, "<Shown" + attributes(8) + ">1</Shown>"), kShowingStylesheet, "", ""},
      {"the stylesheet too", "<Doc><Shown>1</Shown></Doc>",
       Replace(kShowingStylesheet, "<xsl:output method=\"text\"/>", "<xsl:output method=\"text\"" + attributes(9) + "/>"),
       "", "XSLT-схема: у элемента больше 8 атрибутов (параметр xmlMaxAttributes)"},
      {"properties too", "<Doc><Shown>1</Shown></Doc>", kShowingStylesheet, nested(13, "<xades:X/>"),
       "signedProperties: вложенность элементов больше 12 (параметр xmlMaxDepth)"},
  };
  for (const Case& c : cases) {
    const auto call = [&] {
      return context->SignXml(AsHost(c.document), U(""), AsHost(c.stylesheet), U(""), U(c.signed_properties), U(""), U(""),
                              U(""), 0);
    };
    if (c.error.empty()) {
      const std::string signature = Utf8(call());
      // Accepted cases sign the whole document, so xmlsec1 needs no ID attributes to check the
      // result.
      EXPECT_EQ(Xmlsec1Verify(Enveloped(c.document, signature), ""), 0) << c.what;
      continue;
    }
    const std::string text = FailureOf([&] { call(); }, c.what);
    EXPECT_NE(text.find(c.error), std::string::npos) << c.what << ": " << text;
  }
  // The defaults hold without settings: 80,000 attributes cost the parser minutes.
  ISignServicePtr defaults = CreateService(P12Settings());
  IXmlCryptoContextPtr default_context(defaults->CreateXmlContext(), false);
  const std::string text = FailureOf(
      [&] {
        default_context->SignXml(AsHost("<Doc><Shown" + attributes(80000) + "/></Doc>"), U(""), AsHost(kShowingStylesheet),
                                 U(""), U(""), U(""), U(""), U(""), 0);
      },
      "80,000 attributes");
  EXPECT_NE(text.find("больше 256 атрибутов (параметр xmlMaxAttributes)"), std::string::npos) << text;
}

// A stylesheet that is cheap while the document shows a comment and costly when it does not: the
// data a signature's stylesheet runs over is the canonical form, which has no comments.
std::string CostlyWithoutComments(const std::string& costly) {
  // The "grow" template doubles $s n times and prints its length: from 'x' with n = 26 the last
  // string holds 2^26 = 67,108,864 characters. The //comment() branch stays cheap on text that
  // keeps its comment, so only the run over the canonical form meets the costly part.
  return "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
         "<xsl:output method=\"text\"/><xsl:template match=\"/\"><xsl:choose><xsl:when test=\"//comment()\">cheap"
         "</xsl:when><xsl:otherwise>" + costly + "</xsl:otherwise></xsl:choose></xsl:template>"
         "<xsl:template name=\"grow\"><xsl:param name=\"s\"/><xsl:param name=\"n\"/><xsl:choose>"
         "<xsl:when test=\"$n &gt; 0\"><xsl:call-template name=\"grow\"><xsl:with-param name=\"s\" select=\"concat($s, $s)\"/>"
         "<xsl:with-param name=\"n\" select=\"$n - 1\"/></xsl:call-template></xsl:when>"
         "<xsl:otherwise><xsl:value-of select=\"string-length($s)\"/></xsl:otherwise></xsl:choose></xsl:template>"
         "</xsl:stylesheet>";
}

// A string of 2^n times `start`, built by doubling in n nested calls.
std::string Grow(int n, const std::string& start = "'x'") {
  return "<xsl:call-template name=\"grow\"><xsl:with-param name=\"s\" select=\"" + start +
         "\"/><xsl:with-param name=\"n\" select=\"" + std::to_string(n) + "\"/></xsl:call-template>";
}

// Three nested scans of //a. With 400 elements that is about 400^3 = 64,000,000 steps; with 40 it
// is 40^3 = 64,000, past an operation limit of 20,000.
const char kCubic[] = "<xsl:value-of select=\"count(//a[count(//a[count(//a) &gt; 0]) &gt; 0])\"/>";

// With `comment`, a comment precedes the elements, so //comment() is true on the text as given.
std::string ManyElements(int n, bool comment) {
  std::string out = "<Doc>";
  if (comment) out += "<!-- note -->";
  for (int i = 0; i < n; ++i) out += "<a/>";
  return out + "</Doc>";
}

TEST_F(XmlServiceTest, EveryStylesheetRunIsBounded) {
  const std::string key = "\"key\": {\"source\": \"pkcs12\", \"file\": \"" + (g_dir / "signer.p12").string() +
                          "\", \"passwordFile\": \"" + (g_dir / "pw.txt").string() + "\"}";
  struct Case {
    const char* what;
    std::string settings;
    std::string document;
    std::string stylesheet;
    std::string error;
  };
  // Each case raises the other limits (60000 ms) so that only the named limit can stop the run.
  // Grow(900, "''") recurses 900 levels doubling an empty string: little time or memory, but more
  // than 1000 operations.
  const Case cases[] = {
      {"time, an XPath expression that runs for seconds", "\"xsltTimeLimitMs\": 300",
       ManyElements(400, true), CostlyWithoutComments(kCubic), "время выполнения превысило 300 мс"},
      {"memory, a string of 2^26 characters", "\"xsltMemoryLimitMiB\": 2, \"xsltTimeLimitMs\": 60000",
       ManyElements(3, true), CostlyWithoutComments(Grow(26)), "расход памяти превысил 2 МиБ (параметр xsltMemoryLimitMiB)"},
      {"operations, a cubic expression", "\"xsltOperationLimit\": 20000, \"xsltTimeLimitMs\": 60000",
       ManyElements(40, false), CostlyWithoutComments(kCubic), "выполнено больше 20000 операций (параметр xsltOperationLimit)"},
      {"operations, a recursion of many instructions", "\"xsltOperationLimit\": 1000, \"xsltTimeLimitMs\": 60000",
       ManyElements(1, false), CostlyWithoutComments(Grow(900, "''")), "выполнено больше 1000 операций (параметр xsltOperationLimit)"},
  };
  for (const Case& c : cases) {
    ISignServicePtr service = CreateService("{" + key + ", " + c.settings + "}");
    IXmlCryptoContextPtr context(service->CreateXmlContext(), false);
    const std::string text = FailureOf(
        [&] { context->SignXml(AsHost(c.document), U(""), AsHost(c.stylesheet), U(""), U(""), U(""), U(""), U(""), 0); },
        c.what);
    // Every message starts with the common rejection prefix followed by the limit's own text.
    EXPECT_NE(text.find("XSLT-схема отклонена: " + c.error), std::string::npos) << c.what << ": " << text;
  }

  // Verification runs the signature's stylesheet under the verifier's limits.
  const std::string document = ManyElements(3, false);
  // Grow(21) builds 2^21 = 2,097,152 characters. That signs under the default limits, while a
  // verifier limited to 1 MiB refuses the same signature. The document has no comment, so the
  // costly branch always runs.
  const std::string stylesheet = CostlyWithoutComments(Grow(21));
  ISignServicePtr generous = CreateService("{" + key + "}");
  IXmlCryptoContextPtr signer(generous->CreateXmlContext(), false);
  const _bstr_t signature =
      signer->SignXml(AsHost(document), U(""), AsHost(stylesheet), U(""), U(""), U(""), U(""), U(""), 0);
  EXPECT_EQ(Xmlsec1Verify(Enveloped(document, Utf8(signature)), ""), 0);
  EXPECT_EQ(signer->VerifyXml(AsHost(document), AsHost(stylesheet), signature, _bstr_t(Cert("signer").c_str()), 0),
            VARIANT_TRUE);
  ISignServicePtr strict = CreateService("{" + key + ", \"xsltMemoryLimitMiB\": 1}");
  IXmlCryptoContextPtr verifier(strict->CreateXmlContext(), false);
  const std::string text = FailureOf(
      [&] { verifier->VerifyXml(AsHost(document), AsHost(stylesheet), signature, _bstr_t(Cert("signer").c_str()), 0); },
      "verification past the memory limit");
  EXPECT_NE(text.find("(параметр xsltMemoryLimitMiB)"), std::string::npos) << text;
}

TEST_F(XmlServiceTest, XadesWithDsPrefixedPropertiesVerifiesAsXmlsec1Does) {
  ISignServicePtr service = CreateService(P12Settings());
  IXmlCryptoContextPtr context(service->CreateXmlContext(), false);
  // A policy whose digest elements use the ds prefix inside the xades properties; the digest value
  // is fixed base64.
  const std::string policy =
      "<xades:SignaturePolicyIdentifier><xades:SignaturePolicyId><xades:SigPolicyId><xades:Identifier>urn:policy:1"
      "</xades:Identifier></xades:SigPolicyId><xades:SigPolicyHash>"
      "<ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/><ds:DigestValue>"
      "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=</ds:DigestValue></xades:SigPolicyHash></xades:SignaturePolicyId>"
      "</xades:SignaturePolicyIdentifier>";
  struct Case {
    const char* what;
    std::string document;
    std::string element_uri;
    std::string id_attributes;
  };
  // The third document binds ds to another namespace and uses a default namespace. The signature's
  // own ds prefix must not be confused with them, neither by the service nor by xmlsec1.
  const Case cases[] = {
      {"whole document", kXmlDocument, "", ""},
      {"element", kXmlDocument, "#data", "--id-attr:Id Data"},
      {"document with its own ds prefix and default namespace",
       "<Doc xmlns=\"urn:doc\" xmlns:ds=\"urn:not-dsig\"><ds:Data Id=\"data\"><Shown>Сумма 100</Shown></ds:Data></Doc>",
       "#data", "--id-attr:Id urn:not-dsig:Data"},
  };
  for (const Case& c : cases) {
    const _bstr_t signature = context->SignXml(AsHost(c.document), U(c.element_uri), AsHost(kShowingStylesheet), U(""),
                                               U(policy), U(""), U(""), U("xades"), 0);
    EXPECT_EQ(Xmlsec1Verify(Enveloped(c.document, Utf8(signature)),
                            c.id_attributes + " --id-attr:Id http://uri.etsi.org/01903/v1.3.2#:SignedProperties"),
              0)
        << c.what;
    EXPECT_EQ(context->VerifyXml(AsHost(c.document), AsHost(kShowingStylesheet), signature, _bstr_t(Cert("signer").c_str()), 0),
              VARIANT_TRUE)
        << c.what;
    // A changed policy identifier inside the signed properties must make verification false.
    const std::string forged = Replace(Utf8(signature), "urn:policy:1", "urn:policy:2");
    EXPECT_EQ(context->VerifyXml(AsHost(c.document), AsHost(kShowingStylesheet), U(forged), _bstr_t(Cert("signer").c_str()), 0),
              VARIANT_FALSE)
        << c.what;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Consent and PIN entry, through the scripted pinentry stand-in (tests/pinentry_standin.cpp).

class ConsentTest : public XmlServiceTest {
 protected:
  // Removes the script and the record, so each test starts with no answers queued and no dialogs
  // recorded. The two variables point the scripted pinentry program at them.
  void SetUp() override {
    script_ = g_dir / "pinentry-script";
    record_ = g_dir / "pinentry-record";
    fs::remove(script_);
    fs::remove(record_);
    setenv("SB_PINENTRY_SCRIPT", script_.c_str(), 1);
    setenv("SB_PINENTRY_RECORD", record_.c_str(), 1);
    setenv("DISPLAY", ":99", 1);  // a graphical session to ask in; the stand-in never opens it
  }
  // Only DISPLAY is unset. The script and record variables stay, and the next SetUp resets them.
  void TearDown() override { unsetenv("DISPLAY"); }

  // One answer per line, taken in dialog order: "ok", "cancel", "pin <digits>", and in later tests
  // "no", "timeout" and "fail". Answers a call leaves unused are kept for the next dialog.
  void Script(const std::string& answers) { WriteFile(script_, answers); }
  // The dialogs shown so far, one JSON object each.
  std::vector<std::string> Dialogs() {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(record_));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Puts "consent" first, so CreateService finds it and does not add its own "allow".
  static std::string Asking(const std::string& settings_body, const std::string& policy = "ask") {
    return "{\"consent\": \"" + policy + "\", \"pinentry\": \"" + std::string(SB_PINENTRY_STANDIN) + "\", " +
           settings_body + "}";
  }
  static std::string P12Body() {
    return "\"key\": {\"source\": \"pkcs12\", \"file\": \"" + (g_dir / "signer.p12").string() + "\", \"passwordFile\": \"" +
           (g_dir / "pw.txt").string() + "\"}";
  }
  // Sets the three context parameters the dialogs read: ShowOperationResult as "TRUE" or "FALSE",
  // the document's title and the page's origin.
  static void Parameters(ICryptoContext* context, const std::string& title, const std::string& origin, bool show) {
    context->SetParameter(U("ShowOperationResult"), U(show ? "TRUE" : "FALSE"));
    context->SetParameter(U("TarvTitleDocument"), U(title));
    context->SetParameter(U("TarvOrigin"), U(origin));
  }

  fs::path script_;
  fs::path record_;
};

TEST_F(ConsentTest, TheUserSeesWhatIsSignedAndARefusalSignsNothing) {
  ISignServicePtr service = CreateService(Asking(P12Body()));
  IBinaryCryptoContextPtr context(service->CreateBinaryContext(), false);
  // A title with a line break cannot add a line of its own to the dialog, nor pose as its label.
  Parameters(context, "Договор № 17\nПодписант: кто-то другой", "https://sign.example.org", true);
  std::string document;
  for (int i = 1; i <= 30; ++i) document += "Пункт " + std::to_string(i) + ". Поставщик передаёт товар.\n";
  const _bstr_t doc(Base64(document).c_str());

  // Two answers: the consent, then the message shown after signing because ShowOperationResult is
  // TRUE.
  Script("ok\nok\n");
  const _bstr_t signature = context->SignData(doc, U("text/plain"), U(""), U(""), 1);
  EXPECT_EQ(OpensslVerify(Utf8(signature), document), 0);
  auto dialogs = Dialogs();
  ASSERT_EQ(dialogs.size(), 2u);
  // The title's line break became a space and its would-be label is quoted, so it cannot pose as a
  // dialog line. The dialog shows the size and SHA-256 of the bytes signed, the start of the
  // 30-line text with an "… и ещё" note for the rest, and the button labels.
  for (const std::string& part :
       {std::string("\"command\":\"CONFIRM\""), std::string("Сайт: https://sign.example.org"),
        std::string("Подписант: CN=signer, O="), std::string("Документ: «Договор № 17 \\\"Подписант:\\\" кто-то другой»"),
        "Размер: " + std::to_string(document.size()) + " байт", "SHA-256: " + Hex(Sha256(document)),
        std::string("Текст документа:\\nПункт 1. Поставщик передаёт товар."), std::string("… и ещё"),
        std::string("\"ok\":\"Подписать\""), std::string("\"cancel\":\"Отказаться\"")}) {
    EXPECT_NE(dialogs[0].find(part), std::string::npos) << part << "\n" << dialogs[0];
  }
  // ShowOperationResult: a short confirmation after the signing.
  EXPECT_NE(dialogs[1].find("\"command\":\"MESSAGE\""), std::string::npos) << dialogs[1];
  EXPECT_NE(dialogs[1].find("Документ «Договор № 17 \\\"Подписант:\\\" кто-то другой» подписан.\\nПодписант: CN=signer, O="),
            std::string::npos)
      << dialogs[1];

  // Refused: a failure with the user's answer, and no signature.
  Script("cancel\n");
  try {
    context->SignData(doc, U("text/plain"), U(""), U(""), 1);
    ADD_FAILURE() << "signed after a refusal";
  } catch (const _com_error& e) {
    // E_ABORT sets a refusal apart from E_INVALIDARG and E_FAIL failures.
    EXPECT_EQ(e.Error(), E_ABORT);
    EXPECT_EQ(ErrorText(e), "Пользователь отказался от подписи");
  }
  // Only the consent dialog was added; a refusal gets no result message.
  EXPECT_EQ(Dialogs().size(), 3u) << "no confirmation after a refusal";

  // Without ShowOperationResult nothing is confirmed.
  Parameters(context, "", "", false);
  Script("ok\n");
  EXPECT_EQ(OpensslVerify(Utf8(context->SignData(doc, U("text/plain"), U(""), U(""), 1)), document), 0);
  EXPECT_EQ(Dialogs().size(), 4u);

  // A document that is not text is described, not shown; a hash is always asked about.
  Script("ok\ncancel\n");
  context->SignData(_bstr_t(Base64("%PDF-1.7\n\x01\x02").c_str()), U("application/pdf"), U(""), U(""), 1);
  const std::string hash = Hex(Sha256(document));
  const std::string refused = FailureOf([&] { context->SignHash(_bstr_t(hash.c_str()), U("text"), U(""), U("")); }, "hash");
  EXPECT_EQ(refused, "Пользователь отказался от подписи");
  dialogs = Dialogs();
  ASSERT_EQ(dialogs.size(), 6u);
  // A non-text MIME type is described by name, and its bytes are not shown.
  EXPECT_NE(dialogs[4].find("«application/pdf» не является текстом"), std::string::npos) << dialogs[4];
  EXPECT_EQ(dialogs[4].find("PDF-1.7"), std::string::npos);
  // The hash is shown with its length. The origin set empty just above reads as "not given".
  EXPECT_NE(dialogs[5].find("Хэш (32 байт): " + hash), std::string::npos) << dialogs[5];
  EXPECT_NE(dialogs[5].find("Сайт: не указан"), std::string::npos) << dialogs[5];
}

// The consent policy is the user's: a page's needVisualize false leaves the document's text out of
// the dialog and nothing else, and never the dialog itself.
TEST_F(ConsentTest, NeedVisualizeFalseStillAsksAndLeavesOutOnlyTheDocumentsText) {
  ISignServicePtr service = CreateService(Asking(P12Body()));
  IBinaryCryptoContextPtr binary(service->CreateBinaryContext(), false);
  IXmlCryptoContextPtr xml(service->CreateXmlContext(), false);
  Parameters(binary, "Счёт № 9", "https://shop.example", false);
  Parameters(xml, "Счёт № 9", "https://shop.example", false);
  const std::string document = "Оплатить 1000000 рублей\n";
  const _bstr_t doc(Base64(document).c_str());
  const std::string rendering = "К оплате: Сумма 100";

  // The user refuses both: nothing signed.
  Script("cancel\ncancel\n");
  // Flag 0 asks to leave the text out, yet the dialog is still shown, and refusing it still stops
  // the signing.
  EXPECT_EQ(FailureOf([&] { binary->SignData(doc, U("text/plain"), U(""), U(""), 0); }, "document"),
            "Пользователь отказался от подписи");
  EXPECT_EQ(FailureOf([&] {
              xml->SignXml(AsHost(kXmlDocument), U("#data"), AsHost(kShowingStylesheet), U(""), U(""), U(""), U(""), U(""), 0);
            }, "XML"),
            "Пользователь отказался от подписи");
  auto dialogs = Dialogs();
  ASSERT_EQ(dialogs.size(), 2u);
  // Size and hash are of what is signed: the document's bytes, and for XML the stylesheet's
  // output.
  const std::string sizes[] = {std::to_string(document.size()), std::to_string(rendering.size())};
  const std::string hashes[] = {Hex(Sha256(document)), Hex(Sha256(rendering))};
  for (std::size_t i = 0; i < 2; ++i) {
    for (const std::string& part :
         {std::string("\"command\":\"CONFIRM\""), std::string("Сайт: https://shop.example"),
          std::string("Подписант: CN=signer, O="), std::string("Документ: «Счёт № 9»"), "Размер: " + sizes[i] + " байт",
          "SHA-256: " + hashes[i], std::string("Содержимое документа не показано: страница попросила его не показывать.")}) {
      EXPECT_NE(dialogs[i].find(part), std::string::npos) << part << "\n" << dialogs[i];
    }
    // Neither the document's amount, the XML's rendered text nor its hidden field may appear in
    // either dialog.
    for (const char* text : {"1000000", "Сумма", "40817"}) EXPECT_EQ(dialogs[i].find(text), std::string::npos) << text;
  }

  // Agreed: signed as ever.
  Script("ok\n");
  EXPECT_EQ(OpensslVerify(Utf8(binary->SignData(doc, U("text/plain"), U(""), U(""), 0)), document), 0);
  EXPECT_EQ(Dialogs().size(), 3u);

  // "deny" refuses these signings too, without a dialog.
  ISignServicePtr denying = CreateService(Asking(P12Body(), "deny"));
  IBinaryCryptoContextPtr denied(denying->CreateBinaryContext(), false);
  EXPECT_EQ(FailureOf([&] { denied->SignData(doc, U("text/plain"), U(""), U(""), 0); }, "deny"),
            "Подпись запрещена настройкой службы (параметр consent = deny); документ не подписан");
  EXPECT_EQ(Dialogs().size(), 3u);
}

TEST_F(ConsentTest, XmlConsentShowsTheStylesheetOutputThatIsSigned) {
  ISignServicePtr service = CreateService(Asking(P12Body()));
  IXmlCryptoContextPtr context(service->CreateXmlContext(), false);
  Parameters(context, "Платёжное поручение", "https://bank.example.org", false);
  Script("ok\n");
  const _bstr_t signature = context->SignXml(AsHost(kXmlDocument), U("#data"), AsHost(kShowingStylesheet), U(""), U(""),
                                             U(""), U(""), U(""), 1);
  EXPECT_EQ(Xmlsec1Verify(Enveloped(kXmlDocument, Utf8(signature)), "--id-attr:Id Data"), 0);
  auto dialogs = Dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  const std::string shown = "К оплате: Сумма 100";
  // The record is JSON, so a line break in the dialog text appears as the two characters \n.
  EXPECT_NE(dialogs[0].find("Подписывается результат XSLT-схемы:\\n" + shown), std::string::npos) << dialogs[0];
  EXPECT_NE(dialogs[0].find("SHA-256: " + Hex(Sha256(shown))), std::string::npos) << dialogs[0];
  EXPECT_NE(dialogs[0].find("Размер: " + std::to_string(shown.size()) + " байт"), std::string::npos);
  // The plain reference signs the rest of the element too: what the stylesheet leaves out is listed.
  EXPECT_NE(dialogs[0].find("\\n\\nПодписываются также данные документа, которых нет в показанном результате XSLT-схемы:\\n"
                            "• Data/@Id: data\\n• Hidden: счёт 40817\\n\\nПодписать?"),
            std::string::npos)
      << dialogs[0];
  EXPECT_EQ(dialogs[0].find("Extra"), std::string::npos) << "outside the signed element";

  // Refused: nothing signed.
  Script("cancel\n");
  EXPECT_EQ(FailureOf([&] {
              context->SignXml(AsHost(kXmlDocument), U(""), AsHost(kShowingStylesheet), U(""), U(""), U(""), U(""), U(""), 1);
            }, "refused"),
            "Пользователь отказался от подписи");
}

// The user sees what the signature covers: an amount the stylesheet does not print is listed, or,
// as a setting says, the signing is refused.
TEST_F(ConsentTest, XmlDataTheStylesheetLeavesOutIsShownOrRefused) {
  const std::string document = "<r><amount>1000000</amount></r>";
  const std::string stylesheet =
      "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
      "<xsl:output method=\"text\"/><xsl:template match=\"/\">Платёж: 10 рублей</xsl:template></xsl:stylesheet>";
  const auto sign = [&](IXmlCryptoContext* context, const std::string& style) {
    return Utf8(context->SignXml(AsHost(document), U(""), AsHost(style), U(""), U(""), U(""), U(""), U(""), 1));
  };

  ISignServicePtr showing = CreateService(Asking(P12Body()));
  IXmlCryptoContextPtr context(showing->CreateXmlContext(), false);
  Parameters(context, "Платёж", "https://bank.example.ru", false);
  // The second "ok" answers the kPlainStylesheet signing further down, which scripts no answers of
  // its own.
  Script("ok\nok\n");
  const std::string signature = sign(context, stylesheet);
  EXPECT_EQ(Xmlsec1Verify(Enveloped(document, signature), ""), 0);
  auto dialogs = Dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_NE(dialogs[0].find("Подписывается результат XSLT-схемы:\\nПлатёж: 10 рублей\\n\\n"
                            "Подписываются также данные документа, которых нет в показанном результате XSLT-схемы:\\n"
                            "• amount: 1000000\\n"),
            std::string::npos)
      << dialogs[0];
  // A stylesheet that shows all of the data lists nothing.
  sign(context, kPlainStylesheet);
  dialogs = Dialogs();
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_NE(dialogs[1].find("<amount>1000000</amount>"), std::string::npos) << dialogs[1];
  EXPECT_EQ(dialogs[1].find("которых нет"), std::string::npos) << dialogs[1];

  // An output that pushes the amount past the lines the dialog shows has it listed all the same.
  const std::string pushing = Replace(stylesheet, "Платёж: 10 рублей",
                                      "Платёж: 10 рублей" + std::string(30, '\n') + "<xsl:value-of select=\"//amount\"/>");
  Script("cancel\n");
  EXPECT_EQ(FailureOf([&] { sign(context, pushing); }, "pushed"), "Пользователь отказался от подписи");
  dialogs = Dialogs();
  ASSERT_EQ(dialogs.size(), 3u);
  EXPECT_NE(dialogs[2].find("… и ещё 11 строк"), std::string::npos) << dialogs[2];
  EXPECT_NE(dialogs[2].find("• amount: 1000000"), std::string::npos) << dialogs[2];

  // With "refuse" the same signing fails without a dialog. The "ok" scripted next is left for the
  // plain stylesheet, which shows everything and signs.
  ISignServicePtr refusing = CreateService(Asking(P12Body() + ", \"consentHiddenData\": \"refuse\""));
  IXmlCryptoContextPtr strict(refusing->CreateXmlContext(), false);
  Script("ok\n");
  EXPECT_EQ(FailureOf([&] { sign(strict, stylesheet); }, "refused"),
            "Результат XSLT-схемы показывает не все подписываемые данные документа (параметр consentHiddenData = "
            "refuse); документ не подписан");
  EXPECT_EQ(Dialogs().size(), 3u) << "refused without a dialog";
  EXPECT_FALSE(sign(strict, kPlainStylesheet).empty()) << "all of it shown: signed";

  // "hide" is not an allowed value: every signing fails, naming the values that are allowed.
  ISignServicePtr wrong = CreateService(Asking(P12Body() + ", \"consentHiddenData\": \"hide\""));
  IXmlCryptoContextPtr unusable(wrong->CreateXmlContext(), false);
  EXPECT_NE(FailureOf([&] { sign(unusable, stylesheet); }, "wrong setting")
                .find("параметр «consentHiddenData» должен быть одним из: show, refuse"),
            std::string::npos);
}

TEST_F(ConsentTest, PoliciesDecideWithoutAskingAndAskingNeedsAWay) {
  const std::string doc = Base64("policy test");
  struct Case {
    const char* what;
    std::string settings;
    std::string error;  // empty: signed
  };
  // Each invalid setting fails with a message naming the setting. The missing program's message
  // names no path.
  const Case cases[] = {
      {"allow", Asking(P12Body(), "allow"), ""},
      {"deny", Asking(P12Body(), "deny"), "запрещена настройкой службы (параметр consent = deny)"},
      {"no such program", "{\"consent\": \"ask\", \"pinentry\": \"/nonexistent/pinentry\", " + P12Body() + "}",
       "Не удаётся спросить согласие пользователя (параметр pinentry): программа не найдена; установите графическую "
       "программу запроса (пакет pinentry-gnome3, pinentry-qt или pinentry-gtk2) или pinentry-curses для работы в "
       "терминале; документ не подписан"},
      {"unknown policy", Asking(P12Body(), "maybe"), "параметр «consent» должен быть одним из: ask, allow, deny"},
      {"a PIN in the settings", "{\"consent\": \"allow\", \"key\": {\"source\": \"pkcs11\", \"token\": \"t\", \"pin\": \"1234\"}}",
       "параметр «key.pin» может быть только \"ask\""},
      {"a PIN asked and a PIN file", "{\"key\": {\"source\": \"pkcs11\", \"token\": \"t\", \"pin\": \"ask\", \"pinFile\": \"p\"}}",
       "параметр «key.pin» и key.pinFile не задаются вместе"},
      {"a dialog that waits too long", Asking(P12Body() + ", \"consentTimeoutSeconds\": 86400"),
       "параметр «consentTimeoutSeconds» должен быть числом от 10 до 3600"},
  };
  for (const Case& c : cases) {
    ISignServicePtr service = CreateService(c.settings);
    IBinaryCryptoContextPtr context(service->CreateBinaryContext(), false);
    try {
      const _bstr_t sig = context->SignData(_bstr_t(doc.c_str()), U("text"), U(""), U(""), 1);
      EXPECT_TRUE(c.error.empty()) << c.what << ": signed";
      EXPECT_EQ(OpensslVerify(Utf8(sig), "policy test"), 0) << c.what;
    } catch (const _com_error& e) {
      EXPECT_NE(ErrorText(e).find(c.error), std::string::npos) << c.what << ": " << ErrorText(e);
      EXPECT_FALSE(c.error.empty()) << c.what << ": " << ErrorText(e);
      EXPECT_EQ(ErrorText(e).find("/nonexistent"), std::string::npos) << "a path reached the caller";
    }
  }
  // No case showed a dialog: "allow" signs without asking, and the others fail before any dialog.
  EXPECT_TRUE(Dialogs().empty()) << "no policy case showed a dialog";
}

class TokenConsentTest : public ConsentTest {
 protected:
  static bool SoftHsm() {
    return Shell("command -v softhsm2-util && command -v pkcs11-tool && test -e /usr/lib/softhsm/libsofthsm2.so") == 0;
  }
  // A SoftHSM2 token with one RSA key and certificate (issued by the test CA) per label; the
  // certificates are left as LABEL.pem.
  static void MakeToken(const std::string& token, const std::string& pin, const std::vector<std::string>& labels) {
    fs::create_directories(g_dir / "tokens");
    WriteFile(g_dir / "softhsm2.conf", "directories.tokendir = " + (g_dir / "tokens").string() +
                                           "\nobjectstore.backend = file\nlog.level = ERROR\n");
    setenv("SOFTHSM2_CONF", (g_dir / "softhsm2.conf").c_str(), 1);
    ASSERT_EQ(Shell("softhsm2-util --init-token --free --label " + token + " --pin " + pin + " --so-pin 5678"), 0);
    const std::string module = " --module /usr/lib/softhsm/libsofthsm2.so --token-label " + token + " --login --pin " + pin + " ";
    int id = 0;
    for (const std::string& label : labels) {
      // Ids "01", "02", ..., one per label, pair each key with its certificate on the token.
      const std::string hex_id = "0" + std::to_string(++id);
      ASSERT_EQ(Shell("pkcs11-tool" + module + "--keypairgen --key-type rsa:2048 --id " + hex_id + " --label " + label), 0);
      ASSERT_EQ(Shell("openssl req -new -engine pkcs11 -keyform engine -key 'pkcs11:token=" + token + ";object=" + label +
                      ";type=private;pin-value=" + pin + "' -subj /CN=" + label + " -out " + label +
                      ".csr && openssl x509 -req -in " + label + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 "
                      "-outform DER -out " + label + ".der && openssl x509 -inform DER -in " + label + ".der -out " + label +
                      ".pem"),
                0);
      ASSERT_EQ(Shell("pkcs11-tool" + module + "--write-object " + label + ".der --type cert --id " + hex_id + " --label " +
                      label),
                0);
    }
  }
  static std::string TokenBody(const std::string& token, const std::string& rest) {
    return "\"key\": {\"source\": \"pkcs11\", \"token\": \"" + token + "\"" + rest + "}";
  }
  // Counts the recorded dialogs of one command, such as GETPIN, across the whole test.
  std::size_t Count(const std::string& command) {
    std::size_t n = 0;
    for (const std::string& d : Dialogs()) n += d.find("\"command\":\"" + command + "\"") != std::string::npos ? 1 : 0;
    return n;
  }
};

TEST_F(TokenConsentTest, ThePinIsAskedOncePerContextAgainAfterAWrongOneAndKeptNowhere) {
  if (!SoftHsm()) GTEST_SKIP() << "SoftHSM2 or OpenSC tools are not installed";
  const std::string pin = "735194";
  MakeToken("pin-test", pin, {"signkey"});
  // No key.object: the token's one signing certificate is the signer's.
  ISignServicePtr service = CreateService(Asking(TokenBody("pin-test", ", \"pin\": \"ask\"")));
  const _bstr_t doc(Base64("token document").c_str());
  const auto sign = [&](IBinaryCryptoContext* context, long flag) {
    return Utf8(context->SignData(doc, U("text"), U(""), U(""), flag));
  };

  IBinaryCryptoContextPtr first(service->CreateBinaryContext(), false);
  Parameters(first, "Договор", "https://sign.example.org", false);
  // Consent, a wrong PIN, then the right PIN: three dialogs for one signing.
  Script("ok\npin 000000\npin " + pin + "\n");
  EXPECT_EQ(OpensslVerify(sign(first, 1), "token document"), 0);
  auto dialogs = Dialogs();
  ASSERT_EQ(dialogs.size(), 3u);
  // Consent first (the certificate is read without a login), then the PIN.
  EXPECT_NE(dialogs[0].find("\"command\":\"CONFIRM\""), std::string::npos);
  EXPECT_NE(dialogs[0].find("Подписант: CN=signkey"), std::string::npos) << dialogs[0];
  EXPECT_NE(dialogs[1].find("\"command\":\"GETPIN\""), std::string::npos);
  EXPECT_NE(dialogs[1].find("Для подписи нужен PIN-код токена «pin-test»"), std::string::npos) << dialogs[1];
  EXPECT_EQ(dialogs[1].find("\"error\""), std::string::npos);
  // The wrong PIN: SoftHSM2's counter says tries are low, and the user is told both.
  EXPECT_NE(dialogs[2].find("\"error\":\"Неверный PIN-код.\""), std::string::npos) << dialogs[2];
  EXPECT_NE(dialogs[2].find("попыток до блокировки токена осталось мало"), std::string::npos) << dialogs[2];

  // Once per context: the next signing asks for consent only.
  Script("ok\n");
  // Flag 0 still asks for consent, but the PIN entered earlier holds for the rest of this context.
  EXPECT_EQ(OpensslVerify(sign(first, 0), "token document"), 0);
  EXPECT_EQ(Dialogs().size(), 4u);
  // Both GETPIN dialogs so far come from the first signing.
  EXPECT_EQ(Count("GETPIN"), 2u);
  first->CloseContext();

  // A new context asks again; the right PIN reset the token's counter.
  IBinaryCryptoContextPtr second(service->CreateBinaryContext(), false);
  Script("ok\npin " + pin + "\n");
  EXPECT_EQ(OpensslVerify(sign(second, 0), "token document"), 0);
  dialogs = Dialogs();
  ASSERT_EQ(dialogs.size(), 6u);
  EXPECT_NE(dialogs[5].find("\"command\":\"GETPIN\""), std::string::npos);
  EXPECT_EQ(dialogs[5].find("осталось мало"), std::string::npos) << dialogs[5];
  second->CloseContext();

  struct Case {
    const char* what;
    std::string answers;
    long flag;
    std::string error;
    std::size_t pins_asked;
  };
  // Each case opens a new context. Refusing the PIN fails after one GETPIN, refusing the signing
  // fails before any, and three wrong PINs end after three asks.
  const Case cases[] = {
      {"PIN refused", "ok\ncancel\n", 0, "Пользователь отказался от ввода PIN-кода; документ не подписан", 1},
      {"signing refused: the key is never unlocked", "cancel\n", 1, "Пользователь отказался от подписи", 0},
      {"three wrong PINs", "ok\npin 111111\npin 222222\npin 333333\n", 0, "Неверный PIN-код токена «pin-test»", 3},
  };
  for (const Case& c : cases) {
    IBinaryCryptoContextPtr context(service->CreateBinaryContext(), false);
    Script(c.answers);
    const std::size_t before = Count("GETPIN");
    const std::string error = FailureOf([&] { sign(context, c.flag); }, c.what);
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_EQ(Count("GETPIN") - before, c.pins_asked) << c.what;
    context->CloseContext();
  }

  // The PIN was never written anywhere and is not in the environment.
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(g_dir)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(ReadFile(entry.path()).find(pin), std::string::npos) << entry.path();
  }
  EXPECT_GT(files, 10u);
  for (char** e = environ; *e != nullptr; ++e) EXPECT_EQ(std::string(*e).find(pin), std::string::npos) << *e;
}

TEST_F(TokenConsentTest, SeveralCertificatesAreListedUntilTheSettingsChooseOne) {
  if (!SoftHsm()) GTEST_SKIP() << "SoftHSM2 or OpenSC tools are not installed";
  MakeToken("two-certs", "1234", {"first", "second"});
  WriteFile(g_dir / "token-pin.txt", "1234\n");
  const std::string pin_file = ", \"pinFile\": \"" + (g_dir / "token-pin.txt").string() + "\"";
  const _bstr_t doc(Base64("two").c_str());

  // Policy "allow" and a PIN file, so no dialog appears. The error must list each certificate's
  // label, subject and expiry.
  ISignServicePtr unchosen = CreateService(Asking(TokenBody("two-certs", pin_file), "allow"));
  IBinaryCryptoContextPtr context(unchosen->CreateBinaryContext(), false);
  const std::string error = FailureOf([&] { context->SignData(doc, U("text"), U(""), U(""), 0); }, "two certificates");
  for (const char* part : {"На токене «two-certs» несколько сертификатов для подписи; укажите метку нужного в параметре key.object:",
                           "\n• «first»: CN=first, действителен до ", "\n• «second»: CN=second, действителен до "}) {
    EXPECT_NE(error.find(part), std::string::npos) << part << "\n" << error;
  }

  // The same list for `signbridge doctor`, from the library's export.
  void* library = dlopen(SB_SERVICE_LIBRARY, RTLD_NOW);
  auto list = reinterpret_cast<char* (*)(const char*)>(dlsym(library, "SignbridgeTokenCertificates"));
  ASSERT_NE(list, nullptr);
  char* text = list(("{" + TokenBody("two-certs", "") + "}").c_str());
  ASSERT_NE(text, nullptr);
  const std::string listed = text;
  free(text);
  EXPECT_NE(listed.find("\"label\":\"first\""), std::string::npos) << listed;
  EXPECT_NE(listed.find("\"subject\":\"CN=second\""), std::string::npos) << listed;
  EXPECT_NE(listed.find("\"notAfter\":\""), std::string::npos) << listed;

  // key.object picks "second", and the signature verifies with that certificate.
  ISignServicePtr chosen = CreateService(Asking(TokenBody("two-certs", ", \"object\": \"second\"" + pin_file), "allow"));
  IBinaryCryptoContextPtr good(chosen->CreateBinaryContext(), false);
  const _bstr_t signature = good->SignData(doc, U("text"), U(""), U(""), 0);
  EXPECT_EQ(good->VerifyData(doc, U(""), signature, _bstr_t(ReadFile(g_dir / "second.pem").c_str()), 0), VARIANT_TRUE);
}

#ifdef SB_PINPAD_MODULE
// A reader with its own keypad gets no PIN from the service: the user is told to type it there.
TEST_F(TokenConsentTest, APinPadReaderIsLoggedInWithoutAPinFromTheService) {
  if (!SoftHsm()) GTEST_SKIP() << "SoftHSM2 or OpenSC tools are not installed";
  MakeToken("pad", "246810", {"padkey"});
  // The keypad file supplies the PIN as if typed on the reader. The settings hold neither pin nor
  // pinFile.
  WriteFile(g_dir / "keypad", "246810\n");  // what the user types on the reader
  setenv("SB_PINPAD_PIN_FILE", (g_dir / "keypad").c_str(), 1);
  ISignServicePtr service = CreateService(
      Asking(TokenBody("pad", ", \"module\": \"" + std::string(SB_PINPAD_MODULE) + "\"")));
  const _bstr_t doc(Base64("pad document").c_str());

  IBinaryCryptoContextPtr refused(service->CreateBinaryContext(), false);
  // "cancel" answers the reader notice that follows the consent, so the login is refused.
  Script("ok\ncancel\n");
  EXPECT_EQ(FailureOf([&] { refused->SignData(doc, U("text"), U(""), U(""), 0); }, "pad refused"),
            "Пользователь отказался от ввода PIN-кода; документ не подписан");
  refused->CloseContext();

  IBinaryCryptoContextPtr context(service->CreateBinaryContext(), false);
  Script("ok\nok\n");
  EXPECT_EQ(OpensslVerify(Utf8(context->SignData(doc, U("text"), U(""), U(""), 0)), "pad document"), 0);
  const auto all = Dialogs();
  ASSERT_EQ(all.size(), 4u);
  // Dialogs 1 and 3 are the reader notices. Each one follows its signing's consent dialog.
  const std::vector<std::string> dialogs = {all[1], all[3]};  // each after the signing's consent
  for (const std::string& d : dialogs) {
    EXPECT_NE(d.find("Токен «pad» подключён к считывателю с клавиатурой"), std::string::npos) << d;
    EXPECT_NE(d.find("наберите PIN-код на клавиатуре считывателя"), std::string::npos) << d;
  }
  EXPECT_EQ(Count("GETPIN"), 0u) << "the service never asks for the PIN itself";
  unsetenv("SB_PINPAD_PIN_FILE");
}

// A refusal signs nothing: the token, which counts its signatures, makes none.
TEST_F(TokenConsentTest, ARefusedSigningNeverReachesTheToken) {
  if (!SoftHsm()) GTEST_SKIP() << "SoftHSM2 or OpenSC tools are not installed";
  unsetenv("SB_PINPAD_PIN_FILE");
  MakeToken("counted", "1234", {"countkey"});
  WriteFile(g_dir / "counted-pin.txt", "1234\n");
  const fs::path made = g_dir / "token-signatures";
  fs::remove(made);
  // The token module appends one line per signature it makes. The lambda counts lines, 0 while the
  // file does not exist.
  setenv("SB_TOKEN_SIGNATURES_FILE", made.c_str(), 1);
  const auto signatures = [&] {
    const std::string text = fs::exists(made) ? ReadFile(made) : std::string();
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  ISignServicePtr service = CreateService(Asking(TokenBody(
      "counted", ", \"module\": \"" + std::string(SB_PINPAD_MODULE) + "\", \"pinFile\": \"" +
                     (g_dir / "counted-pin.txt").string() + "\"")));
  const std::string document = "counted document";
  const _bstr_t doc(Base64(document).c_str());
  IBinaryCryptoContextPtr binary(service->CreateBinaryContext(), false);
  IXmlCryptoContextPtr xml(service->CreateXmlContext(), false);
  Parameters(binary, "Счёт", "https://sign.example.org", false);
  Parameters(xml, "Счёт", "https://sign.example.org", false);

  Script("ok\n");
  EXPECT_EQ(OpensslVerify(Utf8(binary->SignData(doc, U("text"), U(""), U(""), 1)), document), 0);
  ASSERT_EQ(signatures(), 1u) << "the token counts what it signs";

  // One "cancel" per refused signing: document, hash and XML.
  Script("cancel\ncancel\ncancel\n");
  const std::string hash = Hex(Sha256(document));
  const std::pair<const char*, std::function<void()>> refused[] = {
      {"document", [&] { binary->SignData(doc, U("text"), U(""), U(""), 1); }},
      {"hash", [&] { binary->SignHash(_bstr_t(hash.c_str()), U("text"), U(""), U("")); }},
      {"XML", [&] { xml->SignXml(AsHost(kXmlDocument), U(""), AsHost(kShowingStylesheet), U(""), U(""), U(""), U(""), U(""), 1); }},
  };
  for (const auto& [what, sign] : refused) {
    EXPECT_EQ(FailureOf(sign, what), "Пользователь отказался от подписи") << what;
    EXPECT_EQ(signatures(), 1u) << what << ": the token signed after a refusal";
  }
  // One consent from the signing that worked plus three refused ones. The PIN comes from a file,
  // so no GETPIN is shown.
  EXPECT_EQ(Dialogs().size(), 4u);
  unsetenv("SB_TOKEN_SIGNATURES_FILE");
}
#endif

// ---------------------------------------------------------------------------------------------
// Consent and PIN answers through the whole service: what the caller is told, what the log keeps,
// and which dialogs are shown at all.

namespace {

// The log's text, or empty while none has been written.
std::string ServiceLogText() {
  const fs::path path = g_dir / "state" / "signbridge" / "openssl-service.log";
  return fs::exists(path) ? ReadFile(path) : std::string();
}

// What a call that may fail was told; empty when it did not fail.
std::string ErrorOrNothing(const std::function<void()>& call) {
  try {
    call();
  } catch (const _com_error& e) {
    return Utf8(e.Description());
  }
  return {};
}

// The "command" of each dialog in `dialogs`, in order.
std::vector<std::string> Commands(const std::vector<std::string>& dialogs) {
  std::vector<std::string> out;
  for (const std::string& d : dialogs) {
    for (const char* command : {"CONFIRM", "MESSAGE", "GETPIN"}) {
      if (d.find("\"command\":\"" + std::string(command) + "\"") != std::string::npos) out.push_back(command);
    }
  }
  return out;
}

}  // namespace

// A dialog nobody answered is not a refusal: the caller and the log each learn which it was.
TEST_F(ConsentTest, ATimedOutDialogIsToldApartFromARefusal) {
  // A 45-second timeout, so the timeout message names 45.
  ISignServicePtr service = CreateService(Asking(P12Body() + ", \"consentTimeoutSeconds\": 45"));
  IBinaryCryptoContextPtr context(service->CreateBinaryContext(), false);
  const _bstr_t doc(Base64("answers").c_str());
  struct Case {
    const char* what;
    const char* answer;
    std::string error;
  };
  const Case cases[] = {
      {"cancelled", "cancel", "Пользователь отказался от подписи"},
      {"not confirmed", "no", "Пользователь отказался от подписи"},
      {"timed out", "timeout", "Пользователь не ответил на запрос подписи за 45 с; документ не подписан"},
  };
  for (const Case& c : cases) {
    Script(std::string(c.answer) + "\n");
    // Only the log text written after this point is checked: exactly one line per refusal.
    const std::size_t before = ServiceLogText().size();
    try {
      context->SignData(doc, U("text"), U(""), U(""), 1);
      ADD_FAILURE() << c.what << ": signed";
    } catch (const _com_error& e) {
      EXPECT_EQ(e.Error(), E_ABORT) << c.what;
      EXPECT_EQ(ErrorText(e), c.error) << c.what;
    }
    const std::string logged = ServiceLogText().substr(before);
    // The line ends with the description and no " | detail" part.
    EXPECT_TRUE(logged.ends_with("] " + c.error + "\n")) << c.what << ": " << logged;
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << c.what << ": " << logged;
  }
}

// The message after a signing: only under "ask", only with ShowOperationResult, only after a
// signing that was made; whatever happens to it, the signature is returned.
TEST_F(ConsentTest, TheResultMessageIsShownWhereItBelongsOnly) {
  enum class Sign { kDocument, kHash, kXml };
  struct Case {
    const char* what;
    const char* policy;
    bool show;
    long flag;
    Sign sign;
    const char* answers;
    std::vector<std::string> dialogs;
    bool signs;
  };
  // A MESSAGE appears only under "ask", only with ShowOperationResult, and only after a signing
  // that was made. A closed or failed message still returns the signature.
  const Case cases[] = {
      {"ask, asked and shown", "ask", true, 1, Sign::kDocument, "ok\nok\n", {"CONFIRM", "MESSAGE"}, true},
      {"ask, the document's text left out: still asked", "ask", true, 0, Sign::kDocument, "ok\nok\n",
       {"CONFIRM", "MESSAGE"}, true},
      {"ask, asked, not shown", "ask", false, 1, Sign::kDocument, "ok\n", {"CONFIRM"}, true},
      {"ask, a hash", "ask", true, 0, Sign::kHash, "ok\nok\n", {"CONFIRM", "MESSAGE"}, true},
      {"ask, XML", "ask", true, 1, Sign::kXml, "ok\nok\n", {"CONFIRM", "MESSAGE"}, true},
      {"ask, refused: nothing to confirm", "ask", true, 1, Sign::kDocument, "cancel\nok\n", {"CONFIRM"}, false},
      {"ask, the message closed", "ask", true, 1, Sign::kDocument, "ok\ncancel\n", {"CONFIRM", "MESSAGE"}, true},
      {"ask, the message fails", "ask", true, 1, Sign::kDocument, "ok\nfail\n", {"CONFIRM", "MESSAGE"}, true},
      {"allow", "allow", true, 1, Sign::kDocument, "ok\n", {}, true},
      {"allow, a hash", "allow", true, 0, Sign::kHash, "ok\n", {}, true},
      {"allow, XML", "allow", true, 1, Sign::kXml, "ok\n", {}, true},
  };
  const std::string document = "result message";
  for (const Case& c : cases) {
    ISignServicePtr service = CreateService(Asking(P12Body(), c.policy));
    IBinaryCryptoContextPtr binary(service->CreateBinaryContext(), false);
    IXmlCryptoContextPtr xml(service->CreateXmlContext(), false);
    Parameters(binary, "Акт", "https://sign.example.org", c.show);
    Parameters(xml, "Акт", "https://sign.example.org", c.show);
    Script(c.answers);
    const std::size_t before = Dialogs().size();
    std::string signature;
    const std::string error = ErrorOrNothing([&] {
          switch (c.sign) {
            case Sign::kDocument:
              signature = Utf8(binary->SignData(_bstr_t(Base64(document).c_str()), U("text"), U(""), U(""), c.flag));
              break;
            case Sign::kHash:
              signature = Utf8(binary->SignHash(_bstr_t(Hex(Sha256(document)).c_str()), U("text"), U(""), U("")));
              break;
            case Sign::kXml:
              signature = Utf8(xml->SignXml(AsHost(kXmlDocument), U("#data"), AsHost(kShowingStylesheet), U(""), U(""),
                                            U(""), U(""), U(""), c.flag));
              break;
          }
        });
    // A non-empty signature means the call signed; `error` is shown when it did not.
    EXPECT_EQ(!signature.empty(), c.signs) << c.what << ": " << error;
    const auto dialogs = Dialogs();
    // Only the dialogs this case added are compared.
    const auto shown = Commands(std::vector<std::string>(dialogs.begin() + static_cast<long>(before), dialogs.end()));
    EXPECT_EQ(shown, c.dialogs) << c.what;
    if (!shown.empty() && shown.back() == "MESSAGE") {
      EXPECT_NE(dialogs.back().find("«Акт» подписан.\\nПодписант: CN=signer"), std::string::npos) << c.what << dialogs.back();
    }
  }
}

#ifdef SB_PINPAD_MODULE
// A token that counts wrong PINs (the test module's counter): the user is told when tries run
// low and when one is left; a locked token is not asked at all.
TEST_F(TokenConsentTest, WrongPinsCountDownToTheLastTryAndALockedToken) {
  if (!SoftHsm()) GTEST_SKIP() << "SoftHSM2 or OpenSC tools are not installed";
  unsetenv("SB_PINPAD_PIN_FILE");
  MakeToken("tries", "1234", {"trykey"});
  const fs::path tries = g_dir / "pin-tries";
  // The test module reads the remaining tries from this file and writes them back.
  setenv("SB_TOKEN_PIN_TRIES_FILE", tries.c_str(), 1);
  ISignServicePtr service = CreateService(Asking(
      TokenBody("tries", ", \"module\": \"" + std::string(SB_PINPAD_MODULE) + "\", \"pin\": \"ask\""), "allow"));
  const std::string few = "попыток до блокировки токена осталось мало";
  const std::string last = "Осталась последняя попытка";
  struct Case {
    const char* what;
    const char* tries_before;
    const char* answers;
    std::string error;                  // empty: signed
    std::vector<std::string> warnings;  // per PIN dialog: what it says of the tries ("" nothing)
    const char* tries_after;
  };
  // From 3 tries, the first PIN dialog warns of nothing, the second (2 left) of few tries, the
  // third (1 left) of the last one. A right PIN resets the count to 3, a wrong one at the last try
  // locks the token at 0, and a locked token gets no PIN dialog.
  const Case cases[] = {
      {"three wrong PINs", "3", "pin 1\npin 2\npin 3\n", "Неверный PIN-код токена «tries»", {"", few, last}, "0"},
      {"a locked token is not asked", "0", "pin 1234\n", "PIN-код токена «tries» заблокирован", {}, "0"},
      {"a wrong PIN at the last try locks it", "1", "pin 1\npin 1234\n", "PIN-код токена «tries» заблокирован", {last},
       "0"},
      {"the right PIN at the last try", "1", "pin 1234\n", "", {last}, "3"},
      {"the right PIN after two wrong ones", "3", "pin 1\npin 2\npin 1234\n", "", {"", few, last}, "3"},
  };
  for (const Case& c : cases) {
    WriteFile(tries, std::string(c.tries_before) + "\n");
    Script(c.answers);
    const std::size_t before = Dialogs().size();
    IBinaryCryptoContextPtr context(service->CreateBinaryContext(), false);
    std::string signature;
    const std::string error = ErrorOrNothing(
        [&] { signature = Utf8(context->SignData(_bstr_t(Base64("tries").c_str()), U("text"), U(""), U(""), 0)); });
    if (c.error.empty()) {
      EXPECT_EQ(OpensslVerify(signature, "tries"), 0) << c.what << ": " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.what;
    }
    const auto dialogs = Dialogs();
    ASSERT_EQ(dialogs.size() - before, c.warnings.size()) << c.what;
    for (std::size_t i = 0; i < c.warnings.size(); ++i) {
      const std::string& d = dialogs[before + i];
      EXPECT_NE(d.find("\"command\":\"GETPIN\""), std::string::npos) << c.what << ": " << d;
      for (const std::string& warning : {few, last}) {
        EXPECT_EQ(d.find(warning) != std::string::npos, warning == c.warnings[i]) << c.what << ", dialog " << i << ": " << d;
      }
      // The first PIN dialog carries no error; each later one reports that the PIN before it was
      // wrong.
      EXPECT_EQ(d.find("\"error\":\"Неверный PIN-код.\"") != std::string::npos, i > 0) << c.what << ", dialog " << i;
    }
    // The tries file after the case, "3" after a right PIN and "0" after a lock.
    EXPECT_EQ(ReadFile(tries), std::string(c.tries_after) + "\n") << c.what;
    context->CloseContext();
  }
  unsetenv("SB_TOKEN_PIN_TRIES_FILE");
}
#endif
