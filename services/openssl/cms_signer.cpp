/*
 * Makes detached CMS SignedData signatures over a digest the caller has already computed, and
 * checks such signatures against an expected signer certificate. SignDigest starts an unfinished
 * SignedData with one signer and adds the signed attributes: the mime type, the caller's
 * attributes (parsed and checked by AddAttributes), then contentType and messageDigest. It then
 * signs, adds the unsigned attributes and, if enabled, a signature time-stamp, and returns base64
 * DER. VerifyCms runs the reverse path: it parses, picks the signer info of the certificate, and
 * checks its signature and messageDigest. It then checks the time-stamps (TimestampsHold) and, if
 * configured, the chain (ValidateChain). Refusals throw through FailInput or FailService, and the
 * OpenSSL error queue is cleared wherever a failure becomes a verdict or an input error.
 */
#include "services/openssl/cms_signer.h"

#include <json/reader.h>
#include <json/value.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <set>

#include "platform/text_conversion.h"
#include "services/openssl/asn1_text.h"
#include "services/openssl/service_error.h"
#include "services/openssl/service_log.h"
#include "services/openssl/settings_schema.h"
#include "services/openssl/timestamp.h"

namespace sb::openssl_service {

namespace {

// ETSI mime-type signed attribute (UTF8String).
constexpr const char* kMimeTypeOid = "0.4.0.1733.2.1";

// Deleter so that CmsPtr frees the structure on every exit, including the exceptions FailInput and
// FailService throw.
struct CmsFree {
  void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
};
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;
// Same for OIDs: every ObjPtr made here is freed when its scope ends, thrown or not.
struct ObjFree {
  void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
};
using ObjPtr = std::unique_ptr<ASN1_OBJECT, ObjFree>;

// The OID a dotted text names. Refused unless the text is that OID's one canonical spelling: a
// spelling with leading zeros ("1.2.840.113549.1.9.05") names the same OID to OpenSSL and must not
// pass a check that compares texts.
ObjPtr ParseOid(const std::string& text, const std::string& where) {
  // The syntax check comes first; the loop below then rejects arcs with a leading zero.
  if (!settings_schema::IsDottedOid(text)) FailInput(where + "«" + text + "» не является OID в точечной записи");
  // Walks the arcs between dots. For "1.2.05", the last arc starts at '0' and is two characters
  // long, so it is refused. A lone "0" arc is one character long and passes.
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    const std::size_t end = dot == std::string::npos ? text.size() : dot;
    if (end - start > 1 && text[start] == '0') {
      FailInput(where + "OID «" + text + "» записан не в канонической форме (без ведущих нулей и пустых дуг)");
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // The flag 1 makes OpenSSL accept only numeric dotted text, never short or long object names.
  ObjPtr obj(OBJ_txt2obj(text.c_str(), 1));
  if (!obj) {
    ERR_clear_error();
    FailInput(where + "«" + text + "» не является OID в точечной записи");
  }
  // First call with no buffer gives the length, and one byte more is reserved for the terminating
  // NUL. Comparing the round-tripped text with the input catches any other spelling that names the
  // same OID.
  const int needed = OBJ_obj2txt(nullptr, 0, obj.get(), 1);
  std::string canonical(static_cast<std::size_t>(std::max(needed, 0)) + 1, '\0');
  const int written = OBJ_obj2txt(canonical.data(), static_cast<int>(canonical.size()), obj.get(), 1);
  canonical.resize(static_cast<std::size_t>(std::max(written, 0)));
  if (canonical != text) {
    FailInput(where + "OID «" + text + "» записан не в канонической форме (без ведущих нулей и пустых дуг): «" +
              canonical + "»");
  }
  return obj;
}

// The attributes only the service makes: contentType, messageDigest, signingTime,
// signingCertificate, signingCertificateV2, CMSAlgorithmProtection.
bool IsReserved(const ASN1_OBJECT* oid) {
  // Compared as objects with OBJ_cmp, not as texts. Each check parses every entry again; an entry
  // OpenSSL cannot parse simply never matches.
  static const char* const kReserved[] = {
      "1.2.840.113549.1.9.3",        // contentType
      "1.2.840.113549.1.9.4",        // messageDigest
      "1.2.840.113549.1.9.5",        // signingTime
      "1.2.840.113549.1.9.16.2.12",  // signingCertificate
      "1.2.840.113549.1.9.16.2.47",  // signingCertificateV2
      "1.2.840.113549.1.9.52",       // CMSAlgorithmProtection
  };
  return std::any_of(std::begin(kReserved), std::end(kReserved), [oid](const char* text) {
    const ObjPtr reserved(OBJ_txt2obj(text, 1));
    return reserved && OBJ_cmp(oid, reserved.get()) == 0;
  });
}

using AddAttribute = std::function<int(ASN1_OBJECT*, int type, const void* data, int len)>;

// Attribute texts: empty, or a JSON object mapping dotted OIDs to values. A value is a string
// (UTF8String) or an object with exactly one member: "utf8", "printable", "ia5" (strings),
// "octets" (base64), "oid" (dotted OID), "integer" (number), "der" (base64 of one DER value).
// Every value is checked against its type: UTF-8 text, the PrintableString and IA5String
// alphabets, the distinguished encoding.
// `also_reserved` (may be null) is one more attribute the service makes itself in this call.
void AddAttributes(const std::string& text, const char* which, std::set<std::string>& seen, const AddAttribute& add,
                   const ASN1_OBJECT* also_reserved = nullptr) {
  // Text that is empty or only whitespace means no attributes: nothing is parsed and nothing is
  // added.
  std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return;
  const std::string where = std::string(which) + ": ";
  Json::CharReaderBuilder builder;
  // Strict mode, with nesting limited to 20 levels so that deeply nested input is refused early.
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder.settings_["stackLimit"] = 20;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject()) {
    FailInput(where + "ожидается объект JSON вида {\"OID\": значение}");
  }
  // Caller texts are refused when the OID is not canonical, is made by the service, or has already
  // been given. Because ParseOid only lets canonical spellings through, the text kept in `seen`
  // stands for exactly one OID.
  for (const std::string& oid : root.getMemberNames()) {
    ObjPtr obj = ParseOid(oid, where);
    if (IsReserved(obj.get()) || (also_reserved != nullptr && OBJ_cmp(obj.get(), also_reserved) == 0)) {
      FailInput(where + "атрибут " + oid + " формирует сама служба");
    }
    // `seen` is shared with the caller: SignDigest puts the mime-type OID into it first, so a
    // signed attribute cannot repeat it.
    if (!seen.insert(oid).second) FailInput(where + "атрибут " + oid + " задан повторно");
    const std::string value_of = where + "значение атрибута " + oid;
    const Json::Value& value = root[oid];
    // Stays 0 unless `add` runs, so a failed INTEGER allocation or set falls through to the write
    // failure below.
    int ok = 0;
    if (value.isString()) {
      const std::string s = value.asString();
      if (!sb::platform::IsValidUtf8(s)) FailInput(value_of + " не является текстом в UTF-8");
      ok = add(obj.get(), V_ASN1_UTF8STRING, s.data(), static_cast<int>(s.size()));
    } else if (value.isObject() && value.size() == 1) {
      // `size() == 1` guarantees exactly one member, so front() is that member's name.
      const std::string kind = value.getMemberNames().front();
      const Json::Value& v = value[kind];
      const bool str = v.isString();
      // Non-string values get an empty `s`, and each string branch also tests `str`. So {"utf8":
      // 5} ends in the final else branch, not as an empty string.
      const std::string s = str ? v.asString() : std::string();
      if (kind == "utf8" && str) {
        if (!sb::platform::IsValidUtf8(s)) FailInput(value_of + " не является текстом в UTF-8");
        ok = add(obj.get(), V_ASN1_UTF8STRING, s.data(), static_cast<int>(s.size()));
      } else if (kind == "printable" && str) {
        if (!IsPrintableString(s)) {
          FailInput(value_of + " содержит символы вне PrintableString (латинские буквы, цифры, пробел и ' ( ) + , - . / : = ?)");
        }
        ok = add(obj.get(), V_ASN1_PRINTABLESTRING, s.data(), static_cast<int>(s.size()));
      } else if (kind == "ia5" && str) {
        if (!IsIa5String(s)) FailInput(value_of + " содержит символы вне IA5String (только ASCII)");
        ok = add(obj.get(), V_ASN1_IA5STRING, s.data(), static_cast<int>(s.size()));
      } else if (kind == "octets" && str) {
        const Bytes b = DecodeBase64(s, (where + oid).c_str());
        ok = add(obj.get(), V_ASN1_OCTET_STRING, b.data(), static_cast<int>(b.size()));
      } else if (kind == "oid" && str) {
        ObjPtr o = ParseOid(s, value_of + ": ");
        ok = add(obj.get(), V_ASN1_OBJECT, o.get(), -1);
      } else if (kind == "integer" && v.isInt64()) {
        std::unique_ptr<ASN1_INTEGER, decltype(&ASN1_INTEGER_free)> n(ASN1_INTEGER_new(), ASN1_INTEGER_free);
        if (n && ASN1_INTEGER_set_int64(n.get(), v.asInt64()) == 1) ok = add(obj.get(), V_ASN1_INTEGER, n.get(), -1);
      } else if (kind == "der" && str) {
        const Bytes b = DecodeBase64(s, (where + oid).c_str());
        // The canonical-encoding check comes first. d2i must then parse one value and consume
        // every byte; trailing bytes leave `p` short of the end and are refused.
        if (!IsDer(b)) FailInput(value_of + " не является одним значением в кодировке DER");
        const unsigned char* p = b.data();
        std::unique_ptr<ASN1_TYPE, decltype(&ASN1_TYPE_free)> t(d2i_ASN1_TYPE(nullptr, &p, static_cast<long>(b.size())),
                                                                 ASN1_TYPE_free);
        if (!t || p != b.data() + b.size()) {
          ERR_clear_error();
          FailInput(value_of + " не является одним значением в кодировке DER");
        }
        // The attribute gets the parsed value under its own tag, so any universal type accepted by
        // IsDer can be stored.
        ok = add(obj.get(), t->type, t->value.ptr, -1);
      } else {
        FailInput(value_of + " должно быть строкой или объектом с одним из ключей utf8, printable, ia5, octets, oid, integer, der");
      }
    } else {
      FailInput(value_of + " должно быть строкой или объектом с одним ключом");
    }
    if (ok != 1) FailInput(where + "не удаётся записать атрибут " + oid + OpenSslReason());
  }
}

// CAdES-T: a time-stamp token over the signature value, as the unsigned attribute
// id-aa-signatureTimeStampToken. Nothing is added when the settings allow a signature without one
// and none was obtained.
void AddSignatureTimestamp(CMS_SignerInfo* si, const TimestampSettings& timestamp) {
  // The token covers the signature value, so this has to run after CMS_SignerInfo_sign has filled
  // it in.
  const ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(si);
  if (value == nullptr) FailService("Не удаётся получить значение подписи");
  const Bytes token = ObtainTimestampToken(
      timestamp, {ASN1_STRING_get0_data(value), static_cast<std::size_t>(ASN1_STRING_length(value))});
  if (token.empty()) return;
  // The token's DER bytes become a SEQUENCE value of the unsigned attribute.
  if (CMS_unsigned_add1_attr_by_NID(si, NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE, token.data(),
                                    static_cast<int>(token.size())) != 1) {
    FailService("Не удаётся записать метку времени в подпись" + OpenSslReason());
  }
}

// Every signature time-stamp token of a signer info holds for its signature value (see
// CheckTimestampToken); the first that does not is logged and makes the signature invalid.
bool TimestampsHold(CMS_SignerInfo* si, const Settings& settings) {
  const ObjPtr oid(OBJ_txt2obj(kSignatureTimeStampTokenOid, 1));
  const ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(si);
  // If the OID cannot be built or the signature value is missing, the signature counts as invalid,
  // not as passing.
  if (!oid || value == nullptr) return false;
  const std::span<const unsigned char> signed_value(ASN1_STRING_get0_data(value),
                                                    static_cast<std::size_t>(ASN1_STRING_length(value)));
  // Each lookup starts after the previous index and gives -1 when no more are found. A signer info
  // with no time-stamp attribute skips the loop and passes.
  for (int at = CMS_unsigned_get_attr_by_OBJ(si, oid.get(), -1); at >= 0;
       at = CMS_unsigned_get_attr_by_OBJ(si, oid.get(), at)) {
    X509_ATTRIBUTE* attribute = CMS_unsigned_get_attr(si, at);
    const int count = X509_ATTRIBUTE_count(attribute);
    // An attribute with no values fails. The inner loop stops at the first value whose reason is
    // not empty.
    std::string reason = count == 0 ? "атрибут метки времени пуст" : "";
    for (int i = 0; i < count && reason.empty(); ++i) {
      const ASN1_TYPE* type = X509_ATTRIBUTE_get0_type(attribute, i);
      if (type == nullptr || type->type != V_ASN1_SEQUENCE) {
        reason = "метка времени не является маркером RFC 3161 (TimeStampToken)";
        break;
      }
      // An empty reason from CheckTimestampToken means the token holds for this signature value.
      reason = CheckTimestampToken({ASN1_STRING_get0_data(type->value.sequence),
                                    static_cast<std::size_t>(ASN1_STRING_length(type->value.sequence))},
                                   signed_value, settings.timestamp);
    }
    if (!reason.empty()) {
      LogNote("Подпись CMS признана неверной: метка времени не прошла проверку", reason);
      return false;
    }
  }
  ERR_clear_error();
  return true;
}

}  // namespace

// The reader pushes the document in chunks. `out` is sized for the largest digest and then cut to
// the size the algorithm reports.
Bytes DigestDocument(const EVP_MD* md, const DocumentReader& reader) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) FailService("Не удаётся вычислить хэш" + OpenSslReason());
  reader([&](const unsigned char* p, std::size_t n) { EVP_DigestUpdate(ctx.get(), p, n); });
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &size) != 1) FailService("Не удаётся вычислить хэш" + OpenSslReason());
  out.resize(size);
  return out;
}

