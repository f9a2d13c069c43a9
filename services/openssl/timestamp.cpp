#include "services/openssl/timestamp.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/http.h>
#include <openssl/httperr.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ts.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>

#include "services/openssl/service_error.h"
#include "services/openssl/service_log.h"
#include "services/openssl/settings.h"

namespace sb::openssl_service {

namespace {

constexpr std::size_t kMaxReplyBytes = 1u << 20;
constexpr std::size_t kMaxAnchorsBytes = 64u << 20;
constexpr const char* kNotAReply = "ответ не является ответом службы времени (TimeStampResp)";
constexpr const char* kEmptyReply = "ответ пуст или оборван";

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

using BioPtr = Owned<BIO, BIO_free_all>;
using StorePtr = Owned<X509_STORE, X509_STORE_free>;
using StoreCtxPtr = Owned<X509_STORE_CTX, X509_STORE_CTX_free>;
using ObjPtr = Owned<ASN1_OBJECT, ASN1_OBJECT_free>;
using IntegerPtr = Owned<ASN1_INTEGER, ASN1_INTEGER_free>;
using BnPtr = Owned<BIGNUM, BN_free>;
using Pkcs7Ptr = Owned<PKCS7, PKCS7_free>;
using TsReqPtr = Owned<TS_REQ, TS_REQ_free>;
using TsRespPtr = Owned<TS_RESP, TS_RESP_free>;
using TstInfoPtr = Owned<TS_TST_INFO, TS_TST_INFO_free>;
using ImprintPtr = Owned<TS_MSG_IMPRINT, TS_MSG_IMPRINT_free>;
using AlgorPtr = Owned<X509_ALGOR, X509_ALGOR_free>;
using VerifyCtxPtr = Owned<TS_VERIFY_CTX, TS_VERIFY_CTX_free>;

void FreeCertificateList(STACK_OF(X509) * list) { sk_X509_free(list); }
using CertificateListPtr = Owned<STACK_OF(X509), FreeCertificateList>;

struct OpenSslFree {
  void operator()(char* p) const { OPENSSL_free(p); }
};
using OpenSslText = std::unique_ptr<char, OpenSslFree>;

[[noreturn]] void Bad(const std::string& member, const std::string& why) {
  FailService("Ошибка настройки службы подписи: параметр «timestamp." + member + "» " + why);
}

// The parts of an authority's address that the HTTP client needs.
struct Address {
  std::string host;
  std::string port;
  std::string path;  // with the query, if any
};

// Parsed with OpenSSL's own URL parser; only plain http:// without user information is taken (a
// time-stamp reply is signed in itself, and the client sends no credentials).
bool ParseAddress(const std::string& url, Address& out) {
  int ssl = 0;
  char* user = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  char* path = nullptr;
  char* query = nullptr;
  char* fragment = nullptr;
  std::string scheme = url.substr(0, std::min<std::size_t>(url.size(), 7));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  const bool parsed = scheme == "http://" &&
                      OSSL_HTTP_parse_url(url.c_str(), &ssl, &user, &host, &port, nullptr, &path, &query, &fragment) == 1;
  ERR_clear_error();
  const OpenSslText owned[] = {OpenSslText(user), OpenSslText(host), OpenSslText(port), OpenSslText(path),
                               OpenSslText(query), OpenSslText(fragment)};
  if (!parsed || ssl != 0 || (user != nullptr && *user != '\0') || host == nullptr || *host == '\0') return false;
  out.host = host;
  out.port = port != nullptr ? port : "80";
  out.path = path != nullptr && *path != '\0' ? path : "/";
  if (query != nullptr && *query != '\0') out.path += std::string("?") + query;
  return true;
}

const EVP_MD* ImprintDigest(const std::string& name) {
  const EVP_MD* md = EVP_get_digestbyname(name.c_str());
  if (md == nullptr) FailService("Алгоритм хэширования недоступен: " + name);
  return md;
}

Bytes Digest(const EVP_MD* md, std::span<const unsigned char> data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr) != 1) {
    FailService("Не удаётся вычислить хэш" + OpenSslReason());
  }
  out.resize(size);
  return out;
}

