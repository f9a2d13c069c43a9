// The default signing service: the in-process COM server "TarvServiceLibrary.TarvService".
//
// Exports DllGetClassObject, DllCanUnloadNow and SignbridgeComponentClsid. Its settings come from
// the "settings" object of its component registry entry, found by the class identifier the
// caller asks for. Signing keys are loaded on first use and kept by the service object.
//
// Every failing method leaves a description (Russian) in the thread's error information.
// Context parameters (ShowOperationResult, TarvTitleDocument, ...) and the needVisualize flag are
// accepted and remembered; this service shows nothing and signs without asking.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "com/com.h"
#include "com/posix/component_registry.h"
#include "service_api/sign_service.h"
#include "platform/text_conversion.h"
#include "services/openssl/cms_signer.h"
#include "services/openssl/credentials.h"
#include "services/openssl/service_error.h"
#include "services/openssl/service_log.h"
#include "services/openssl/settings.h"
#include "services/openssl/text_codec.h"
#include "services/openssl/xml_signer.h"

#define SB_EXPORT extern "C" __attribute__((visibility("default")))

namespace sb::openssl_service {
namespace {

constexpr const char* kClsidText = "{6D1F4C52-8E0B-4A57-B3C9-2F7E91A04D86}";
constexpr CLSID kClsid{0x6D1F4C52, 0x8E0B, 0x4A57, {0xB3, 0xC9, 0x2F, 0x7E, 0x91, 0xA0, 0x4D, 0x86}};

std::atomic<long> g_live_objects{0};
std::atomic<long> g_server_locks{0};

void SetErrorDescription(const std::string& description, REFIID iid) {
  ICreateErrorInfo* create = nullptr;
  if (FAILED(CreateErrorInfo(&create)) || create == nullptr) return;
  std::u16string text = sb::platform::Utf16FromUtf8(description);
  std::u16string source = sb::platform::Utf16FromUtf8(kSignServiceProgId);
  create->SetGUID(iid);
  create->SetSource(source.data());
  create->SetDescription(text.data());
  IErrorInfo* info = nullptr;
  if (SUCCEEDED(create->QueryInterface(__uuidof(IErrorInfo), reinterpret_cast<void**>(&info))) && info != nullptr) {
    SetErrorInfo(0, info);
    info->Release();
  }
  create->Release();
}

// A failed call: the description goes to the caller, the description and the detail to the log.
HRESULT Failed(HRESULT hr, const std::string& description, const std::string& detail, REFIID iid) noexcept {
  try {
    SetErrorDescription(description, iid);
    LogFailure(description, detail);
  } catch (...) {
  }
  return hr;
}

// Runs one method body: the HRESULT of a ServiceError (with its description) or S_OK.
template <typename Body>
HRESULT Run(REFIID iid, Body&& body) noexcept {
  try {
    body();
    SetErrorInfo(0, nullptr);
    return S_OK;
  } catch (const ServiceError& e) {
    return Failed(e.hr(), e.what(), e.detail(), iid);
  } catch (const std::bad_alloc&) {
    return Failed(E_OUTOFMEMORY, "Недостаточно памяти", {}, iid);
  } catch (const std::exception& e) {
    return Failed(E_FAIL, "Внутренняя ошибка службы подписи", e.what(), iid);
  } catch (...) {
    return Failed(E_FAIL, "Внутренняя ошибка службы подписи", {}, iid);
  }
}

void CheckOut(const void* p) {
  if (p == nullptr) throw ServiceError(E_POINTER, "Не передан адрес для результата");
}

// What a service object and its contexts share: the settings and the signer, loaded once.
class ServiceState {
 public:
  explicit ServiceState(const Json::Value& settings) {
    try {
      settings_ = ParseSettings(settings);
    } catch (const ServiceError& e) {
      settings_error_ = e.what();
    }
  }

  const Settings& settings() const {
    if (!settings_error_.empty()) FailService(settings_error_);
    return settings_;
  }

  const Credentials& Signer() {
    const Settings& s = settings();
    std::lock_guard lock(mutex_);
    if (!credentials_) credentials_ = LoadCredentials(s);
    return *credentials_;
  }