// The hash length picks the algorithm. A kOther key with 48 bytes gets SHA384. A kGost256 key with
// 64 bytes gets no name and fails with the expected length for that key.
const EVP_MD* DigestForHash(const Credentials& credentials, const Settings&, std::size_t size) {
  const char* name = nullptr;
  switch (credentials.kind) {
    case KeyKind::kGost256:
      if (size == 32) name = "md_gost12_256";
      break;
    case KeyKind::kGost512:
      if (size == 64) name = "md_gost12_512";
      break;
    case KeyKind::kOther:
      name = size == 32 ? "SHA256" : size == 48 ? "SHA384" : size == 64 ? "SHA512" : nullptr;
      break;
  }
  if (name == nullptr) {
    const char* expected = credentials.kind == KeyKind::kGost256   ? "32 (ГОСТ Р 34.11-2012, 256 бит)"
                           : credentials.kind == KeyKind::kGost512 ? "64 (ГОСТ Р 34.11-2012, 512 бит)"
                                                                   : "32, 48 или 64 (SHA-256, SHA-384, SHA-512)";
    FailInput("Неподдерживаемая длина хэша: " + std::to_string(size) + " байт; для ключа подписанта ожидается " + expected);
  }
  // A name OpenSSL does not know is a failure of the service, not of the caller's input.
  const EVP_MD* md = EVP_get_digestbyname(name);
  if (md == nullptr) FailService(std::string("Алгоритм хэширования недоступен: ") + name);
  return md;
}

