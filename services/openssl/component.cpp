// The default signing service: the in-process COM server "TarvServiceLibrary.TarvService".
//
// Built with the COM server kit (com/server/), which gives it DllGetClassObject, DllCanUnloadNow
// and SignbridgeComponentClsid; it exports SignbridgeTokenCertificates and SignbridgeCheckKey (for
// `signbridge doctor`) itself. Its settings come from
// the "settings" object of its component registry entry, found by the class identifier the
// caller asks for. Signing keys are loaded on first use and kept by the service object.
//
// Every failing method leaves a description (Russian) in the thread's error information.
//
// Consent: before every signing the user is shown what is about to be signed and asked, as the
// "consent" setting says (see services/consent/consent.h); a page's needVisualize flag set to
// false only leaves the document's own text out of the dialog. The context parameters
// TarvTitleDocument and TarvOrigin (the requesting page's origin, when the host passes it) are
// part of what is shown. For XML the dialog shows the stylesheet's output and the document's data
// that output leaves out (or the signing is refused, as "consentHiddenData" says). After a
// signing with ShowOperationResult "TRUE" a short confirmation is shown. A token key whose PIN
// the user types is unlocked at the first signing of a context and locked again when the last
// context that used it closes.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <vector>

#include <json/reader.h>
#include <json/writer.h>
#include <openssl/evp.h>

#include "com/com.h"
#include "com/posix/component_registry.h"
#include "com/server/class_factory.h"
#include "com/server/component.h"
#include "com/server/error_boundary.h"
#include "com/server/object.h"
#include "platform/text_conversion.h"
#include "service_api/sign_service.h"
#include "services/consent/consent.h"
#include "services/openssl/cms_signer.h"
#include "services/openssl/credentials.h"
#include "services/openssl/service_error.h"
#include "services/openssl/service_log.h"
#include "services/openssl/settings.h"
#include "services/openssl/settings_check.h"
#include "services/openssl/settings_schema.h"
#include "services/openssl/text_codec.h"
#include "services/openssl/token.h"
#include "services/openssl/xml_signer.h"

#define SB_EXPORT extern "C" __attribute__((visibility("default")))

namespace sb::openssl_service {
namespace {

// A failed call: the description goes to the caller, the description and the detail to the log.
sb::com::CallFailure Logged(HRESULT hr, const std::string& description, const std::string& detail) {
  sb::com::CallFailure failure{hr, sb::platform::Utf16FromUtf8(description)};
  try {
    LogFailure(description, detail);
  } catch (...) {
  }
  return failure;
}

// What the exception that ended a method means for its caller: a ServiceError's HRESULT and
// description, or a failure of the service itself.
sb::com::CallFailure Describe(std::exception_ptr failure) noexcept {
  HRESULT hr = E_FAIL;
  try {
    try {
      std::rethrow_exception(failure);
    } catch (const ServiceError& e) {
      hr = e.hr();
      return Logged(hr, e.what(), e.detail());
    } catch (const std::bad_alloc&) {
      hr = E_OUTOFMEMORY;
      return Logged(hr, "Недостаточно памяти", {});
    } catch (const std::exception& e) {
      return Logged(hr, "Внутренняя ошибка службы подписи", e.what());
    } catch (...) {
      return Logged(hr, "Внутренняя ошибка службы подписи", {});
    }
  } catch (...) {
    return {hr, {}};  // no memory left for the description
  }
}

const sb::com::ErrorPolicy kErrors{u"TarvServiceLibrary.TarvService", Describe};

// Runs one method body of interface `iid`: the HRESULT of a ServiceError (with its description)
// or S_OK.
template <typename Body>
HRESULT Run(REFIID iid, Body&& body) noexcept {
  return sb::com::Guarded(kErrors, iid, std::forward<Body>(body));
}

void CheckOut(const void* p) {
  if (p == nullptr) throw ServiceError(E_POINTER, "Не передан адрес для результата");
}

// What a service object and its contexts share: the settings, the consent gate and the signer,
// loaded once.
class ServiceState {
 public:
  explicit ServiceState(const Json::Value& settings) {
    try {
      settings_ = ParseSettings(settings);
    } catch (const ServiceError& e) {
      settings_error_ = e.what();
    }
    gate_ = std::make_unique<consent::Gate>(settings_.consent);
  }

