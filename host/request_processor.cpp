#include "host/request_processor.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include "com/bstr_util.h"
#include "host/tick_clock.h"
#include "error/text_conversion.h"

namespace sb::host {
namespace {

constexpr Json::Int kFailed = -2147467259;  // E_FAIL

const wchar_t kNeedContext[] = L"Необходимо проинициализировать криптоконтекст";
const wchar_t kNotSupported[] = L"Метод не поддерживается";
const wchar_t kUnknownError[] = L"Неизвестная ошибка";
const wchar_t kAlreadyInitialised[] = L"Криптоконтекст уже проинициализирован";
const wchar_t kNoLibrary[] = L"Не удалось подключиться к библиотеке";
const wchar_t kContextNotCreated[] = L"Не удалось создать XML контекст";
const wchar_t kNotInitialised[] = L"Криптоконтекст не проинициализирован";
const wchar_t kNoDocument[] = L"В запросе отсутствует документ";
const wchar_t kNoXslt[] = L"В запросе отсутствует XSLT-схема";
const wchar_t kBadSignature[] = L"Подпись неверна";
const wchar_t kComError[] = L"COM ERROR: ";
const wchar_t kZeroInRequestText[] = L"Текст запроса содержит нулевой символ: ";
const wchar_t kEmptySignature[] = L"Служба подписи вернула пустую подпись";
const wchar_t kZeroInSignature[] = L"Служба подписи вернула подпись с нулевым символом";

// A request text that the service would receive cut short. Raised while the operation reads its
// inputs, before anything is handed to the service; the dispatcher answers with its text.
class RefusedRequestText : public std::runtime_error {
 public:
  explicit RefusedRequestText(const char* name)
      : std::runtime_error(WideToMultiByte(kZeroInRequestText, kCodePageUtf8) + name) {}
};

// A request text as the service receives it: decoded with the ANSI code page. The COM string
// conversion stops at the first zero byte, so a text that holds one is refused (it would be signed
// cut short) by raising RefusedRequestText with the member's `name`. A JSON string is read in
// place (JsonCpp keeps it zero-terminated), so a large document is not copied on its way to the
// COM string.
_bstr_t RequestText(const Json::Value& value, const char* name) {
  const char* begin = nullptr;
  const char* end = nullptr;
  if (value.isString() && value.getString(&begin, &end)) {
    if (std::memchr(begin, '\0', static_cast<std::size_t>(end - begin)) != nullptr) throw RefusedRequestText(name);
    return _bstr_t(begin);
  }
  return _bstr_t(value.asString().c_str());  // numbers and booleans as text: no zero byte
}

_bstr_t OptionText(const Json::Value& options, const char* key, const char* fallback = "") {
  return RequestText(options.get(key, fallback), key);
}

// A UTF-8 option value as UTF-16, over its whole length.
_bstr_t Utf8Parameter(const std::string& value) { return sb::com::MakeBstr(MultiByteToWide(value, kCodePageUtf8)); }

// The "certificate" option, read with the other inputs before anything is signed; absent: the new
// signature is not verified.
std::optional<_bstr_t> CertificateOption(const Json::Value& options) {
  if (!options.isMember("certificate")) return std::nullopt;
  return RequestText(options["certificate"], "certificate");
}

// Gives up a counted reference held by a std::unique_ptr.
struct ReleaseReference {
  void operator()(IUnknown* object) const { object->Release(); }
};

double Seconds(long from, long to) { return static_cast<double>(to - from) / 1000.0; }

// The settings of the binary operations, read from "options" in this order.
struct BinaryOptions {
  explicit BinaryOptions(const Json::Value& options)
      : mime_type(OptionText(options, "mimeType", "text")),
        signed_attributes(OptionText(options, "signedAttributes")),
        unsigned_attributes(OptionText(options, "unsignedAttributes")) {}
  _bstr_t mime_type;
  _bstr_t signed_attributes;
  _bstr_t unsigned_attributes;
};

}  // namespace

TRequestProcessor::TRequestProcessor(ISignService* service) : reply_(Json::objectValue), service_(service) {
  reply_["data"]["result"] = 0;
}

TRequestProcessor::TRequestProcessor() : reply_(Json::objectValue) {
  reply_["data"]["result"] = 0;
  ConnectService();
}

TRequestProcessor::~TRequestProcessor() {
  try {
    if (xmlContext_) xmlContext_->CloseContext();
    if (binaryContext_) binaryContext_->CloseContext();
  } catch (...) {
    // A COM error, or anything else the service lets out: a destructor has nobody to tell.
  }
  binaryContext_ = nullptr;
  xmlContext_ = nullptr;
  service_ = nullptr;
}

void TRequestProcessor::ConnectService() {
  // A component that lets a C++ exception out of its entry point, its class factory or its
  // object is a failed connection like any other; the reason goes to standard error.
  try {
    Connect();
  } catch (const std::exception& error) {
    service_ = nullptr;
    std::fprintf(stderr, "signbridge-host: the signing service failed while being created: %s\n", error.what());
  } catch (...) {
    service_ = nullptr;
    std::fprintf(stderr, "signbridge-host: the signing service failed while being created\n");
  }
}

void TRequestProcessor::Connect() {
  const std::wstring prog_id = MultiByteToWide(kSignServiceProgId, kCodePageAnsi);
  const _bstr_t name = sb::com::MakeBstr(prog_id);
  CLSID clsid{};
  const OLECHAR* text = static_cast<const OLECHAR*>(name);
  const HRESULT found = text != nullptr && text[0] == '{' ? CLSIDFromString(text, &clsid) : CLSIDFromProgID(text, &clsid);
  if (FAILED(found)) return;
  IUnknown* created = nullptr;
  if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, __uuidof(IUnknown), reinterpret_cast<void**>(&created))) ||
      created == nullptr) {
    return;
  }
  const std::unique_ptr<IUnknown, ReleaseReference> unknown(created);
  ISignServicePtr service;
  if (SUCCEEDED(OleRun(unknown.get()))) {
    if (FAILED(unknown->QueryInterface(__uuidof(ISignService), reinterpret_cast<void**>(&service)))) service = nullptr;
  }
  service_ = service;
}