StorePtr AnchorStore(const TimestampSettings& settings) {
  StorePtr store(X509_STORE_new());
  if (!store) throw std::bad_alloc();
  const std::string text = ReadSettingFile(settings.trust_anchors_file, "timestamp.trustAnchorsFile",
                                           "файл доверенных корневых сертификатов служб времени", false, kMaxAnchorsBytes);
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) throw std::bad_alloc();
  int anchors = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    anchors += X509_STORE_add_cert(store.get(), cert) == 1 ? 1 : 0;
    X509_free(cert);
  }
  ERR_clear_error();
  if (anchors == 0) {
    FailService("Файл доверенных корневых сертификатов служб времени (параметр timestamp.trustAnchorsFile) не содержит "
                "сертификатов в формате PEM",
                "timestamp.trustAnchorsFile = " + settings.trust_anchors_file);
  }
  return store;
}

// The proxy for `host` from the usual environment variables, or empty. OpenSSL 3.0 reads them
// itself only in part (no suffixes or "*" in no_proxy), so the choice is made here and handed to
// the client explicitly.
std::string ProxyFor(std::string host) {
  const auto env = [](const char* lower, const char* upper) {
    const char* value = std::getenv(lower);
    if (value == nullptr || *value == '\0') value = std::getenv(upper);
    return std::string(value != nullptr ? value : "");
  };
  const std::string proxy = env("http_proxy", "HTTP_PROXY");
  if (proxy.empty()) return {};
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string excluded = env("no_proxy", "NO_PROXY");
  std::transform(excluded.begin(), excluded.end(), excluded.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::size_t at = 0; at < excluded.size();) {
    const std::size_t end = std::min(excluded.find_first_of(", \t", at), excluded.size());
    std::string entry = excluded.substr(at, end - at);
    at = end + 1;
    if (entry == "*") return {};
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (host == entry ||
        (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
         host[host.size() - entry.size() - 1] == '.')) {
      return {};
    }
  }
  return proxy;
}

// Why the HTTP exchange failed, from OpenSSL's error queue (which it empties). Only the library's
// fixed reason texts and an HTTP status number are taken: the error data may name the proxy with
// its credentials.
std::string TransportReason(int timeout_ms) {
  std::string library_reason;
  std::string reason;
  unsigned long code = 0;
  const char* data = nullptr;
  int flags = 0;
  while ((code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
    const int lib = ERR_GET_LIB(code);
    const int why = ERR_GET_REASON(code);
    if (library_reason.empty()) {
      const char* text = ERR_reason_error_string(code);
      if (text != nullptr) library_reason = text;
    }
    if (!reason.empty()) continue;
    if ((lib == ERR_LIB_BIO && (why == BIO_R_TRANSFER_TIMEOUT || why == BIO_R_CONNECT_TIMEOUT)) ||
        (lib == ERR_LIB_HTTP && why == HTTP_R_RETRY_TIMEOUT)) {
      reason = "нет ответа за " + std::to_string(timeout_ms) + " мс";
    } else if (lib == ERR_LIB_HTTP && why == HTTP_R_RECEIVED_ERROR) {
      std::string status;
      if (data != nullptr && (flags & ERR_TXT_STRING) != 0 && std::string_view(data).rfind("code=", 0) == 0) {
        for (const char* p = data + 5; *p >= '0' && *p <= '9' && status.size() < 3; ++p) status += *p;
      }
      reason = "ответ HTTP с ошибкой" + (status.empty() ? std::string() : " " + status);
    } else if ((lib == ERR_LIB_BIO && (why == BIO_R_CONNECT_ERROR || why == BIO_R_NBIO_CONNECT_ERROR)) ||
               (lib == ERR_LIB_HTTP && why == HTTP_R_CONNECT_FAILURE)) {
      reason = "соединение не установлено";
    } else if (lib == ERR_LIB_HTTP && (why == HTTP_R_UNEXPECTED_CONTENT_TYPE || why == HTTP_R_MISSING_CONTENT_TYPE)) {
      reason = "ответ не того типа (ожидается application/timestamp-reply)";
    } else if (lib == ERR_LIB_HTTP && (why == HTTP_R_MAX_RESP_LEN_EXCEEDED || why == HTTP_R_ASN1_LEN_EXCEEDS_MAX_RESP_LEN)) {
      reason = "ответ слишком велик";
    } else if (lib == ERR_LIB_HTTP &&
               (why == HTTP_R_INCONSISTENT_CONTENT_LENGTH || why == HTTP_R_ERROR_PARSING_ASN1_LENGTH ||
                why == HTTP_R_MISSING_ASN1_ENCODING)) {
      // The client reads the reply's DER header itself: what does not match it is no reply.
      reason = kNotAReply;
    } else if (lib == ERR_LIB_HTTP && (why == HTTP_R_FAILED_READING_DATA || why == HTTP_R_SERVER_CANCELED_CONNECTION)) {
      reason = kEmptyReply;
    }
  }
  if (reason.empty()) reason = "служба времени недоступна";
  return library_reason.empty() ? reason : reason + " [" + library_reason + "]";
}

// A check that failed: its text is the reason given in errors and the log. OpenSSL's own words,
// if any, follow in brackets: the log keeps them, a caller's error text does not.
struct Refusal {
  std::string reason;
};

// The token's time: its signer's certificate is checked as of then, so a token stays valid after
// that certificate expires.
void CheckAsOfTokenTime(X509_STORE* store, TS_TST_INFO* tst) {
  std::tm tm{};
  const ASN1_GENERALIZEDTIME* time = TS_TST_INFO_get_time(tst);
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) {
    ERR_clear_error();
    throw Refusal{"в метке времени нет правильного времени"};
  }
  X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store), timegm(&tm));
}