  const Settings& settings() const {
    if (!settings_error_.empty()) FailService(settings_error_);
    return settings_;
  }

  consent::Gate& gate() {
    settings();
    return *gate_;
  }

  // The signer's certificate is there; a token's key may still wait for its login.
  std::shared_ptr<Credentials> Loaded() {
    const Settings& s = settings();
    std::lock_guard lock(mutex_);
    if (!credentials_) credentials_ = LoadCredentials(s);
    return credentials_;
  }

  // The signer with its key, for the context `holder`. A login the user took part in lasts until
  // the last context that used it is released.
  std::shared_ptr<Credentials> Signer(const void* holder) {
    const Settings& s = settings();
    std::lock_guard lock(mutex_);
    if (!credentials_) credentials_ = LoadCredentials(s);
    UnlockCredentials(*credentials_, *gate_);
    if (UnlockedByUser(*credentials_)) holders_.insert(holder);
    return credentials_;
  }

  void Release(const void* holder) {
    std::lock_guard lock(mutex_);
    if (holders_.erase(holder) != 0 && holders_.empty() && credentials_) LockCredentials(*credentials_);
  }

 private:
  Settings settings_;
  std::string settings_error_;
  std::unique_ptr<consent::Gate> gate_;
  std::mutex mutex_;
  std::shared_ptr<Credentials> credentials_;
  std::set<const void*> holders_;
};

std::string Hex(const unsigned char* data, std::size_t size) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}

// Size, SHA-256 and, where they are text and are to be shown, the first lines of the bytes to
// sign, fed in pieces.
class Described {
 public:
  Described(std::string_view mime_type, std::size_t lines, bool show_text)
      : sampler_(mime_type.empty() ? std::string_view("text") : mime_type, lines),
        show_text_(show_text),
        sha256_(EVP_MD_CTX_new()) {
    if (sha256_ == nullptr || EVP_DigestInit_ex(sha256_.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  }

  void Feed(const unsigned char* data, std::size_t size) {
    if (EVP_DigestUpdate(sha256_.get(), data, size) != 1) FailService("Не удаётся вычислить хэш" + OpenSslReason());
    if (show_text_) sampler_.Feed(data, size);
    size_ += size;
  }
  void Into(consent::SigningSummary& summary) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(sha256_.get(), md, &length) != 1) FailService("Не удаётся вычислить хэш" + OpenSslReason());
    summary.size = size_;
    summary.sha256 = Hex(md, length);
    summary.show_text = show_text_;
    if (show_text_) summary.text = sampler_.Finish();
  }

 private:
  struct FreeDigest {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  consent::TextSampler sampler_;
  bool show_text_;
  std::unique_ptr<EVP_MD_CTX, FreeDigest> sha256_;
  std::uint64_t size_ = 0;
};

// What every crypto context here does.
template <typename Interface>
class ContextBase : public sb::com::ErrorReportingObject<Interface, sb::com::Interfaces<ICryptoContext>> {
 public:
  explicit ContextBase(std::shared_ptr<ServiceState> state) : state_(std::move(state)) {}
  ~ContextBase() override { state_->Release(this); }

