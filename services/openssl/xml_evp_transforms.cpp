/*
 * Builds xmlsec1 transform classes for XML-DSig signature and digest methods that compute their
 * results with OpenSSL EVP calls, and installs them in xmlsec1's global transform list in place of
 * any class with the same href. A signature transform collects every pushed byte in a heap State
 * stored just after the xmlSecTransform object. On the last chunk it either signs those bytes with
 * the thread's current key or keeps them for the later verify call. A digest transform streams its
 * bytes into an EVP digest context. The key and an optional sign permission come from thread_local
 * pointers that ScopedEvpKey sets and restores, so RegisterEvpTransforms must run before any
 * lookup, and signing or verifying must happen on the thread that holds a live ScopedEvpKey.
 */
#include "services/openssl/xml_evp_transforms.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <xmlsec/buffer.h>
#include <xmlsec/keys.h>
#include <xmlsec/list.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

namespace sb::openssl_service {

namespace {

// Key used by every EVP transform on this thread; null outside a ScopedEvpKey, and then Sign and
// VerifySignature return false.
thread_local EVP_PKEY* t_key = nullptr;
// Points at the may_sign_ member of the innermost live ScopedEvpKey, so it is valid only while
// that object lives.
thread_local const std::function<bool()>* t_may_sign = nullptr;

const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// One row per method: the class name and href, the name passed to EVP_get_digestbyname, and the
// base id the key must have.
struct Method {
  const char* name;
  const char* href;
  const char* digest;  // OpenSSL digest name
  int key_type;        // EVP_PKEY_RSA, EVP_PKEY_EC or a GOST key NID; 0 for digest methods
};

// Row i here pairs with slot i of g_signature_klasses; SignatureMethodOf and EvpSignatureMethod
// depend on that pairing.
constexpr std::array<Method, 8> kSignatureMethods{{
    {"rsa-sha256", "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256", "SHA256", EVP_PKEY_RSA},
    {"rsa-sha384", "http://www.w3.org/2001/04/xmldsig-more#rsa-sha384", "SHA384", EVP_PKEY_RSA},
    {"rsa-sha512", "http://www.w3.org/2001/04/xmldsig-more#rsa-sha512", "SHA512", EVP_PKEY_RSA},
    {"ecdsa-sha256", "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha256", "SHA256", EVP_PKEY_EC},
    {"ecdsa-sha384", "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha384", "SHA384", EVP_PKEY_EC},
    {"ecdsa-sha512", "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha512", "SHA512", EVP_PKEY_EC},
    {"gostr34102012-gostr34112012-256", "urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34102012-gostr34112012-256",
     "md_gost12_256", NID_id_GostR3410_2012_256},
    {"gostr34102012-gostr34112012-512", "urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34102012-gostr34112012-512",
     "md_gost12_512", NID_id_GostR3410_2012_512},
}};

// Row i pairs with slot i of g_digest_klasses; digest rows need no key, hence key_type 0.
constexpr std::array<Method, 2> kDigestMethods{{
    {"gostr34112012-256", "urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34112012-256", "md_gost12_256", 0},
    {"gostr34112012-512", "urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34112012-512", "md_gost12_512", 0},
}};

// The state behind each transform object: the bytes to sign (SignedInfo is small) or a digest.
struct State {
  // For a signature transform, all pushed bytes; for a verifying digest transform, the finished
  // digest that DigestVerify compares.
  std::string data;
  // Created on the first DigestExecute call and freed in Finalize.
  EVP_MD_CTX* md_ctx = nullptr;
};

// The State pointer lives in the bytes right after the xmlSecTransform, which is why MakeKlass
// sets objSize to sizeof(xmlSecTransform) plus sizeof(State*); returning a reference lets
// Initialize and Finalize write the slot.
State*& StateOf(xmlSecTransformPtr t) {
  return *reinterpret_cast<State**>(reinterpret_cast<unsigned char*>(t) + sizeof(xmlSecTransform));
}

// Filled by RegisterEvpTransforms; the address of each slot is its transform id, so these arrays
// stay at fixed static storage for the life of the program.
std::array<_xmlSecTransformKlass, kSignatureMethods.size()> g_signature_klasses{};
std::array<_xmlSecTransformKlass, kDigestMethods.size()> g_digest_klasses{};

// Finds the row by comparing the transform's class pointer with each slot address; null for any
// class not built here.
const Method* SignatureMethodOf(xmlSecTransformPtr t) {
  for (std::size_t i = 0; i < g_signature_klasses.size(); ++i) {
    if (t->id == &g_signature_klasses[i]) return &kSignatureMethods[i];
  }
  return nullptr;
}
const Method* DigestMethodOf(xmlSecTransformPtr t) {
  for (std::size_t i = 0; i < g_digest_klasses.size(); ++i) {
    if (t->id == &g_digest_klasses[i]) return &kDigestMethods[i];
  }
  return nullptr;
}

// Allocated with nothrow new because xmlsec1 calls this from C code; -1 reports the failed
// allocation.
int Initialize(xmlSecTransformPtr t) {
  StateOf(t) = new (std::nothrow) State();
  return StateOf(t) != nullptr ? 0 : -1;
}
// EVP_MD_CTX_free accepts null, so a digest that never started is fine; nulling the slot makes a
// second call do nothing.
void Finalize(xmlSecTransformPtr t) {
  State* s = StateOf(t);
  if (s != nullptr) {
    EVP_MD_CTX_free(s->md_ctx);
    delete s;
  }
  StateOf(t) = nullptr;
}

// No particular key type is requested, only the usage that matches the operation, because these
// methods take their key from t_key and not from the key xmlsec1 finds.
int SetKeyRequirements(xmlSecTransformPtr t, xmlSecKeyReqPtr req) {
  req->keyId = xmlSecKeyDataIdUnknown;
  req->keyType = xmlSecKeyDataTypeUnknown;
  req->keyUsage = t->operation == xmlSecTransformOperationSign ? xmlSecKeyUsageSign : xmlSecKeyUsageVerify;
  return 0;
}
// Accepts any key object, since Sign and VerifySignature read t_key instead.
int SetKey(xmlSecTransformPtr, xmlSecKeyPtr) { return 0; }

// Size in bytes of one ECDSA signature half for this key.
std::size_t HalfSize(EVP_PKEY* key) { return static_cast<std::size_t>((EVP_PKEY_get_bits(key) + 7) / 8); }

// Signs all of `data` in one EVP_DigestSign call: first with a null buffer to learn the maximum
// size, then into a buffer of that size. Returns false when no key is set, the digest name is
// unknown, or the key's base id differs from the method's, e.g. an EC key given to rsa-sha256.
bool Sign(const Method& m, const std::string& data, std::string& out) {
  // Data that turned out wrong is not signed: the key is left alone and the value stays empty.
  // Not a failure of the transform (xmlsec1 loses memory when one fails while data is pushed into
  // it); whoever started the signing knows what went wrong and throws the result away.
  if (t_may_sign != nullptr && *t_may_sign && !(*t_may_sign)()) {
    out.clear();
    return true;
  }
  EVP_PKEY* key = t_key;
  const EVP_MD* md = EVP_get_digestbyname(m.digest);
  if (key == nullptr || md == nullptr || EVP_PKEY_get_base_id(key) != m.key_type) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t size = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return false;
  }
  std::string sig(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return false;
  }
  // The second call may write fewer bytes than the first reported, because DER ECDSA signatures
  // vary in length, so the string is shrunk to the written size.
  sig.resize(size);
  if (m.key_type == EVP_PKEY_EC) {
    // XML-DSig wants r || s, each padded to the key size, not DER.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
    if (es == nullptr) return false;
    // Example: a P-256 key has 256 bits, so half is (256 + 7) / 8 = 32 and raw holds 64 bytes; a
    // P-521 key gives (521 + 7) / 8 = 66.
    const std::size_t half = HalfSize(key);
    std::string raw(2 * half, '\0');
    // BN_bn2binpad left-pads each number with zeros to exactly `half` bytes and returns -1 when it
    // does not fit.
    const bool ok =
        BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(half)) > 0 &&
        BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data()) + half, static_cast<int>(half)) > 0;
    ECDSA_SIG_free(es);
    if (!ok) return false;
    sig = raw;
  }
  out = sig;
  return true;
}