// The signer of a token: it must carry its certificate, meant for time-stamping only, chained to
// `anchors` (with the token's certificates as intermediates), and the token's own signature and
// its ESS signing-certificate attribute must hold. Without `anchors` the signer's certificate
// stands in as the anchor, so everything but the chain is still checked. Returns that certificate
// (the token's own).
X509* CheckTokenSigner(PKCS7* token, TS_TST_INFO* tst, X509_STORE* anchors) {
  if (PKCS7_type_is_signed(token) == 0 || token->d.sign == nullptr) throw Refusal{"метка времени не является подписанной структурой"};
  STACK_OF(X509)* certs = token->d.sign->cert;
  const CertificateListPtr signers(PKCS7_get0_signers(token, nullptr, 0));
  ERR_clear_error();
  if (!signers || sk_X509_num(signers.get()) != 1) throw Refusal{"в метке времени нет сертификата службы времени"};
  X509* signer = sk_X509_value(signers.get(), 0);
  if (X509_check_purpose(signer, X509_PURPOSE_TIMESTAMP_SIGN, 0) != 1) {
    ERR_clear_error();
    throw Refusal{"сертификат службы времени не предназначен для меток времени (нужно расширение extendedKeyUsage "
                  "timeStamping, критическое)"};
  }
  StorePtr own;
  if (anchors == nullptr) {
    own.reset(X509_STORE_new());
    if (!own || X509_STORE_add_cert(own.get(), signer) != 1) throw std::bad_alloc();
    X509_STORE_set_flags(own.get(), X509_V_FLAG_PARTIAL_CHAIN);
    anchors = own.get();
    CheckAsOfTokenTime(anchors, tst);
  } else {
    CheckAsOfTokenTime(anchors, tst);
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), anchors, signer, certs) != 1) throw std::bad_alloc();
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_TIMESTAMP_SIGN);
    if (X509_verify_cert(ctx.get()) != 1) {
      const char* why = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
      ERR_clear_error();
      throw Refusal{std::string("сертификат службы времени не ведёт к доверенному корню (параметр "
                                "timestamp.trustAnchorsFile) [") + why + "]"};
    }
  }
  VerifyCtxPtr verify(TS_VERIFY_CTX_new());
  if (!verify || X509_STORE_up_ref(anchors) != 1) throw std::bad_alloc();
  TS_VERIFY_CTX_set_store(verify.get(), anchors);  // takes the reference
  TS_VERIFY_CTX_set_flags(verify.get(), TS_VFY_SIGNATURE | TS_VFY_VERSION);
  if (TS_RESP_verify_token(verify.get(), token) != 1) {
    const unsigned long code = ERR_peek_last_error();
    const char* why = code != 0 ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    throw Refusal{std::string("подпись метки времени неверна") + (why != nullptr ? std::string(" [") + why + "]" : "")};
  }
  return signer;
}