 private:
  Settings settings_;
  std::string settings_error_;
  std::mutex mutex_;
  std::unique_ptr<Credentials> credentials_;
};

// Reference counting and the interfaces every object here answers to.
template <typename Interface>
class ContextBase : public Interface, public ISupportErrorInfo {
 public:
  explicit ContextBase(std::shared_ptr<ServiceState> state) : state_(std::move(state)) { ++g_live_objects; }
  virtual ~ContextBase() { --g_live_objects; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IDispatch) || riid == __uuidof(ICryptoContext) ||
        riid == __uuidof(Interface)) {
      *ppv = static_cast<Interface*>(this);
    } else if (riid == __uuidof(ISupportErrorInfo)) {
      *ppv = static_cast<ISupportErrorInfo*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, tagVARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

  HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override {
    return riid == __uuidof(ICryptoContext) || riid == __uuidof(Interface) ? S_OK : S_FALSE;
  }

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

 private:
  std::shared_ptr<ServiceState> state_;
  std::atomic<ULONG> refs_{1};
  std::atomic<bool> closed_{false};
  std::mutex mutex_;
  std::map<std::string, std::u16string> parameters_;
};

class XmlContext final : public ContextBase<IXmlCryptoContext> {
 public:
  using ContextBase::ContextBase;

  HRESULT STDMETHODCALLTYPE raw_SignXml(BSTR doc, BSTR element_uri, BSTR xslt, BSTR xslt_uri, BSTR signed_properties,
                                        BSTR unsigned_properties, BSTR properties_namespace_ref,
                                        BSTR properties_namespace_prefix, LONG /*flag*/, BSTR* signature) override {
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
      const Credentials& signer = state().Signer();
      const EVP_MD* md = SigningDigest(signer, state().settings());
      *signature = AllocBstrFromUtf8(SignXmlDocument(signer, md, state().settings(), request));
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
                                         LONG /*flag*/, BSTR* signature) override {
    return Run(__uuidof(IBinaryCryptoContext), [&] {
      CheckOut(signature);
      *signature = nullptr;
      CheckOpen();
      const TextMode mode = text_mode();
      const std::string mime = TextBytes(mime_type, mode, "mimeType");
      const std::string sa = TextBytes(signed_attributes, mode, "signedAttributes");
      const std::string ua = TextBytes(unsigned_attributes, mode, "unsignedAttributes");
      const Credentials& signer = state().Signer();
      const EVP_MD* md = SigningDigest(signer, state().settings());
      const Bytes digest = DigestDocument(md, Base64Document(doc));
      *signature = AllocBstrFromAscii(SignDigest(signer, md, digest, mime, sa, ua, state().settings().timestamp));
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
      const Credentials& signer = state().Signer();
      const EVP_MD* md = DigestForHash(signer, state().settings(), digest.size());
      *signature = AllocBstrFromAscii(SignDigest(signer, md, digest, mime, sa, ua, state().settings().timestamp));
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

class SignService final : public ISignService, public ISupportErrorInfo {
 public:
  explicit SignService(std::shared_ptr<ServiceState> state) : state_(std::move(state)) { ++g_live_objects; }
  virtual ~SignService() { --g_live_objects; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IDispatch) || riid == __uuidof(ISignService)) {
      *ppv = static_cast<ISignService*>(this);
    } else if (riid == __uuidof(ISupportErrorInfo)) {
      *ppv = static_cast<ISupportErrorInfo*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, tagVARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override {
    return riid == __uuidof(ISignService) ? S_OK : S_FALSE;
  }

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
  std::atomic<ULONG> refs_{1};
};

class ClassFactory final : public IClassFactory {
 public:
  explicit ClassFactory(Json::Value settings) : settings_(std::move(settings)) { ++g_live_objects; }
  virtual ~ClassFactory() { --g_live_objects; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IClassFactory)) {
      *ppv = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    try {
      InitializeCrypto();
      InitializeXml();
      auto* service = new SignService(std::make_shared<ServiceState>(settings_));
      const HRESULT hr = service->QueryInterface(riid, ppv);
      service->Release();
      return hr;
    } catch (...) {
      return E_OUTOFMEMORY;
    }
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    if (lock) {
      ++g_server_locks;
    } else {
      --g_server_locks;
    }
    return S_OK;
  }

 private:
  Json::Value settings_;
  std::atomic<ULONG> refs_{1};
};

}  // namespace
}  // namespace sb::openssl_service

SB_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  using namespace sb::openssl_service;
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (!(clsid == kClsid)) return CLASS_E_CLASSNOTAVAILABLE;
  try {
    sb::com::ComponentEntry entry;
    Json::Value settings(Json::objectValue);
    if (SUCCEEDED(sb::com::FindComponentByClsid(clsid, entry))) settings = entry.settings;
    auto* factory = new ClassFactory(std::move(settings));
    const HRESULT hr = factory->QueryInterface(riid, ppv);
    factory->Release();
    return hr;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

SB_EXPORT HRESULT DllCanUnloadNow() {
  using namespace sb::openssl_service;
  return g_live_objects.load() == 0 && g_server_locks.load() == 0 ? S_OK : S_FALSE;
}

SB_EXPORT const char* SignbridgeComponentClsid() { return sb::openssl_service::kClsidText; }