  HRESULT STDMETHODCALLTYPE raw_SetParameter(BSTR name, BSTR value) override {
    return Run(__uuidof(Interface), [&] {
      CheckOpen();
      const std::string key = TextBytes(name, TextMode::kUtf16, "Имя параметра");
      if (key.empty()) FailInput("Пустое имя параметра");
      std::lock_guard lock(mutex_);
      parameters_[key] = std::u16string(value == nullptr ? u"" : value, SysStringLen(value));
    });
  }
  HRESULT STDMETHODCALLTYPE raw_GetParameter(BSTR name, BSTR* value) override {
    return Run(__uuidof(Interface), [&] {
      CheckOut(value);
      *value = nullptr;
      const std::string key = TextBytes(name, TextMode::kUtf16, "Имя параметра");
      std::lock_guard lock(mutex_);
      const auto it = parameters_.find(key);
      if (it == parameters_.end()) FailInput("Параметр «" + key + "» не задан");
      *value = SysAllocStringLen(it->second.data(), static_cast<UINT>(it->second.size()));
      if (*value == nullptr) throw std::bad_alloc();
    });
  }
  HRESULT STDMETHODCALLTYPE raw_CloseContext() override {
    return Run(__uuidof(Interface), [&] {
      CheckOpen();
      closed_ = true;
      state_->Release(this);
    });
  }
  HRESULT STDMETHODCALLTYPE raw_IsClosed(VARIANT_BOOL* closed) override {
    return Run(__uuidof(Interface), [&] {
      CheckOut(closed);
      *closed = closed_ ? VARIANT_TRUE : VARIANT_FALSE;
    });
  }

 protected:
  void CheckOpen() const {
    if (closed_) throw ServiceError(E_FAIL, "Криптоконтекст закрыт");
  }
  ServiceState& state() { return *state_; }
  TextMode text_mode() { return state_->settings().text_mode; }

  // A parameter set by the caller as UTF-8, empty when it was not set.
  std::string Parameter(const std::string& name) {
    std::lock_guard lock(mutex_);
    const auto it = parameters_.find(name);
    if (it == parameters_.end()) return {};
    return sb::platform::Utf8FromWide(std::wstring(it->second.begin(), it->second.end()));
  }

  // Whether the user must be asked before this signing, whatever the page's needVisualize flag
  // says; the policy "allow" needs nobody and "deny" refuses at once (throws), so neither spends
  // a pass over the document on a description.
  bool MustAsk() {
    const consent::Policy policy = state().settings().consent.policy;
    if (policy == consent::Policy::kDeny) {
      const auto refusal = state().gate().Approve(consent::SigningSummary{});
      throw ServiceError(E_ABORT, refusal->description, refusal->detail);
    }
    return policy == consent::Policy::kAsk;
  }

  // Shows the user what is about to be signed and asks (see consent.h); throws when the signing
  // may not go on.
  void Approve(consent::SigningSummary summary) {
    summary.origin = Parameter("TarvOrigin");
    summary.title = Parameter("TarvTitleDocument");
    summary.signer = SubjectLine(state().Loaded()->certificate.get());
    if (auto refusal = state().gate().Approve(summary)) throw ServiceError(E_ABORT, refusal->description, refusal->detail);
  }

  std::shared_ptr<Credentials> Signer() { return state().Signer(this); }

  // The confirmation after a signing, when the caller asked for it.
  void Confirm(consent::SigningSummary::Kind kind, const Credentials& signer) {
    if (Parameter("ShowOperationResult") != "TRUE") return;
    consent::SignedSummary summary;
    summary.kind = kind;
    summary.title = Parameter("TarvTitleDocument");
    summary.signer = SubjectLine(signer.certificate.get());
    summary.when = std::time(nullptr);
    state().gate().ShowResult(summary);
  }

  std::size_t shown_lines() { return state().settings().consent.shown_lines; }

 private:
  std::shared_ptr<ServiceState> state_;
  std::atomic<bool> closed_{false};
  std::mutex mutex_;
  std::map<std::string, std::u16string> parameters_;
};

class XmlContext final : public ContextBase<IXmlCryptoContext> {
 public:
  using ContextBase::ContextBase;