std::string SignDigest(const Credentials& credentials, const EVP_MD* md, const Bytes& digest,
                       const std::string& mime_type, const std::string& signed_attributes,
                       const std::string& unsigned_attributes, const TimestampSettings& timestamp) {
  // The digest must have exactly the output length of `md`; for SHA256 that is 32 bytes.
  if (digest.size() != static_cast<std::size_t>(EVP_MD_get_size(md))) FailInput("Длина хэша не соответствует алгоритму");
  // CMS_sign with no certificate or key and CMS_PARTIAL gives an empty, unfinished SignedData. The
  // signer and its attributes can then be added before encoding.
  const unsigned int flags = CMS_DETACHED | CMS_BINARY | CMS_PARTIAL;
  CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
  if (!cms) FailService("Не удаётся создать подпись CMS" + OpenSslReason());
  // CMS_CADES adds the signingCertificateV2 attribute and CMS_NOSMIMECAP leaves out
  // SMIMECapabilities. That is why both ESS attributes are in the reserved list.
  CMS_SignerInfo* si = CMS_add1_signer(cms.get(), credentials.certificate.get(), credentials.key.get(), md,
                                       CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP | CMS_CADES);
  if (si == nullptr) FailService("Ключ подписанта не подходит для подписи CMS" + OpenSslReason());
  // The chain goes into the structure so that a verifier can use it as intermediates; VerifyCms
  // passes these certificates to ValidateChain.
  for (int i = 0; i < sk_X509_num(credentials.chain.get()); ++i) {
    CMS_add1_cert(cms.get(), sk_X509_value(credentials.chain.get(), i));
  }
  std::set<std::string> seen;
  if (!sb::platform::IsValidUtf8(mime_type)) FailInput("mimeType: текст не в UTF-8");
  if (!mime_type.empty()) {
    ObjPtr obj(OBJ_txt2obj(kMimeTypeOid, 1));
    if (CMS_signed_add1_attr_by_OBJ(si, obj.get(), V_ASN1_UTF8STRING, mime_type.data(),
                                    static_cast<int>(mime_type.size())) != 1) {
      FailService("Не удаётся записать тип документа" + OpenSslReason());
    }
    seen.insert(kMimeTypeOid);
  }
  AddAttributes(signed_attributes, "Подписываемые атрибуты", seen, [&](ASN1_OBJECT* o, int type, const void* d, int len) {
    return CMS_signed_add1_attr_by_OBJ(si, o, type, d, len);
  });
  // contentType and messageDigest are added last, then the signed attributes are signed. Every
  // signed attribute must be in place before CMS_SignerInfo_sign. Because the digest is given
  // directly, the document itself never goes through CMS.
  if (CMS_signed_add1_attr_by_NID(si, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data), -1) != 1 ||
      CMS_signed_add1_attr_by_NID(si, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, digest.data(),
                                  static_cast<int>(digest.size())) != 1 ||
      CMS_SignerInfo_sign(si) != 1) {
    FailService("Не удаётся вычислить подпись" + OpenSslReason());
  }
  // A separate set, so an unsigned attribute may share an OID with a signed one.
  std::set<std::string> seen_unsigned;
  // The time-stamp OID is reserved for the caller only when the service will add that attribute
  // itself.
  const ObjPtr timestamp_oid(timestamp.enabled ? OBJ_txt2obj(kSignatureTimeStampTokenOid, 1) : nullptr);
  AddAttributes(
      unsigned_attributes, "Неподписываемые атрибуты", seen_unsigned,
      [&](ASN1_OBJECT* o, int type, const void* d, int len) { return CMS_unsigned_add1_attr_by_OBJ(si, o, type, d, len); },
      timestamp_oid.get());
  if (timestamp.enabled) AddSignatureTimestamp(si, timestamp);
  unsigned char* der = nullptr;
  // i2d allocates the DER buffer; it is freed once its base64 copy exists.
  const int len = i2d_CMS_ContentInfo(cms.get(), &der);
  if (len <= 0) FailService("Не удаётся записать подпись CMS" + OpenSslReason());
  std::string out = EncodeBase64({der, static_cast<std::size_t>(len)});
  OPENSSL_free(der);
  return out;
}