// The imprint of `tst` against `digest` made with `md`.
void CheckImprint(TS_TST_INFO* tst, const EVP_MD* md, const Bytes& digest) {
  TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(tst);
  X509_ALGOR* algorithm = imprint != nullptr ? TS_MSG_IMPRINT_get_algo(imprint) : nullptr;
  ASN1_OCTET_STRING* hashed = imprint != nullptr ? TS_MSG_IMPRINT_get_msg(imprint) : nullptr;
  if (algorithm == nullptr || hashed == nullptr || OBJ_obj2nid(algorithm->algorithm) != EVP_MD_get_type(md) ||
      static_cast<std::size_t>(ASN1_STRING_length(hashed)) != digest.size() ||
      CRYPTO_memcmp(ASN1_STRING_get0_data(hashed), digest.data(), digest.size()) != 0) {
    throw Refusal{"метка времени выдана не для этой подписи (хэш в метке другой)"};
  }
}

struct Request {
  Bytes der;
  IntegerPtr nonce;
  ObjPtr policy;  // null: none asked for
  const EVP_MD* md = nullptr;
  Bytes digest;
};

Request MakeRequest(const TimestampSettings& settings, std::span<const unsigned char> message) {
  Request r;
  r.md = ImprintDigest(settings.hash);
  r.digest = Digest(r.md, message);
  unsigned char random[8];
  if (RAND_bytes(random, sizeof random) != 1) FailService("Нет источника случайных чисел");
  random[0] &= 0x7f;
  random[0] |= 0x40;  // a full 63-bit positive number
  BnPtr bn(BN_bin2bn(random, sizeof random, nullptr));
  r.nonce.reset(bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr);
  TsReqPtr req(TS_REQ_new());
  ImprintPtr imprint(TS_MSG_IMPRINT_new());
  AlgorPtr algorithm(X509_ALGOR_new());
  if (!r.nonce || !req || !imprint || !algorithm) throw std::bad_alloc();
  if (!settings.policy.empty()) r.policy.reset(OBJ_txt2obj(settings.policy.c_str(), 1));
  if (X509_ALGOR_set0(algorithm.get(), OBJ_nid2obj(EVP_MD_get_type(r.md)), V_ASN1_NULL, nullptr) != 1 ||
      TS_MSG_IMPRINT_set_algo(imprint.get(), algorithm.get()) != 1 ||
      TS_MSG_IMPRINT_set_msg(imprint.get(), r.digest.data(), static_cast<int>(r.digest.size())) != 1 ||
      TS_REQ_set_version(req.get(), 1) != 1 || TS_REQ_set_msg_imprint(req.get(), imprint.get()) != 1 ||
      (r.policy && TS_REQ_set_policy_id(req.get(), r.policy.get()) != 1) ||
      TS_REQ_set_nonce(req.get(), r.nonce.get()) != 1 || TS_REQ_set_cert_req(req.get(), 1) != 1) {
    FailService("Не удаётся составить запрос метки времени" + OpenSslReason());
  }
  unsigned char* der = nullptr;
  const int size = i2d_TS_REQ(req.get(), &der);
  if (size <= 0) FailService("Не удаётся составить запрос метки времени" + OpenSslReason());
  r.der.assign(der, der + size);
  OPENSSL_free(der);
  return r;
}

// A connection to the authority itself, made within `deadline`. OpenSSL's own connect loop
// retries a refused connection until its timeout (for servers that are starting); an authority
// that refuses is down, and the next address should be tried at once.
BioPtr Connect(const Address& address, std::chrono::steady_clock::time_point deadline, int timeout_ms) {
  BioPtr bio(BIO_new(BIO_s_connect()));
  if (!bio || BIO_set_conn_hostname(bio.get(), address.host.c_str()) != 1 ||
      BIO_set_conn_port(bio.get(), address.port.c_str()) != 1) {
    throw std::bad_alloc();
  }
  BIO_set_nbio(bio.get(), 1);
  ERR_clear_error();
  while (BIO_do_connect(bio.get()) <= 0) {
    int fd = -1;
    if (!BIO_should_retry(bio.get()) || BIO_get_fd(bio.get(), &fd) <= 0 || fd < 0) {
      throw Refusal{TransportReason(timeout_ms)};
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ERR_clear_error();
      throw Refusal{"нет ответа за " + std::to_string(timeout_ms) + " мс"};
    }
    pollfd wait{fd, POLLOUT, 0};
    poll(&wait, 1, static_cast<int>(left.count()));
  }
  return bio;
}