// Verifies with the thread's key. For ECDSA the XML value is r || s and must be exactly two halves
// long; it is rebuilt into DER before EVP_DigestVerify. A wrong signature and an internal failure
// both give false.
bool VerifySignature(const Method& m, const std::string& data, const xmlSecByte* value, xmlSecSize size) {
  EVP_PKEY* key = t_key;
  const EVP_MD* md = EVP_get_digestbyname(m.digest);
  if (key == nullptr || md == nullptr || EVP_PKEY_get_base_id(key) != m.key_type) return false;
  std::string sig(reinterpret_cast<const char*>(value), size);
  if (m.key_type == EVP_PKEY_EC) {
    const std::size_t half = HalfSize(key);
    if (sig.size() != 2 * half) return false;
    ECDSA_SIG* es = ECDSA_SIG_new();
    // BN_bin2bn reads big-endian bytes, so leading zero padding from the signer is harmless.
    BIGNUM* r = BN_bin2bn(value, static_cast<int>(half), nullptr);
    BIGNUM* s = BN_bin2bn(value + half, static_cast<int>(half), nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds, so on any failure all three
    // are freed separately; each free call accepts null.
    if (es == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(es, r, s) != 1) {
      BN_free(r);
      BN_free(s);
      ECDSA_SIG_free(es);
      return false;
    }
    unsigned char* der = nullptr;
    // With *der null, i2d_ECDSA_SIG allocates the output itself; it is released with OPENSSL_free
    // once copied.
    const int len = i2d_ECDSA_SIG(es, &der);
    ECDSA_SIG_free(es);
    if (len <= 0) return false;
    sig.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

// Called by xmlsec1 as input arrives, with `last` nonzero on the final chunk. Each chunk is moved
// from inBuf into state->data. At the end, signing writes the signature into outBuf, while
// verifying only marks the transform Finished so that SignatureVerify can use the data. Once
// Finished, further calls do nothing.
int SignatureExecute(xmlSecTransformPtr t, int last, xmlSecTransformCtxPtr) {
  State* state = StateOf(t);
  const Method* m = SignatureMethodOf(t);
  if (state == nullptr || m == nullptr) return -1;
  if (t->status == xmlSecTransformStatusNone) t->status = xmlSecTransformStatusWorking;
  if (t->status == xmlSecTransformStatusWorking) {
    const xmlSecSize n = xmlSecBufferGetSize(&t->inBuf);
    if (n > 0) {
      state->data.append(reinterpret_cast<const char*>(xmlSecBufferGetData(&t->inBuf)), n);
      // Emptying inBuf marks these bytes as consumed.
      xmlSecBufferRemoveHead(&t->inBuf, n);
    }
    if (last != 0) {
      if (t->operation == xmlSecTransformOperationSign) {
        std::string sig;
        // A refusal by may_sign still succeeds here, with an empty signature written to outBuf.
        if (!Sign(*m, state->data, sig)) return -1;
        if (xmlSecBufferSetData(&t->outBuf, reinterpret_cast<const xmlSecByte*>(sig.data()),
                                static_cast<xmlSecSize>(sig.size())) < 0) {
          return -1;
        }
      }
      t->status = xmlSecTransformStatusFinished;
    }
  }
  return 0;
}

// Runs only after SignatureExecute reached Finished. The outcome goes into the transform status as
// Ok or Fail, and 0 is returned even for a bad signature, since a negative return is kept for
// internal errors.
int SignatureVerify(xmlSecTransformPtr t, const xmlSecByte* data, xmlSecSize size, xmlSecTransformCtxPtr) {
  State* state = StateOf(t);
  const Method* m = SignatureMethodOf(t);
  if (state == nullptr || m == nullptr || t->status != xmlSecTransformStatusFinished) return -1;
  t->status = VerifySignature(*m, state->data, data, size) ? xmlSecTransformStatusOk : xmlSecTransformStatusFail;
  // Drops any OpenSSL errors left by a failed check so they do not stay queued on this thread.
  ERR_clear_error();
  return 0;
}

// Streams input into an EVP digest created on the first call. On the last chunk, signing writes
// the digest to outBuf, while verifying stores it in state->data for DigestVerify.
int DigestExecute(xmlSecTransformPtr t, int last, xmlSecTransformCtxPtr) {
  State* state = StateOf(t);
  const Method* m = DigestMethodOf(t);
  if (state == nullptr || m == nullptr) return -1;
  if (t->status == xmlSecTransformStatusNone) {
    const EVP_MD* md = EVP_get_digestbyname(m->digest);
    state->md_ctx = EVP_MD_CTX_new();
    // If initialisation fails after md_ctx was allocated, Finalize still frees it.
    if (md == nullptr || state->md_ctx == nullptr || EVP_DigestInit_ex(state->md_ctx, md, nullptr) != 1) return -1;
    t->status = xmlSecTransformStatusWorking;
  }
  if (t->status == xmlSecTransformStatusWorking) {
    const xmlSecSize n = xmlSecBufferGetSize(&t->inBuf);
    if (n > 0) {
      if (EVP_DigestUpdate(state->md_ctx, xmlSecBufferGetData(&t->inBuf), n) != 1) return -1;
      xmlSecBufferRemoveHead(&t->inBuf, n);
    }
    if (last != 0) {
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int size = 0;
      if (EVP_DigestFinal_ex(state->md_ctx, md, &size) != 1) return -1;
      if (t->operation == xmlSecTransformOperationSign) {
        if (xmlSecBufferSetData(&t->outBuf, md, size) < 0) return -1;
      } else {
        state->data.assign(reinterpret_cast<const char*>(md), size);
      }
      t->status = xmlSecTransformStatusFinished;
    }
  }
  return 0;
}

// The lengths are checked first, so a 32-byte stored digest against a 31-byte value fails without
// comparing bytes; equal lengths are compared in constant time with CRYPTO_memcmp.
int DigestVerify(xmlSecTransformPtr t, const xmlSecByte* data, xmlSecSize size, xmlSecTransformCtxPtr) {
  State* state = StateOf(t);
  if (state == nullptr || t->status != xmlSecTransformStatusFinished) return -1;
  const bool ok = state->data.size() == size && CRYPTO_memcmp(state->data.data(), data, size) == 0;
  t->status = ok ? xmlSecTransformStatusOk : xmlSecTransformStatusFail;
  return 0;
}

// objSize leaves room for the State pointer that StateOf reads. Digest classes get no key hooks,
// and push and pop use xmlsec1's default binary handlers, which call execute.
_xmlSecTransformKlass MakeKlass(const Method& m, bool signature) {
  _xmlSecTransformKlass k{};
  k.klassSize = sizeof(_xmlSecTransformKlass);
  k.objSize = sizeof(xmlSecTransform) + sizeof(State*);
  k.name = X(m.name);
  k.href = X(m.href);
  k.usage = signature ? xmlSecTransformUsageSignatureMethod : xmlSecTransformUsageDigestMethod;
  k.initialize = Initialize;
  k.finalize = Finalize;
  k.setKeyReq = signature ? SetKeyRequirements : nullptr;
  k.setKey = signature ? SetKey : nullptr;
  k.verify = signature ? SignatureVerify : DigestVerify;
  k.getDataType = xmlSecTransformDefaultGetDataType;
  k.pushBin = xmlSecTransformDefaultPushBin;
  k.popBin = xmlSecTransformDefaultPopBin;
  k.execute = signature ? SignatureExecute : DigestExecute;
  return k;
}

// Puts `klass` in place of the registered method with the same URI, or adds it.
bool Install(const xmlSecTransformKlass* klass) {
  // The list stores class pointers, not copies, so each klass must outlive every xmlsec1 use; the
  // static arrays here do.
  xmlSecPtrListPtr ids = xmlSecTransformIdsGet();
  if (ids == nullptr) return false;
  const xmlSecSize n = xmlSecPtrListGetSize(ids);
  for (xmlSecSize i = 0; i < n; ++i) {
    auto* id = static_cast<const xmlSecTransformKlass*>(xmlSecPtrListGetItem(ids, i));
    if (id != nullptr && id->href != nullptr && xmlStrEqual(id->href, klass->href) != 0) {
      // Only the first class with a matching href is replaced, and the function returns at once.
      return xmlSecPtrListSet(ids, const_cast<_xmlSecTransformKlass*>(klass), i) >= 0;
    }
  }
  return xmlSecTransformIdsRegister(klass) >= 0;
}

}  // namespace

// Builds each class from its table row before installing it and stops at the first failure,
// leaving earlier classes installed. A second call rebuilds the same entries, and the href match
// finds them in place.
bool RegisterEvpTransforms() {
  for (std::size_t i = 0; i < kSignatureMethods.size(); ++i) {
    g_signature_klasses[i] = MakeKlass(kSignatureMethods[i], true);
    if (!Install(&g_signature_klasses[i])) return false;
  }
  for (std::size_t i = 0; i < kDigestMethods.size(); ++i) {
    g_digest_klasses[i] = MakeKlass(kDigestMethods[i], false);
    if (!Install(&g_digest_klasses[i])) return false;
  }
  return true;
}

// Returns the first row whose key type equals the key's base id and whose digest has the same type
// as md; e.g. an EC key with SHA-384 gives ecdsa-sha384. Rows whose digest name
// EVP_get_digestbyname cannot resolve are skipped.
xmlSecTransformId EvpSignatureMethod(EVP_PKEY* key, const EVP_MD* md) {
  const int type = EVP_PKEY_get_base_id(key);
  for (std::size_t i = 0; i < kSignatureMethods.size(); ++i) {
    const EVP_MD* m = EVP_get_digestbyname(kSignatureMethods[i].digest);
    if (kSignatureMethods[i].key_type == type && m != nullptr && EVP_MD_get_type(m) == EVP_MD_get_type(md)) {
      return &g_signature_klasses[i];
    }
  }
  return nullptr;
}

// Only GOST digest rows exist here, so SHA-2 digests give null; DigestMethod in the signer maps
// those to xmlsec1's own classes.
xmlSecTransformId EvpDigestMethod(const EVP_MD* md) {
  for (std::size_t i = 0; i < kDigestMethods.size(); ++i) {
    const EVP_MD* m = EVP_get_digestbyname(kDigestMethods[i].digest);
    if (m != nullptr && EVP_MD_get_type(m) == EVP_MD_get_type(md)) return &g_digest_klasses[i];
  }
  return nullptr;
}

// The addresses are valid ids only after RegisterEvpTransforms has filled the slots; the signer
// adds them to a context's enabled list.
std::vector<xmlSecTransformId> EvpSignatureMethods() {
  std::vector<xmlSecTransformId> out;
  for (const auto& k : g_signature_klasses) out.push_back(&k);
  return out;
}

std::vector<xmlSecTransformId> EvpDigestMethods() {
  std::vector<xmlSecTransformId> out;
  for (const auto& k : g_digest_klasses) out.push_back(&k);
  return out;
}

// Saves the thread's previous key and predicate before installing this one's, so scopes nest.
// t_may_sign points at this object's own member, which is why copying is deleted.
ScopedEvpKey::ScopedEvpKey(EVP_PKEY* key, std::function<bool()> may_sign)
    : previous_(t_key), may_sign_(std::move(may_sign)), previous_may_sign_(t_may_sign) {
  t_key = key;
  t_may_sign = &may_sign_;
}
// Restores the outer scope's values, so scopes on one thread must end in reverse order of
// creation, as automatic objects do.
ScopedEvpKey::~ScopedEvpKey() {
  t_key = previous_;
  t_may_sign = previous_may_sign_;
}

}  // namespace sb::openssl_service
