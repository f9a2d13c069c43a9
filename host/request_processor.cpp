#include "host/request_processor.h"

#include <exception>

#include "host/tick_clock.h"
#include "platform/text_conversion.h"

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

// A request text as the service receives it: decoded with the ANSI code page up to its first
// zero byte. A JSON string is read in place (JsonCpp keeps it zero-terminated), so a large
// document is not copied on its way to the COM string.
_bstr_t RequestText(const Json::Value& value) {
  const char* begin = nullptr;
  const char* end = nullptr;
  if (value.isString() && value.getString(&begin, &end)) return _bstr_t(begin);
  return _bstr_t(value.asString().c_str());
}

_bstr_t OptionText(const Json::Value& options, const char* key, const char* fallback = "") {
  return RequestText(options.get(key, fallback));
}

// A UTF-8 option value as UTF-16, over its whole length.
_bstr_t Utf8Parameter(const std::string& value) { return sb::com::MakeBstr(MultiByteToWide(value, kCodePageUtf8)); }

// The returned signature as narrow text in the ANSI code page, up to its first zero character.
std::string NarrowSignature(const _bstr_t& signature) {
  const char* text = static_cast<const char*>(signature);
  return text != nullptr ? std::string(text) : std::string();
}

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
  } catch (const _com_error&) {
  }
  binaryContext_ = nullptr;
  xmlContext_ = nullptr;
  service_ = nullptr;
}

void TRequestProcessor::ConnectService() {
  const std::wstring prog_id = MultiByteToWide(kSignServiceProgId, kCodePageAnsi);
  const _bstr_t name = sb::com::MakeBstr(prog_id);
  CLSID clsid{};
  const OLECHAR* text = static_cast<const OLECHAR*>(name);
  const HRESULT found = text != nullptr && text[0] == '{' ? CLSIDFromString(text, &clsid) : CLSIDFromProgID(text, &clsid);
  if (FAILED(found)) return;
  IUnknown* unknown = nullptr;
  if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, __uuidof(IUnknown), reinterpret_cast<void**>(&unknown))) ||
      unknown == nullptr) {
    return;
  }
  ISignServicePtr service;
  if (SUCCEEDED(OleRun(unknown))) {
    if (FAILED(unknown->QueryInterface(__uuidof(ISignService), reinterpret_cast<void**>(&service)))) service = nullptr;
  }
  unknown->Release();
  service_ = service;
}

void TRequestProcessor::SetErrorUtf8(const std::string& text) { reply_["data"]["error"] = text; }

void TRequestProcessor::SetError(const std::wstring& text) { SetErrorUtf8(WideToMultiByte(text, kCodePageUtf8)); }

bool TRequestProcessor::RejectSignature() {
  reply_["data"]["result"] = kFailed;
  SetError(kBadSignature);
  return false;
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
  hasOrigin_ = options.isMember("origin");
  origin_ = hasOrigin_ ? options["origin"].asString() : std::string();
}

void TRequestProcessor::SetContextParameters(ICryptoContext* context) {
  context->SetParameter(_bstr_t(L"ShowOperationResult"), _bstr_t(showResult_ ? L"TRUE" : L"FALSE"));
  context->SetParameter(_bstr_t(L"TarvTitleDocument"), Utf8Parameter(documentTitle_));
  context->SetParameter(_bstr_t(L"TarvOwnerCertificateName"), Utf8Parameter(ownerCertificateName_));
  context->SetParameter(_bstr_t(L"TarvOwnerCertificatePosition"), Utf8Parameter(ownerCertificatePosition_));
  if (hasOrigin_) context->SetParameter(_bstr_t(L"TarvOrigin"), Utf8Parameter(origin_));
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
  const _bstr_t doc = RequestText(data["doc"]);
  const Json::Value& options = data["options"];
  const _bstr_t element_uri = OptionText(options, "elementUri");
  if (!data.isMember("xslt")) {
    SetError(kNoXslt);
    return false;
  }
  const _bstr_t xslt = RequestText(data["xslt"]);
  const _bstr_t xslt_uri = OptionText(options, "xsltUri");
  const _bstr_t signed_properties = OptionText(options, "signedProperties");
  const _bstr_t unsigned_properties = OptionText(options, "unsignedProperties");
  const _bstr_t namespace_ref = OptionText(options, "propertiesNamespaceRef");
  const _bstr_t namespace_prefix = OptionText(options, "propertiesNamespacePrefix");

  SetContextParameters(xmlContext_);

  try {
    const LONG flag = needVisualize_ ? 1 : 0;
    const _bstr_t signature = xmlContext_->SignXml(doc, element_uri, xslt, xslt_uri, signed_properties,
                                                   unsigned_properties, namespace_ref, namespace_prefix, flag);
    if (options.isMember("certificate")) {
      const _bstr_t certificate = RequestText(options["certificate"]);
      if (xmlContext_->VerifyXml(doc, xslt, signature, certificate, flag) != VARIANT_TRUE) {
        return RejectSignature();
      }
    }
    reply_["data"]["signature"] = NarrowSignature(signature);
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
  const _bstr_t doc = RequestText(data["doc"]);
  const Json::Value& options = data["options"];
  const BinaryOptions binary(options);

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
    const long r4 = TickCount();
    if (options.isMember("certificate")) {
      const _bstr_t certificate = RequestText(options["certificate"]);
      if (binaryContext_->VerifyData(doc, binary.mime_type, signature, certificate, flag) != VARIANT_TRUE) {
        return RejectSignature();
      }
    }
    const long r5 = TickCount();
    out["tverify"] = Seconds(r4, r5);
    const long r6 = TickCount();
    out["tall"] = Seconds(r2, r6);
    out["signature"] = NarrowSignature(signature);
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
  const _bstr_t hash = RequestText(data["hash"]);
  const Json::Value& options = data["options"];
  const BinaryOptions binary(options);

  SetContextParameters(binaryContext_);

  try {
    const _bstr_t signature =
        binaryContext_->SignHash(hash, binary.mime_type, binary.signed_attributes, binary.unsigned_attributes);
    if (options.isMember("certificate")) {
      const _bstr_t certificate = RequestText(options["certificate"]);
      if (binaryContext_->VerifyHash(hash, signature, certificate) != VARIANT_TRUE) {
        return RejectSignature();
      }
    }
    reply_["data"]["signature"] = NarrowSignature(signature);
    return true;
  } catch (const _com_error& error) {
    SetComError(error);
    return false;
  }
}

}  // namespace sb::host
