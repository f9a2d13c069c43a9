// The dispatcher: the envelope of each reply, the routing by state and method, the fallback for
// failures, and the context's lifecycle. The signing operations are in signing_operations.cpp,
// the text rules in request_text.h.

#include "host/request_processor.h"

#include <cstdio>
#include <exception>
#include <memory>

#include "com/bstr_util.h"
#include "error/text_conversion.h"
#include "host/reply_texts.h"
#include "host/request_text.h"
#include "host/tick_clock.h"

namespace sb::host {

using namespace reply;

namespace {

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

void TRequestProcessor::SetComError(const _com_error& error) {
  SetError(kComError + sb::com::WideFromBstr(error.Description()));
}

bool TRequestProcessor::ProcessRequest(TRequest& request) {
  struct Frame {
    TFrameBuffer*& slot;
    ~Frame() { slot = nullptr; }
  } frame{frame_};
  frame_ = request.storage().empty() ? nullptr : &request.storage();
  if (!request.whole()) return RefuseBrokenRequest(request.value());
  return ProcessRequest(request.value());
}

void TRequestProcessor::BeginReply(const Json::Value& request) {
  operationStart_ = TickCount();
  // The reply holds only "id", "context" and "data" at its top level: refilling them and emptying
  // "data" leaves what removing every member and adding them again would.
  reply_[kId] = request["id"];
  reply_[kContext] = request["context"];
  Json::Value& data = reply_[kData];
  data.clear();
  data[kResult] = 0;
}

bool TRequestProcessor::RefuseBrokenRequest(const Json::Value& request) {
  // Whatever the reader filled in before the fault may lack what followed it (the origin the
  // browser extension writes, for one): nothing but the envelope is used.
  BeginReply(request);
  reply_[kData][kResult] = kFailed;
  SetError(kBrokenRequest);
  if (!contextInitialised_) stopRequested_ = true;
  return false;
}

bool TRequestProcessor::ProcessRequest(const Json::Value& request) {
  BeginReply(request);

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

}  // namespace sb::host