void TRequestProcessor::SetErrorUtf8(const std::string& text) { reply_["data"]["error"] = text; }

void TRequestProcessor::SetError(const std::wstring& text) { SetErrorUtf8(WideToMultiByte(text, kCodePageUtf8)); }

bool TRequestProcessor::RejectSignature() {
  reply_["data"]["result"] = kFailed;
  SetError(kBadSignature);
  return false;
}

bool TRequestProcessor::AcceptSignature(const _bstr_t& signature, std::string& text) {
  const std::wstring units = sb::com::WideFromBstr(signature);
  if (units.empty()) {
    SetError(kEmptySignature);
    return false;
  }
  if (units.find(L'\0') != std::wstring::npos) {
    SetError(kZeroInSignature);
    return false;
  }
  text = WideToMultiByte(units, kCodePageUtf8);
  return true;
}

void TRequestProcessor::SetComError(const _com_error& error) {
  SetError(kComError + sb::com::WideFromBstr(error.Description()));
}

bool TRequestProcessor::ProcessRequest(const Json::Value& request) {
  operationStart_ = TickCount();
  reply_.clear();
  reply_["id"] = request["id"];
  reply_["context"] = request["context"];
  reply_["data"]["result"] = 0;

  const bool was_initialised = contextInitialised_;
  const bool was_stopping = stopRequested_;
  bool outcome = false;
  bool caught = false;
  try {
    outcome = Route(request);
  } catch (const _com_error& error) {
    SetComError(error);
    caught = true;
  } catch (const std::exception& error) {
    SetErrorUtf8(error.what());
    caught = true;
  } catch (...) {
    caught = true;
  }
  if (caught) {
    outcome = false;
    contextInitialised_ = was_initialised;
    stopRequested_ = was_stopping;
  }
  if (outcome) return true;
  reply_["data"]["result"] = kFailed;
  if (!reply_["data"].isMember("error")) SetError(kUnknownError);
  return false;
}

