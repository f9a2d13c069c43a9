#include "host/request_processor.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include "com/bstr_util.h"
#include "error/text_conversion.h"
#include "host/request_text.h"
#include "host/tick_clock.h"

namespace sb::host {
namespace {

constexpr Json::Int kFailed = -2147467259;  // E_FAIL

// The reply's member names; a name given this way is not copied into the reply.
const Json::StaticString kId("id");
const Json::StaticString kContext("context");
const Json::StaticString kData("data");
const Json::StaticString kResult("result");
const Json::StaticString kError("error");
const Json::StaticString kSignature("signature");
const Json::StaticString kTPrepare("tprepare");
const Json::StaticString kTSign("tsign");
const Json::StaticString kTVerify("tverify");
const Json::StaticString kTAll("tall");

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
// COM string; `converted` is told of the parts converted (see AnsiBstr).
_bstr_t RequestText(const Json::Value& value, const char* name, const ConvertedText& converted = {}) {
  const char* begin = nullptr;
  const char* end = nullptr;
  if (value.isString() && value.getString(&begin, &end)) {
    const auto length = static_cast<std::size_t>(end - begin);
    if (std::memchr(begin, '\0', length) != nullptr) throw RefusedRequestText(name);
    return _bstr_t(AnsiBstr(begin, length, converted), false);
  }
  const std::string text = value.asString();  // numbers and booleans as text: no zero byte
  return _bstr_t(AnsiBstr(text.data(), text.size()), false);
}

// The member `key` of "options" (null or an object: anything else raises the JSON library's error,
// as Json::Value::get does), or null when it is absent.
const Json::Value* Member(const Json::Value& options, std::string_view key) {
  return options.find(key.data(), key.data() + key.size());
}

// `value` as text, as Json::Value::asString gives it, into `out` (whose storage is reused).
void AssignText(std::string& out, const Json::Value* value) {
  const char* begin = nullptr;
  const char* end = nullptr;
  if (value == nullptr) {
    out.clear();
  } else if (value->isString() && value->getString(&begin, &end)) {
    out.assign(begin, end);
  } else {
    out = value->asString();
  }
}

// The "certificate" option, read with the other inputs before anything is signed; absent: the new
// signature is not verified.
std::optional<_bstr_t> CertificateOption(const Json::Value& options) {
  const Json::Value* certificate = Member(options, "certificate");
  if (certificate == nullptr) return std::nullopt;
  return RequestText(*certificate, "certificate");
}

// An option of the XML operation as the service receives it; absent: the empty text.
_bstr_t PlainOption(const Json::Value& options, std::string_view key) {
  const Json::Value* member = Member(options, key);
  return member != nullptr ? RequestText(*member, key.data()) : _bstr_t(AnsiBstr("", 0), false);
}

// The parameter names and the two words of "ShowOperationResult", made once.
enum Parameter {
  kShowOperationResult, kTitleDocument, kOwnerCertificateName, kOwnerCertificatePosition, kOrigin, kTrue, kFalse
};
const _bstr_t& ParameterText(Parameter which) {
  static const _bstr_t texts[] = {_bstr_t(L"ShowOperationResult"), _bstr_t(L"TarvTitleDocument"),
                                  _bstr_t(L"TarvOwnerCertificateName"), _bstr_t(L"TarvOwnerCertificatePosition"),
                                  _bstr_t(L"TarvOrigin"), _bstr_t(L"TRUE"), _bstr_t(L"FALSE")};
  return texts[which];
}

// The method's text; a method that is not a string is taken in its text form (which raises the
// JSON library's error for an array or an object).
std::string_view MethodText(const Json::Value& method, std::string& storage) {
  const char* begin = nullptr;
  const char* end = nullptr;
  if (method.isString() && method.getString(&begin, &end)) return {begin, static_cast<std::size_t>(end - begin)};
  storage = method.asString();
  return storage;
}

// Gives up a counted reference held by a std::unique_ptr.
struct ReleaseReference {
  void operator()(IUnknown* object) const { object->Release(); }
};

double Seconds(long from, long to) { return static_cast<double>(to - from) / 1000.0; }

}  // namespace

TRequestProcessor::TRequestProcessor(ISignService* service) : reply_(Json::objectValue), service_(service) {
  reply_[kData][kResult] = 0;
}

TRequestProcessor::TRequestProcessor() : reply_(Json::objectValue) {
  reply_[kData][kResult] = 0;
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

void TRequestProcessor::SetErrorUtf8(const std::string& text) { reply_[kData][kError] = text; }

void TRequestProcessor::SetError(const std::wstring& text) { SetErrorUtf8(WideToMultiByte(text, kCodePageUtf8)); }

bool TRequestProcessor::RejectSignature() {
  reply_[kData][kResult] = kFailed;
  SetError(kBadSignature);
  return false;
}

bool TRequestProcessor::AcceptSignature(const _bstr_t& signature, std::string& text) {
  // A signature is mostly base64: plain ASCII is its own UTF-8.
  const OLECHAR* chars = signature;
  const UINT length = signature.length();
  bool ascii = length != 0;
  for (UINT i = 0; i < length && ascii; ++i) ascii = chars[i] != 0 && chars[i] < 0x80;
  if (ascii) {
    text.resize(length);
    for (UINT i = 0; i < length; ++i) text[i] = static_cast<char>(chars[i]);
    return true;
  }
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

bool TRequestProcessor::ProcessRequest(TRequest& request) {
  struct Frame {
    TFrameBuffer*& slot;
    ~Frame() { slot = nullptr; }
  } frame{frame_};
  frame_ = request.storage().empty() ? nullptr : &request.storage();
  return ProcessRequest(request.value());
}

bool TRequestProcessor::ProcessRequest(const Json::Value& request) {
  operationStart_ = TickCount();
  // The reply holds only "id", "context" and "data" at its top level: refilling them and emptying
  // "data" leaves what removing every member and adding them again would.
  reply_[kId] = request["id"];
  reply_[kContext] = request["context"];
  Json::Value& data = reply_[kData];
  data.clear();
  data[kResult] = 0;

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
  reply_[kData][kResult] = kFailed;
  if (!reply_[kData].isMember("error")) SetError(kUnknownError);
  return false;
}

bool TRequestProcessor::Route(const Json::Value& request) {
  if (!contextInitialised_) {
    std::string storage;
    const std::string_view method = MethodText(request["method"], storage);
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
  std::string storage;
  const std::string_view method = MethodText(request["method"], storage);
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
  // Json::Value::get with a default, without copying the members.
  const Json::Value* show = Member(options, "showResult");
  showResult_ = show == nullptr || show->asBool();
  const Json::Value* visualize = Member(options, "needVisualize");
  needVisualize_ = visualize == nullptr || visualize->asBool();
  AssignText(documentTitle_, Member(options, "documentTitle"));
  AssignText(ownerCertificateName_, Member(options, "ownerCertificateName"));
  AssignText(ownerCertificatePosition_, Member(options, "ownerCertificatePosition"));
  const Json::Value* origin = Member(options, "origin");
  hasOrigin_ = origin != nullptr;
  AssignText(origin_, origin);
}

// The parameters are made again only when an option changed; the calls are made every time.
const _bstr_t& TRequestProcessor::Utf8Parameter(TCachedText& cache, const std::string& value) {
  if (!cache.made || cache.source != value) {
    cache.made = false;
    // A UTF-8 option value as UTF-16, over its whole length.
    cache.text = sb::com::MakeBstr(MultiByteToWide(value, kCodePageUtf8));
    cache.source = value;
    cache.made = true;
  }
  return cache.text;
}

const _bstr_t& TRequestProcessor::OptionText(TCachedText& cache, const Json::Value& options, std::string_view key,
                                             std::string_view fallback) {
  const Json::Value* member = Member(options, key);
  const char* begin = fallback.data();
  const char* end = fallback.data() + fallback.size();
  if (member != nullptr && !(member->isString() && member->getString(&begin, &end))) {
    cache.made = false;
    cache.text = RequestText(*member, key.data());
    return cache.text;
  }
  const std::string_view text(begin, static_cast<std::size_t>(end - begin));
  if (!cache.made || cache.source != text) {
    cache.made = false;
    cache.text = member != nullptr ? RequestText(*member, key.data()) : _bstr_t(AnsiBstr(begin, text.size()), false);
    cache.source.assign(text);
    cache.made = true;
  }
  return cache.text;
}

_bstr_t TRequestProcessor::DocumentText(const Json::Value& value, const char* name) {
  const char* begin = nullptr;
  const char* end = nullptr;
  if (frame_ == nullptr || !value.isString() || !value.getString(&begin, &end) || !frame_->Holds(begin) ||
      begin == end) {
    return RequestText(value, name);
  }
  // The text lies in the frame's memory: the request keeps it as an empty text, and the memory of
  // the part converted so far goes back while the rest is converted.
  char* text = const_cast<char*>(begin);
  const char* from = text + 1;
  return RequestText(value, name, [&](const char*, const char* converted) {
    text[0] = '\0';
    from = frame_->Discard(from, converted);
  });
}

void TRequestProcessor::SetContextParameters(ICryptoContext* context) {
  context->SetParameter(ParameterText(kShowOperationResult), ParameterText(showResult_ ? kTrue : kFalse));
  context->SetParameter(ParameterText(kTitleDocument), Utf8Parameter(title_, documentTitle_));
  context->SetParameter(ParameterText(kOwnerCertificateName), Utf8Parameter(ownerName_, ownerCertificateName_));
  context->SetParameter(ParameterText(kOwnerCertificatePosition),
                        Utf8Parameter(ownerPosition_, ownerCertificatePosition_));
  if (hasOrigin_) context->SetParameter(ParameterText(kOrigin), Utf8Parameter(originText_, origin_));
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
  const _bstr_t doc = DocumentText(data["doc"], "doc");
  const Json::Value& options = data["options"];
  const _bstr_t element_uri = PlainOption(options, "elementUri");
  if (!data.isMember("xslt")) {
    SetError(kNoXslt);
    return false;
  }
  const _bstr_t xslt = DocumentText(data["xslt"], "xslt");
  const _bstr_t xslt_uri = PlainOption(options, "xsltUri");
  const _bstr_t signed_properties = PlainOption(options, "signedProperties");
  const _bstr_t unsigned_properties = PlainOption(options, "unsignedProperties");
  const _bstr_t namespace_ref = PlainOption(options, "propertiesNamespaceRef");
  const _bstr_t namespace_prefix = PlainOption(options, "propertiesNamespacePrefix");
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
    reply_[kData][kSignature] = std::move(text);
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
  const _bstr_t doc = DocumentText(data["doc"], "doc");
  const Json::Value& options = data["options"];
  const _bstr_t& mime_type = OptionText(mimeType_, options, "mimeType", "text");
  const _bstr_t& signed_attributes = OptionText(signedAttributes_, options, "signedAttributes");
  const _bstr_t& unsigned_attributes = OptionText(unsignedAttributes_, options, "unsignedAttributes");
  const std::optional<_bstr_t> certificate = CertificateOption(options);

  SetContextParameters(binaryContext_);

  Json::Value& out = reply_[kData];
  try {
    const long r1 = TickCount();
    out[kTPrepare] = Seconds(operationStart_, r1);
    const long r2 = TickCount();
    const LONG flag = needVisualize_ ? 1 : 0;
    const _bstr_t signature =
        binaryContext_->SignData(doc, mime_type, signed_attributes, unsigned_attributes, flag);
    const long r3 = TickCount();
    out[kTSign] = Seconds(r2, r3);
    std::string text;
    if (!AcceptSignature(signature, text)) return false;
    const long r4 = TickCount();
    if (certificate &&
        binaryContext_->VerifyData(doc, mime_type, signature, *certificate, flag) != VARIANT_TRUE) {
      return RejectSignature();
    }
    const long r5 = TickCount();
    out[kTVerify] = Seconds(r4, r5);
    const long r6 = TickCount();
    out[kTAll] = Seconds(r2, r6);
    out[kSignature] = std::move(text);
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
  const _bstr_t& mime_type = OptionText(mimeType_, options, "mimeType", "text");
  const _bstr_t& signed_attributes = OptionText(signedAttributes_, options, "signedAttributes");
  const _bstr_t& unsigned_attributes = OptionText(unsignedAttributes_, options, "unsignedAttributes");
  const std::optional<_bstr_t> certificate = CertificateOption(options);

  SetContextParameters(binaryContext_);

  try {
    const _bstr_t signature =
        binaryContext_->SignHash(hash, mime_type, signed_attributes, unsigned_attributes);
    std::string text;
    if (!AcceptSignature(signature, text)) return false;
    if (certificate && binaryContext_->VerifyHash(hash, signature, *certificate) != VARIANT_TRUE) {
      return RejectSignature();
    }
    reply_[kData][kSignature] = std::move(text);
    return true;
  } catch (const _com_error& error) {
    SetComError(error);
    return false;
  }
}

}  // namespace sb::host