  HRESULT STDMETHODCALLTYPE raw_SignXml(BSTR doc, BSTR element_uri, BSTR xslt, BSTR xslt_uri, BSTR signed_properties,
                                        BSTR unsigned_properties, BSTR properties_namespace_ref,
                                        BSTR properties_namespace_prefix, LONG flag, BSTR* signature) override {
    return Run(__uuidof(IXmlCryptoContext), [&] {
      CheckOut(signature);
      *signature = nullptr;
      CheckOpen();
      const TextMode mode = text_mode();
      XmlSignRequest request;
      request.document = TextBytes(doc, mode, "Документ");
      request.element_uri = TextBytes(element_uri, mode, "elementUri");
      request.xslt = TextBytes(xslt, mode, "XSLT-схема");
      request.xslt_uri = TextBytes(xslt_uri, mode, "xsltUri");
      request.signed_properties = TextBytes(signed_properties, mode, "signedProperties");
      request.unsigned_properties = TextBytes(unsigned_properties, mode, "unsignedProperties");
      request.properties_namespace = TextBytes(properties_namespace_ref, mode, "propertiesNamespaceRef");
      request.properties_prefix = TextBytes(properties_namespace_prefix, mode, "propertiesNamespacePrefix");
      // What the user agrees to is what the stylesheet makes of the document (the text its
      // reference signs) and the document's data that text leaves out (which the plain
      // reference signs too). Without needVisualize neither is shown, the rest of the dialog is.
      std::string view;
      if (MustAsk()) {
        const bool show_text = flag != 0;
        std::vector<consent::SignedValue> values;
        view = XmlSignedView(state().settings(), request, show_text ? &values : nullptr);
        consent::SigningSummary summary;
        summary.kind = consent::SigningSummary::Kind::kXml;
        Described described("text", shown_lines(), show_text);
        described.Feed(reinterpret_cast<const unsigned char*>(view.data()), view.size());
        described.Into(summary);
        // Against the lines of the output the dialog can show (none when it is not text).
        if (show_text) summary.hidden = consent::FindHiddenData(values, summary.text ? &*summary.text : nullptr, shown_lines());
        Approve(std::move(summary));
        request.agreed_view = &view;
      }
      const std::shared_ptr<Credentials> signer = Signer();
      const EVP_MD* md = SigningDigest(*signer, state().settings());
      *signature = AllocBstrFromUtf8(SignXmlDocument(*signer, md, state().settings(), request));
      Confirm(consent::SigningSummary::Kind::kXml, *signer);
    });
  }

  HRESULT STDMETHODCALLTYPE raw_VerifyXml(BSTR doc, BSTR xslt, BSTR signature, BSTR certificate, LONG /*flag*/,
                                          VARIANT_BOOL* verdict) override {
    return Run(__uuidof(IXmlCryptoContext), [&] {
      CheckOut(verdict);
      *verdict = VARIANT_FALSE;
      CheckOpen();
      const TextMode mode = text_mode();
      const X509Ptr cert = ParseCertificate(AsciiText(certificate, "Сертификат"));
      const bool ok = VerifyXmlDocument(state().settings(), TextBytes(doc, mode, "Документ"),
                                        TextBytes(xslt, mode, "XSLT-схема"), TextBytes(signature, mode, "Подпись"),
                                        cert.get());
      *verdict = ok ? VARIANT_TRUE : VARIANT_FALSE;
    });
  }
};

// The hash text: hex (an even number of hex digits only) or base64.
Bytes HashBytes(BSTR hash) {
  std::string text = AsciiText(hash, "Хэш");
  const auto first = text.find_first_not_of(" \t\r\n");
  const auto last = text.find_last_not_of(" \t\r\n");
  text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  if (text.empty()) FailInput("Хэш не задан");
  Bytes bytes;
  if (DecodeHex(text, bytes)) return bytes;
  try {
    bytes = DecodeBase64(text, "Хэш");
  } catch (const ServiceError&) {
    FailInput("Хэш: ожидается base64 или шестнадцатеричная запись");
  }
  return bytes;
}

DocumentReader Base64Document(BSTR doc) {
  return [doc](const std::function<void(const unsigned char*, std::size_t)>& update) {
    std::size_t total = 0;
    DecodeBase64Stream(doc, SysStringLen(doc), "Документ", [&](const unsigned char* p, std::size_t n) {
      total += n;
      update(p, n);
    });
    if (total == 0) FailInput("Документ пуст");
  };
}

class BinaryContext final : public ContextBase<IBinaryCryptoContext> {
 public:
  using ContextBase::ContextBase;