bool TRequestProcessor::Route(const Json::Value& request) {
  if (!contextInitialised_) {
    const std::string method = request["method"].asString();
    bool created = false;
    if (method == "CreateXmlCryptoContext") {
      created = CreateXmlCryptoContext();
    } else if (method == "CreateBinaryBase64CryptoContext") {
      created = CreateBinaryBase64CryptoContext();
    } else {
      SetError(kNeedContext);
      stopRequested_ = true;
      return false;
    }
    if (created) {
      contextInitialised_ = true;
    } else {
      stopRequested_ = true;
    }
    return created;
  }

  ApplyOptions(request["data"]["options"]);
  const std::string method = request["method"].asString();
  if (method == "SignDocumentWithTransform") return SignDocumentWithTransform(request["data"]);
  if (method == "SignDocument") return SignDocument(request["data"]);
  if (method == "SignHashDocument") return SignHashDocument(request["data"]);
  if (method == "CloseCryptoContext") {
    const bool closed = CloseCryptoContext();
    stopRequested_ = true;
    return closed;
  }
  SetError(kNotSupported);
  return false;
}

// ---------------------------------------------------------------------------------------------
// Context lifecycle.

bool TRequestProcessor::CreateXmlCryptoContext() {
  return CreateContext(xmlContext_, [this] { return service_->CreateXmlContext(); });
}

bool TRequestProcessor::CreateBinaryBase64CryptoContext() {
  return CreateContext(binaryContext_, [this] { return service_->CreateBinaryContext(); });
}

// Both create operations test the same guards in the same order, and report a missing context
// with the same text.
template <typename ContextPtr, typename Create>
bool TRequestProcessor::CreateContext(ContextPtr& slot, Create create) {
  if (contextInitialised_ || xmlContext_ || binaryContext_) {
    SetError(kAlreadyInitialised);
    return false;
  }
  if (!service_) {
    SetError(kNoLibrary);
    return false;
  }
  slot.Attach(create());
  if (!slot) {
    SetError(kContextNotCreated);
    return false;
  }
  return true;
}

