// Fuzzes the default signing service's XML path: the bytes are a document, a stylesheet, an
// element reference and a signed-properties fragment, separated by zero bytes. Each input is
// signed under small limits with a key made at start, and a signature that was made is verified
// again. Every failure must be the service's own error with a description; nothing may crash,
// leak or run past the limits (libFuzzer's -timeout catches a run that does).

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "services/openssl/credentials.h"
#include "services/openssl/service_error.h"
#include "services/openssl/settings.h"
#include "services/openssl/xml_signer.h"

namespace {

using namespace sb::openssl_service;

struct Fixture {
  Credentials credentials;
  Settings settings;
  const EVP_MD* md = nullptr;
};

// An EC P-256 key with a self-signed certificate: fast to make and to use.
std::unique_ptr<Fixture> MakeFixture() {
  auto f = std::make_unique<Fixture>();
  InitializeCrypto();
  InitializeXml();
  f->credentials.key.reset(EVP_EC_gen("P-256"));
  f->credentials.certificate.reset(X509_new());
  f->credentials.chain.reset(sk_X509_new_null());
  X509* cert = f->credentials.certificate.get();
  if (!f->credentials.key || cert == nullptr) std::abort();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fuzz"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, f->credentials.key.get());
  if (X509_sign(cert, f->credentials.key.get(), EVP_sha256()) <= 0) std::abort();
  // Small limits: every input stays fast, and the limits themselves are exercised.
  f->settings.xml.max_bytes = 64 * 1024;
  f->settings.xml.max_nodes = 4000;
  f->settings.xml.max_attributes = 64;
  f->settings.xml.max_depth = 64;
  f->settings.xslt.time_ms = 250;
  f->settings.xslt.memory_bytes = 8u << 20;
  f->settings.xslt.operations = 200000;
  f->settings.digest = "sha256";
  f->md = SigningDigest(f->credentials, f->settings);
  return f;
}

Fixture* g_fixture = nullptr;

std::vector<std::string> Split(std::string_view data, std::size_t parts) {
  std::vector<std::string> out;
  while (out.size() + 1 < parts) {
    const std::size_t at = data.find('\0');
    if (at == std::string_view::npos) break;
    out.emplace_back(data.substr(0, at));
    data.remove_prefix(at + 1);
  }
  out.emplace_back(data);
  out.resize(parts);
  return out;
}

void CheckFailure(const ServiceError& e) {
  const std::string_view text = e.what();
  // A description of its own, and never a local path.
  if (text.empty() || text.find("/tmp/") != std::string_view::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("XDG_STATE_HOME", "/nonexistent", 1);
  g_fixture = MakeFixture().release();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> parts = Split({reinterpret_cast<const char*>(data), size}, 4);
  XmlSignRequest request;
  request.document = parts[0];
  request.xslt = parts[1];
  request.element_uri = parts[2];
  request.signed_properties = parts[3];
  const Fixture& f = *g_fixture;
  std::string signature;
  try {
    signature = SignXmlDocument(f.credentials, f.md, f.settings, request);
  } catch (const ServiceError& e) {
    CheckFailure(e);
    return 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
  if (signature.find("<Signature") != 0) std::abort();
  try {
    (void)VerifyXmlDocument(f.settings, request.document, request.xslt, signature, f.credentials.certificate.get());
  } catch (const ServiceError& e) {
    CheckFailure(e);
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