  HRESULT STDMETHODCALLTYPE raw_SignData(BSTR doc, BSTR mime_type, BSTR signed_attributes, BSTR unsigned_attributes,
                                         LONG flag, BSTR* signature) override {
    return Run(__uuidof(IBinaryCryptoContext), [&] {
      CheckOut(signature);
      *signature = nullptr;
      CheckOpen();
      const TextMode mode = text_mode();
      const std::string mime = TextBytes(mime_type, mode, "mimeType");
      const std::string sa = TextBytes(signed_attributes, mode, "signedAttributes");
      const std::string ua = TextBytes(unsigned_attributes, mode, "unsignedAttributes");
      if (MustAsk()) {
        consent::SigningSummary summary;
        summary.kind = consent::SigningSummary::Kind::kDocument;
        summary.mime_type = mime;
        Described described(mime, shown_lines(), flag != 0);
        Base64Document(doc)([&](const unsigned char* p, std::size_t n) { described.Feed(p, n); });
        described.Into(summary);
        Approve(std::move(summary));
      }
      const std::shared_ptr<Credentials> signer = Signer();
      const EVP_MD* md = SigningDigest(*signer, state().settings());
      const Bytes digest = DigestDocument(md, Base64Document(doc));
      *signature = AllocBstrFromAscii(SignDigest(*signer, md, digest, mime, sa, ua, state().settings().timestamp));
      Confirm(consent::SigningSummary::Kind::kDocument, *signer);
    });
  }

  HRESULT STDMETHODCALLTYPE raw_SignHash(BSTR hash, BSTR mime_type, BSTR signed_attributes, BSTR unsigned_attributes,
                                         BSTR* signature) override {
    return Run(__uuidof(IBinaryCryptoContext), [&] {
      CheckOut(signature);
      *signature = nullptr;
      CheckOpen();
      const TextMode mode = text_mode();
      const Bytes digest = HashBytes(hash);
      const std::string mime = TextBytes(mime_type, mode, "mimeType");
      const std::string sa = TextBytes(signed_attributes, mode, "signedAttributes");
      const std::string ua = TextBytes(unsigned_attributes, mode, "unsignedAttributes");
      // A hash signing has no flag: the user is asked as the policy says, shown the hash.
      if (MustAsk()) {
        const std::shared_ptr<Credentials> loaded = state().Loaded();
        DigestForHash(*loaded, state().settings(), digest.size());  // a wrong length fails before any dialog
        consent::SigningSummary summary;
        summary.kind = consent::SigningSummary::Kind::kHash;
        summary.size = digest.size();
        summary.sha256 = Hex(digest.data(), digest.size());
        Approve(std::move(summary));
      }
      const std::shared_ptr<Credentials> signer = Signer();
      const EVP_MD* md = DigestForHash(*signer, state().settings(), digest.size());
      *signature = AllocBstrFromAscii(SignDigest(*signer, md, digest, mime, sa, ua, state().settings().timestamp));
      Confirm(consent::SigningSummary::Kind::kHash, *signer);
    });
  }

  HRESULT STDMETHODCALLTYPE raw_VerifyData(BSTR doc, BSTR /*mime_type*/, BSTR signature, BSTR certificate,
                                           LONG /*flag*/, VARIANT_BOOL* verdict) override {
    return Run(__uuidof(IBinaryCryptoContext), [&] {
      CheckOut(verdict);
      *verdict = VARIANT_FALSE;
      CheckOpen();
      const X509Ptr cert = ParseCertificate(AsciiText(certificate, "Сертификат"));
      const DocumentReader reader = Base64Document(doc);
      const bool ok = VerifyCms(AsciiText(signature, "Подпись"), cert.get(), state().settings(),
                                [&](const EVP_MD* md) { return DigestDocument(md, reader); });
      *verdict = ok ? VARIANT_TRUE : VARIANT_FALSE;
    });
  }