bool TRequestProcessor::CloseCryptoContext() {
  if (!contextInitialised_ || (!xmlContext_ && !binaryContext_)) {
    SetError(kNotInitialised);
    return false;
  }
  if (xmlContext_) {
    xmlContext_->CloseContext();
    xmlContext_ = nullptr;
    return true;
  }
  binaryContext_->CloseContext();
  binaryContext_ = nullptr;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Options.

void TRequestProcessor::ApplyOptions(const Json::Value& options) {
  showResult_ = options.get("showResult", true).asBool();
  needVisualize_ = options.get("needVisualize", true).asBool();
  documentTitle_ = options.get("documentTitle", "").asString();
  ownerCertificateName_ = options.get("ownerCertificateName", "").asString();
  ownerCertificatePosition_ = options.get("ownerCertificatePosition", "").asString();
}

void TRequestProcessor::SetContextParameters(ICryptoContext* context) {
  context->SetParameter(_bstr_t(L"ShowOperationResult"), _bstr_t(showResult_ ? L"TRUE" : L"FALSE"));
  context->SetParameter(_bstr_t(L"TarvTitleDocument"), Utf8Parameter(documentTitle_));
  context->SetParameter(_bstr_t(L"TarvOwnerCertificateName"), Utf8Parameter(ownerCertificateName_));
  context->SetParameter(_bstr_t(L"TarvOwnerCertificatePosition"), Utf8Parameter(ownerCertificatePosition_));
}

// ---------------------------------------------------------------------------------------------
// Signing.

bool TRequestProcessor::SignDocumentWithTransform(const Json::Value& data) {
  if (!xmlContext_) {
    SetError(kNotInitialised);
    return false;
  }
  if (!data.isMember("doc")) {
    SetError(kNoDocument);
    return false;
  }
  const _bstr_t doc = RequestText(data["doc"], "doc");
  const Json::Value& options = data["options"];
  const _bstr_t element_uri = OptionText(options, "elementUri");
  if (!data.isMember("xslt")) {
    SetError(kNoXslt);
    return false;
  }
  const _bstr_t xslt = RequestText(data["xslt"], "xslt");
  const _bstr_t xslt_uri = OptionText(options, "xsltUri");
  const _bstr_t signed_properties = OptionText(options, "signedProperties");
  const _bstr_t unsigned_properties = OptionText(options, "unsignedProperties");
  const _bstr_t namespace_ref = OptionText(options, "propertiesNamespaceRef");
  const _bstr_t namespace_prefix = OptionText(options, "propertiesNamespacePrefix");
  const std::optional<_bstr_t> certificate = CertificateOption(options);

  SetContextParameters(xmlContext_);

  try {
    const LONG flag = needVisualize_ ? 1 : 0;
    const _bstr_t signature = xmlContext_->SignXml(doc, element_uri, xslt, xslt_uri, signed_properties,
                                                   unsigned_properties, namespace_ref, namespace_prefix, flag);
    std::string text;
    if (!AcceptSignature(signature, text)) return false;
    if (certificate && xmlContext_->VerifyXml(doc, xslt, signature, *certificate, flag) != VARIANT_TRUE) {
      return RejectSignature();
    }
    reply_["data"]["signature"] = std::move(text);
    return true;
  } catch (const _com_error& error) {
    SetComError(error);
    return false;
  }
}

bool TRequestProcessor::SignDocument(const Json::Value& data) {
  if (!binaryContext_) {
    SetError(kNotInitialised);
    return false;
  }
  if (!data.isMember("doc")) {
    SetError(kNoDocument);
    return false;
  }
  const _bstr_t doc = RequestText(data["doc"], "doc");
  const Json::Value& options = data["options"];
  const BinaryOptions binary(options);
  const std::optional<_bstr_t> certificate = CertificateOption(options);

  SetContextParameters(binaryContext_);

  Json::Value& out = reply_["data"];
  try {
    const long r1 = TickCount();
    out["tprepare"] = Seconds(operationStart_, r1);
    const long r2 = TickCount();
    const LONG flag = needVisualize_ ? 1 : 0;
    const _bstr_t signature =
        binaryContext_->SignData(doc, binary.mime_type, binary.signed_attributes, binary.unsigned_attributes, flag);
    const long r3 = TickCount();
    out["tsign"] = Seconds(r2, r3);
    std::string text;
    if (!AcceptSignature(signature, text)) return false;
    const long r4 = TickCount();
    if (certificate &&
        binaryContext_->VerifyData(doc, binary.mime_type, signature, *certificate, flag) != VARIANT_TRUE) {
      return RejectSignature();
    }
    const long r5 = TickCount();
    out["tverify"] = Seconds(r4, r5);
    const long r6 = TickCount();
    out["tall"] = Seconds(r2, r6);
    out["signature"] = std::move(text);
    return true;
  } catch (const _com_error& error) {
    SetComError(error);
    return false;
  }
}

bool TRequestProcessor::SignHashDocument(const Json::Value& data) {
  if (!binaryContext_) {
    SetError(kNotInitialised);
    return false;
  }
  if (!data.isMember("hash")) {
    SetError(kNoDocument);
    return false;
  }
  const _bstr_t hash = RequestText(data["hash"], "hash");
  const Json::Value& options = data["options"];
  const BinaryOptions binary(options);
  const std::optional<_bstr_t> certificate = CertificateOption(options);

  SetContextParameters(binaryContext_);

  try {
    const _bstr_t signature =
        binaryContext_->SignHash(hash, binary.mime_type, binary.signed_attributes, binary.unsigned_attributes);
    std::string text;
    if (!AcceptSignature(signature, text)) return false;
    if (certificate && binaryContext_->VerifyHash(hash, signature, *certificate) != VARIANT_TRUE) {
      return RejectSignature();
    }
    reply_["data"]["signature"] = std::move(text);
    return true;
  } catch (const _com_error& error) {
    SetComError(error);
    return false;
  }
}

}  // namespace sb::host