// POSTs the request with OpenSSL's HTTP client; the reply's bytes, or a Refusal. A proxy is left
// to the client; a direct connection is made here first (see Connect).
Bytes Exchange(const Address& address, const Request& request, int timeout_ms, bool& proxied) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const std::string proxy = ProxyFor(address.host);
  proxied = !proxy.empty();
  BioPtr connection;
  if (!proxied) connection = Connect(address, deadline, timeout_ms);
  // The client counts whole seconds, and its deadline may fall due up to a second early: one
  // second more keeps the wait for the reply at least as long as the time left.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const int seconds = static_cast<int>((std::max<long long>(left.count(), 1) + 999) / 1000) + 1;
  BioPtr body(BIO_new_mem_buf(request.der.data(), static_cast<int>(request.der.size())));
  if (!body) throw std::bad_alloc();
  ERR_clear_error();
  // With a proxy, an empty no_proxy keeps the client from reading the environment again.
  BioPtr reply(OSSL_HTTP_transfer(nullptr, address.host.c_str(), address.port.c_str(), address.path.c_str(), 0,
                                  proxied ? proxy.c_str() : nullptr, proxied ? "" : nullptr, connection.get(),
                                  connection.get(), nullptr, nullptr, 0, nullptr, "application/timestamp-query",
                                  body.get(), "application/timestamp-reply", 1, kMaxReplyBytes, seconds, 0));
  if (!reply) throw Refusal{TransportReason(timeout_ms)};
  char* data = nullptr;
  const long size = BIO_get_mem_data(reply.get(), &data);
  if (size <= 0 || data == nullptr) throw Refusal{kEmptyReply};
  return Bytes(data, data + size);
}

// The token of a reply to `request`, as DER, after every check; or a Refusal.
Bytes CheckReply(const Bytes& reply, const Request& request, X509_STORE* anchors) {
  const unsigned char* p = reply.data();
  TsRespPtr response(d2i_TS_RESP(nullptr, &p, static_cast<long>(reply.size())));
  if (!response || p != reply.data() + reply.size()) {
    ERR_clear_error();
    throw Refusal{kNotAReply};
  }
  TS_STATUS_INFO* info = TS_RESP_get_status_info(response.get());
  const long status = info != nullptr ? ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(info)) : -1;
  if (status != 0 && status != 1) throw Refusal{"служба времени отказала (статус " + std::to_string(status) + ")"};
  PKCS7* token = TS_RESP_get_token(response.get());
  TS_TST_INFO* tst = TS_RESP_get_tst_info(response.get());
  if (token == nullptr || tst == nullptr) throw Refusal{"в ответе нет метки времени"};
  const ASN1_INTEGER* nonce = TS_TST_INFO_get_nonce(tst);
  if (nonce == nullptr || ASN1_INTEGER_cmp(nonce, request.nonce.get()) != 0) {
    throw Refusal{"nonce в ответе не совпадает с nonce запроса"};
  }
  CheckImprint(tst, request.md, request.digest);
  if (request.policy && OBJ_cmp(TS_TST_INFO_get_policy_id(tst), request.policy.get()) != 0) {
    throw Refusal{"метка времени выдана по другой политике"};
  }
  // A token made just now comes from a certificate valid now: a token dated back to when an
  // expired certificate was valid is refused here, though a verifier takes it later.
  const X509* signer = CheckTokenSigner(token, tst, anchors);
  if (X509_cmp_current_time(X509_get0_notBefore(signer)) != -1 ||
      X509_cmp_current_time(X509_get0_notAfter(signer)) != 1) {
    throw Refusal{"сертификат службы времени сейчас недействителен"};
  }
  unsigned char* der = nullptr;
  const int size = i2d_PKCS7(token, &der);
  if (size <= 0) throw std::bad_alloc();
  Bytes out(der, der + size);
  OPENSSL_free(der);
  return out;
}

}  // namespace