  HRESULT STDMETHODCALLTYPE raw_VerifyHash(BSTR hash, BSTR signature, BSTR certificate,
                                           VARIANT_BOOL* verdict) override {
    return Run(__uuidof(IBinaryCryptoContext), [&] {
      CheckOut(verdict);
      *verdict = VARIANT_FALSE;
      CheckOpen();
      const Bytes digest = HashBytes(hash);
      const X509Ptr cert = ParseCertificate(AsciiText(certificate, "Сертификат"));
      const bool ok = VerifyCms(AsciiText(signature, "Подпись"), cert.get(), state().settings(),
                                [&](const EVP_MD*) { return digest; });
      *verdict = ok ? VARIANT_TRUE : VARIANT_FALSE;
    });
  }
};

class SignService final : public sb::com::ErrorReportingObject<ISignService> {
 public:
  explicit SignService(std::shared_ptr<ServiceState> state) : state_(std::move(state)) {}

  HRESULT STDMETHODCALLTYPE raw_CreateXmlContext(IXmlCryptoContext** context) override {
    return Run(__uuidof(ISignService), [&] {
      CheckOut(context);
      *context = new XmlContext(state_);
    });
  }
  HRESULT STDMETHODCALLTYPE raw_CreateBinaryContext(IBinaryCryptoContext** context) override {
    return Run(__uuidof(ISignService), [&] {
      CheckOut(context);
      *context = new BinaryContext(state_);
    });
  }