// The store is rebuilt from the trust-anchor file on every call.
bool ValidateChain(X509* certificate, STACK_OF(X509) * untrusted, const Settings& settings, std::string* reason) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  if (!store) throw std::bad_alloc();
  {
    const std::string text = ReadSettingFile(settings.trust_anchors_file, "trustAnchorsFile",
                                             "файл доверенных корневых сертификатов", false, 64u << 20);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
    int anchors = 0;
    // Reads PEM certificates until the first one that cannot be read. Only certificates the store
    // accepts are counted, and the local reference is freed after each add.
    while (bio) {
      X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
      if (cert == nullptr) break;
      anchors += X509_STORE_add_cert(store.get(), cert) == 1 ? 1 : 0;
      X509_free(cert);
    }
    // The read that ends the loop leaves an error in the queue; it is cleared so that it does not
    // show up in later reasons.
    ERR_clear_error();
    if (anchors == 0) {
      FailService("Файл доверенных корневых сертификатов (параметр trustAnchorsFile) не содержит сертификатов в формате PEM",
                  "trustAnchorsFile = " + settings.trust_anchors_file);
    }
  }
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), certificate, untrusted) != 1) {
    FailService("Не удаётся проверить цепочку сертификатов" + OpenSslReason());
  }
  const bool ok = X509_verify_cert(ctx.get()) == 1;
  // The reason is OpenSSL's fixed text for the error code the verification stopped on.
  if (!ok && reason != nullptr) *reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
  ERR_clear_error();
  return ok;
}