TimestampSettings ParseTimestampSettings(const Json::Value& value) {
  // Types, choices, ranges and required members were checked with the other settings
  // (settings_check.h); what is left to this reader is what OpenSSL itself must accept.
  TimestampSettings s;
  if (!value.isObject()) return s;
  s.enabled = true;
  for (const Json::Value& url : value["urls"]) {
    Address address;
    if (!ParseAddress(url.asString(), address)) {
      Bad("urls", "должен содержать только адреса вида http://сервер[:порт]/путь (без имени пользователя и пароля)");
    }
    s.urls.push_back(url.asString());
  }
  const auto text = [&](const char* name) { return value[name].isString() ? value[name].asString() : std::string(); };
  s.hash = text("hash");
  if (s.hash.empty()) s.hash = "sha256";
  s.policy = text("policy");
  if (!s.policy.empty()) {
    const ObjPtr obj(OBJ_txt2obj(s.policy.c_str(), 1));
    ERR_clear_error();
    if (!obj) Bad("policy", "должен быть OID в точечной записи");
  }
  if (value["required"].isBool()) s.required = value["required"].asBool();
  if (value["timeoutMs"].isIntegral()) s.timeout_ms = static_cast<int>(value["timeoutMs"].asLargestInt());
  s.trust_anchors_file = text("trustAnchorsFile");
  return s;
}

Bytes ObtainTimestampToken(const TimestampSettings& settings, std::span<const unsigned char> message) {
  std::string attempts;
  std::string last_reason;
  const auto give_up = [&](const std::string& reason, const std::string& detail) -> Bytes {
    if (settings.required) FailService(reason + "; подпись не создана", detail);
    LogNote("Подпись создана без метки времени: " + reason, detail);
    return {};
  };
  StorePtr anchors;
  try {
    anchors = AnchorStore(settings);
  } catch (const ServiceError& e) {
    return give_up(std::string("Метка времени не получена: ") + e.what(), e.detail());
  }
  const Request request = MakeRequest(settings, message);
  for (const std::string& url : settings.urls) {
    Address address;
    if (!ParseAddress(url, address)) continue;  // refused with the settings already
    bool proxied = false;
    try {
      const Bytes reply = Exchange(address, request, settings.timeout_ms, proxied);
      Bytes token = CheckReply(reply, request, anchors.get());
      if (!attempts.empty()) LogNote("Метка времени получена не с первого адреса", attempts + "; " + url + ": выдана");
      return token;
    } catch (const Refusal& refusal) {
      ERR_clear_error();
      last_reason = refusal.reason;
      attempts += (attempts.empty() ? "" : "; ") + url + (proxied ? " (через прокси из http_proxy)" : "") + ": " +
                  refusal.reason;
    }
  }
  // The page learns which setting to look at and why the last address failed; the addresses and
  // every attempt go to the service's log.
  const std::size_t count = settings.urls.size();
  std::string reason = count == 1 ? "Метка времени не получена (параметр timestamp.urls): "
                                  : "Метка времени не получена ни от одной из " + std::to_string(count) +
                                        " служб времени (параметр timestamp.urls), последняя: ";
  // The reason may carry OpenSSL's own words in brackets: the log keeps them.
  reason += last_reason.substr(0, last_reason.find(" ["));
  return give_up(reason, "timestamp.urls: " + attempts);
}

std::string CheckTimestampToken(std::span<const unsigned char> token_der, std::span<const unsigned char> message,
                                const TimestampSettings& settings) {
  StorePtr anchors;
  if (settings.enabled) anchors = AnchorStore(settings);
  const unsigned char* p = token_der.data();
  Pkcs7Ptr token(d2i_PKCS7(nullptr, &p, static_cast<long>(token_der.size())));
  TstInfoPtr tst(token && p == token_der.data() + token_der.size() ? PKCS7_to_TS_TST_INFO(token.get()) : nullptr);
  ERR_clear_error();
  if (!tst) return "метка времени не является маркером RFC 3161 (TimeStampToken)";
  try {
    TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(tst.get());
    X509_ALGOR* algorithm = imprint != nullptr ? TS_MSG_IMPRINT_get_algo(imprint) : nullptr;
    const EVP_MD* md = algorithm != nullptr ? EVP_get_digestbyobj(algorithm->algorithm) : nullptr;
    ERR_clear_error();
    // SHA-1 and shorter digests are not taken: a collision would move the token to another signature.
    if (md == nullptr || EVP_MD_get_size(md) < 32) throw Refusal{"метка времени использует неподдерживаемый или слабый алгоритм хэширования"};
    CheckImprint(tst.get(), md, Digest(md, message));
    (void)CheckTokenSigner(token.get(), tst.get(), anchors.get());
  } catch (const Refusal& refusal) {
    ERR_clear_error();
    return refusal.reason;
  }
  return {};
}

}  // namespace sb::openssl_service