 private:
  std::shared_ptr<ServiceState> state_;
};

// A new service object over `settings`, handed out as `riid`.
HRESULT MakeService(const Json::Value& settings, REFIID riid, void** ppv) noexcept {
  try {
    InitializeCrypto();
    InitializeXml();
    return sb::com::HandOut(new SignService(std::make_shared<ServiceState>(settings)), riid, ppv);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace
}  // namespace sb::openssl_service

const sb::com::ComponentInfo& sb::com::ThisComponent() {
  static const ComponentInfo info{sb::openssl_service::settings_schema::kClsid, L"Default signing service", L"Both",
                                  L"TarvServiceLibrary.TarvService"};
  return info;
}

// The factory of the one class of this library, whose objects take the settings of its registry
// entry.
HRESULT sb::com::GetComponentClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  using namespace sb::openssl_service;
  CLSID ours{};
  if (!ParseGuid(settings_schema::kClsid, ours) || !IsEqualGUID(clsid, ours)) return CLASS_E_CLASSNOTAVAILABLE;
  try {
    ComponentEntry entry;
    Json::Value settings(Json::objectValue);
    // Relative paths in the settings count from the folder of the entry that holds them, wherever
    // the host was started.
    if (SUCCEEDED(FindComponentByClsid(clsid, entry))) settings = WithAbsolutePaths(entry.settings, entry.file.parent_path());
    return GetClassFactory(
        [settings = std::move(settings)](REFIID made_riid, void** made) { return MakeService(settings, made_riid, made); },
        riid, ppv);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

namespace {

// The JSON text an export hands back, in memory the caller frees with free(); null when out of
// memory.
char* ExportText(const Json::Value& out) noexcept {
  try {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    writer["emitUTF8"] = true;
    const std::string text = Json::writeString(writer, out);
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
  } catch (...) {
    return nullptr;
  }
}

// The settings text `signbridge doctor` hands to an export, read as the service reads its own;
// throws the service's failure when it is no JSON or the settings are refused.
sb::openssl_service::Settings SettingsForDoctor(const char* settings_json) {
  using namespace sb::openssl_service;
  Json::CharReaderBuilder builder;
  Json::Value root;
  std::string errors;
  const std::string text = settings_json != nullptr ? settings_json : "";
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) FailService("Настройки не являются JSON");
  InitializeCrypto();
  return ParseSettings(root);
}

}  // namespace

// For `signbridge doctor`: the signing certificates on the token that `settings_json` (the text
// of the component's "settings") names, as the JSON text
//   {"certificates": [{"label": "...", "subject": "...", "notAfter": "ДД.ММ.ГГГГ"}, ...]}
// or {"error": "..."}; null only when out of memory. The caller frees the text with free().
SB_EXPORT char* SignbridgeTokenCertificates(const char* settings_json) {
  using namespace sb::openssl_service;
  Json::Value out(Json::objectValue);
  try {
    const Settings settings = SettingsForDoctor(settings_json);
    if (settings.key_source != KeySource::kPkcs11) FailService("Ключ подписи не на токене (key.source не pkcs11)");
    out["certificates"] = Json::Value(Json::arrayValue);
    for (const TokenCertificate& c : ListTokenCertificates(settings)) {
      Json::Value entry(Json::objectValue);
      entry["label"] = c.label;
      entry["subject"] = c.subject;
      entry["notAfter"] = c.not_after;
      out["certificates"].append(entry);
    }
  } catch (const std::exception& e) {
    out = Json::Value(Json::objectValue);
    out["error"] = e.what();
  }
  return ExportText(out);
}

namespace sb::openssl_service {
namespace {

std::string IsoDate(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return "?";
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &tm);
  return buffer;
}

}  // namespace
}  // namespace sb::openssl_service

// For `signbridge doctor`: the key that `settings_json` (the text of the component's "settings",
// relative paths already made absolute) names, loaded as a signing loads it — its files read under
// the same rules, a PKCS#12 file or an encrypted PEM key opened with its password, a token's
// module, token and certificate found, and its key logged into with a PIN file — and checked
// against its certificate; never asking anybody anything (a PIN the user types is left for the
// first signing). As the JSON text
//   {"subject": "CN=…", "notBefore": "YYYY-MM-DD", "notAfter": "YYYY-MM-DD", "daysLeft": N,
//    "notYetValid": false, "keyOpened": true, "pinAsked": false, "pinPad": false, "chain": "…"}
// ("daysLeft" below 0 once expired; "chain" only with validateChain: empty when the certificate
// chains to trustAnchorsFile, else why not), or {"error": "…"} with the service's description of
// what stops it. Null only when out of memory.
SB_EXPORT char* SignbridgeCheckKey(const char* settings_json) {
  using namespace sb::openssl_service;
  Json::Value out(Json::objectValue);
  try {
    const Settings settings = SettingsForDoctor(settings_json);
    const std::unique_ptr<Credentials> credentials = LoadCredentials(settings);
    X509* certificate = credentials->certificate.get();
    out["subject"] = SubjectLine(certificate);
    out["notBefore"] = IsoDate(X509_get0_notBefore(certificate));
    out["notAfter"] = IsoDate(X509_get0_notAfter(certificate));
    int days = 0, seconds = 0;
    if (ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(certificate)) == 1) {
      out["daysLeft"] = days - (seconds < 0 ? 1 : 0);
    }
    out["notYetValid"] = X509_cmp_current_time(X509_get0_notBefore(certificate)) > 0;
    // LoadCredentials checked a key it opened against the certificate.
    out["keyOpened"] = static_cast<bool>(credentials->key);
    out["pinAsked"] = settings.ask_pin;
    out["pinPad"] = !credentials->key && !settings.ask_pin;
    if (settings.validate_chain) {
      std::string reason;
      out["chain"] = ValidateChain(certificate, credentials->chain.get(), settings, &reason) ? std::string() : reason;
    }
  } catch (const std::exception& e) {
    out = Json::Value(Json::objectValue);
    out["error"] = e.what();
  }
  return ExportText(out);
}