bool VerifyCms(const std::string& signature, X509* certificate, const Settings& settings,
               const std::function<Bytes(const EVP_MD*)>& digest_of) {
  const Bytes der = DecodeBase64(signature, "Подпись");
  const unsigned char* p = der.data();
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  // Trailing bytes after the DER value, or a content type other than SignedData, make the input
  // invalid and throw, not return false.
  if (!cms || p != der.data() + der.size() || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
    ERR_clear_error();
    FailInput("Подпись не является структурой CMS SignedData");
  }
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
  for (int i = 0; i < sk_CMS_SignerInfo_num(infos); ++i) {
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(infos, i);
    // Signer infos of other certificates are skipped, so one signature may carry several signers.
    if (CMS_SignerInfo_cert_cmp(si, certificate) != 0) continue;
    // Without signed attributes there is no messageDigest to compare against the caller's data.
    if (CMS_signed_get_attr_count(si) <= 0) continue;  // a signature over the content itself is not made here
    X509_ALGOR* digest_alg = nullptr;
    CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &digest_alg, nullptr);
    // An unknown digest algorithm throws at once, even if a later signer info might have matched.
    const EVP_MD* md = digest_alg != nullptr ? EVP_get_digestbyobj(digest_alg->algorithm) : nullptr;
    if (md == nullptr) {
      ERR_clear_error();
      FailInput("Подпись использует неподдерживаемый алгоритм хэширования");
    }
    // Makes verification use the expected certificate, not one found inside the structure.
    CMS_SignerInfo_set1_signer_cert(si, certificate);
    // Checks the signature over the signed attributes only. On failure the next signer info of the
    // same certificate is tried.
    if (CMS_SignerInfo_verify(si) != 1) {
      ERR_clear_error();
      continue;
    }
    // Lastpos -3 makes OpenSSL return the digest only when the attribute appears once with a
    // single value.
    const ASN1_OCTET_STRING* stored = static_cast<const ASN1_OCTET_STRING*>(
        CMS_signed_get0_data_by_OBJ(si, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING));
    if (stored == nullptr) continue;
    // The document is digested only here, for a signer info whose signature already holds. A hash
    // verification's callback returns the caller's bytes whatever `md` is.
    const Bytes digest = digest_of(md);
    // The lengths are compared first, so CRYPTO_memcmp never reads past either buffer.
    if (static_cast<std::size_t>(ASN1_STRING_length(stored)) != digest.size() ||
        CRYPTO_memcmp(ASN1_STRING_get0_data(stored), digest.data(), digest.size()) != 0) {
      continue;
    }
    // The first signer info that matches decides the verdict: a failed time-stamp or chain returns
    // false without trying other signer infos.
    if (!TimestampsHold(si, settings)) return false;
    if (settings.validate_chain) {
      const X509StackPtr certs(CMS_get1_certs(cms.get()));
      if (!ValidateChain(certificate, certs.get(), settings)) return false;
    }
    return true;
  }
  // Reached when no signer info of the certificate has both a valid signature and a matching
  // digest.
  ERR_clear_error();
  return false;
}

}  // namespace sb::openssl_service
