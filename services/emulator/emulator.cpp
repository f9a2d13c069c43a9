// The emulated signing service: an in-process component whose every answer comes from a script
// and whose every call is written to a journal (see README.md).

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "com/bstr_util.h"
#include "com/com.h"
#include "com/server/class_factory.h"
#include "com/server/error_boundary.h"
#include "com/server/object.h"
#include "platform/text_conversion.h"
#include "service_api/sign_service.h"
#include "services/emulator/emulator_server.h"
#include "services/emulator/script.h"

namespace sb::emulator {
namespace {

// State shared by a service object and the contexts it made.
struct State {
  // Guards script.Next, sequence, contexts, journal appends and the parameters of every context
  // sharing this state; Call takes it in its constructor and again in Finish, so no caller may
  // hold it across either.
  std::mutex mutex;
  Script script;
  Journal journal;
  std::string prog_id;
  // Counts calls of all objects sharing this state and is raised before the record is built, so
  // the Connect call in MakeService is journalled with seq 1.
  std::uint64_t sequence = 0;
  // Shared by both context kinds, so names run on across them: a binary context and then an XML
  // context are "binary-1" and "xml-2".
  int contexts = 0;
};

// The whole content of a COM string; empty for null.
std::basic_string_view<OLECHAR> View(BSTR text) {
  // SysStringLen reads the length from the BSTR's prefix, so embedded zero units stay inside the
  // view instead of ending it.
  return text == nullptr ? std::basic_string_view<OLECHAR>() : std::basic_string_view<OLECHAR>(text, SysStringLen(text));
}

// One call of a service method: picks the behaviour, collects the arguments for the journal and
// finishes the call (journal record, delay, error information).
class Call {
 public:
  // The behaviour, the sequence number and any stdout text are taken under one lock, so concurrent
  // calls print in the order of their sequence numbers.
  Call(State& state, const char* method, const std::string& object, REFIID iid)
      : state_(state), method_(method), iid_(iid) {
    std::lock_guard lock(state_.mutex);
    // The script is not changed once loaded: its behaviours outlive every call.
    behaviour_ = &state_.script.Next(method_, index_);
    ++state_.sequence;
    if (behaviour_->stdout_text) PrintOnStandardOutput(*behaviour_->stdout_text);
    // Read once under the lock; later steps test this flag instead of the journal and take the
    // mutex again only to append.
    journaling_ = state_.journal.is_open();
    if (!journaling_) return;
    record_ = Json::Value(Json::objectValue);
    record_["seq"] = Json::UInt64(state_.sequence);
    record_["object"] = object;
    record_["method"] = method_;
    // Next fills index_; a second IsClosed call on the same state is journalled with index 1.
    record_["index"] = Json::UInt64(index_);
    record_["args"] = Json::Value(Json::arrayValue);
  }

  // `value` is the caller's and stays valid for the whole call.
  Call& Text(const char* name, BSTR value) {
    // Kept even without a journal because echo signatures look their argument up here; only the
    // first eight are kept, which is exactly the number SignXml passes.
    if (texts_count_ < texts_.size()) texts_[texts_count_++] = {name, value};
    if (!journaling_) return *this;
    Json::Value arg(Json::objectValue);
    arg["name"] = name;
    const UINT length = SysStringLen(value);
    // The UTF-8 text is for reading; "units" below keeps every 16-bit unit exactly, including lone
    // surrogates and zeros the text cannot show as they are.
    arg["text"] = value == nullptr ? std::string() : sb::platform::Utf8FromWide(sb::com::WideFromBstr(value));
    Json::Value units(Json::arrayValue);
    for (UINT i = 0; i < length; ++i) units.append(Json::UInt(static_cast<std::uint16_t>(value[i])));
    arg["units"] = std::move(units);
    // Null and empty BSTRs both give empty text and no units; only null gets this key.
    if (value == nullptr) arg["null"] = true;
    record_["args"].append(std::move(arg));
    return *this;
  }

  Call& Number(const char* name, LONG value) {
    if (!journaling_) return *this;
    Json::Value arg(Json::objectValue);
    arg["name"] = name;
    arg["value"] = Json::Int(value);
    record_["args"].append(std::move(arg));
    return *this;
  }

  const Behaviour& behaviour() const { return *behaviour_; }
  // True when the script gives this call a failure code; methods then return it without doing
  // their work.
  bool fails() const { return FAILED(behaviour_->hresult); }
  // Adds a top-level key to the record, such as the signature length or the context name; without
  // a journal it does nothing.
  void Note(const char* key, Json::Value value) {
    if (journaling_) record_[key] = std::move(value);
  }

  // The text argument `name`: whether the call has it, and its content.
  bool Argument(const std::string& name, std::basic_string_view<OLECHAR>& value) const {
    for (std::size_t i = 0; i < texts_count_; ++i) {
      if (name == texts_[i].first) {
        value = View(texts_[i].second);
        return true;
      }
    }
    return false;
  }

  // Writes the journal record, waits the scripted delay and leaves the error information of a
  // failure; returns `hr`.
  HRESULT Finish(HRESULT hr) {
    // The record is this call's own, so the lock covers only the append; std::mutex is not
    // recursive, so the caller must not hold state_.mutex here.
    if (journaling_) {
      record_["hresult"] = Json::Int(hr);
      std::lock_guard lock(state_.mutex);
      state_.journal.Append(record_);
    }
    // The delay follows the journal write and applies to every outcome, including E_POINTER and
    // scripted failures.
    if (behaviour_->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(behaviour_->delay_ms));
    if (FAILED(hr)) {
      // The scripted description is attached only when the scripted code is the one returned;
      // E_POINTER or E_OUTOFMEMORY instead clear the thread's error information, so an earlier
      // call's description is not taken for this one's.
      if (hr == behaviour_->hresult && behaviour_->description) {
        sb::com::SetErrorDescription(iid_, OleFromUtf8(state_.prog_id).c_str(), *behaviour_->description);
      } else {
        SetErrorInfo(0, nullptr);
      }
    }
    return hr;
  }

 private:
  State& state_;
  const char* method_;
  // A copy of the interface identifier, named as the source interface in error information.
  IID iid_;
  const Behaviour* behaviour_ = nullptr;
  std::size_t index_ = 0;
  bool journaling_ = false;
  Json::Value record_;  // the journal record, when there is a journal
  std::array<std::pair<const char*, BSTR>, 8> texts_{};  // the most text arguments a call has
  std::size_t texts_count_ = 0;
};

// A new BSTR with the signature a signing call returns, or null when it cannot be allocated.
BSTR MakeSignature(const Call& call) {
  const SignatureSpec& spec = call.behaviour().signature;
  switch (spec.kind) {
    case SignatureSpec::Kind::kText:
      return SysAllocStringLen(spec.text.data(), static_cast<UINT>(spec.text.size()));
    case SignatureSpec::Kind::kEcho: {
      std::basic_string_view<OLECHAR> value;
      // An absent or empty argument gives an allocated empty string, not null, so it does not turn
      // into E_OUTOFMEMORY.
      if (!call.Argument(spec.argument, value) || value.empty()) return SysAllocStringLen(nullptr, 0);
      return SysAllocStringLen(value.data(), static_cast<UINT>(value.size()));
    }
    case SignatureSpec::Kind::kRepeat: {
      // Total length in units: "AB" with count 600000 gives 1,200,000; the next line catches a
      // product that wrapped, since dividing it by the count no longer gives the text length.
      const std::uint64_t total = spec.count * spec.text.size();
      if (spec.count != 0 && total / spec.count != spec.text.size()) return nullptr;
      // Totals above this bound give null, which Sign reports as E_OUTOFMEMORY; within it the cast
      // to UINT loses nothing.
      if (total > 0x3FFFFFF0u) return nullptr;
      // Allocated uninitialised and filled whole by the loop, one copy of the text per count; a
      // count of zero gives an empty string.
      BSTR result = SysAllocStringLen(nullptr, static_cast<UINT>(total));
      if (result == nullptr) return nullptr;
      OLECHAR* out = result;
      for (std::uint64_t i = 0; i < spec.count; ++i, out += spec.text.size()) {
        std::copy(spec.text.begin(), spec.text.end(), out);
      }
      return result;
    }
  }
  // Reached only for a kind outside the switch; Sign turns the null into E_OUTOFMEMORY.
  return nullptr;
}

// A service object whose main interface is `Interface`, derived from `Bases`: it answers to
// ISupportErrorInfo only when the script says so.
template <typename Interface, typename... Bases>
class Object : public sb::com::ErrorReportingObject<Interface, sb::com::Interfaces<Bases...>> {
 public:
  // Shares the state with the service and every context made from it; name_ is the object's name
  // in journal records.
  Object(std::shared_ptr<State> state, std::string name) : state_(std::move(state)), name_(std::move(name)) {}

 protected:
  bool Offers(REFIID) const override { return state_->script.supports_error_info(); }

  Call Begin(const char* method) { return Call(*state_, method, name_, __uuidof(Interface)); }

  std::shared_ptr<State> state_;
  std::string name_;
};

// The parts every crypto context has.
template <typename Interface>
class Context : public Object<Interface, ICryptoContext> {
  using Base = Object<Interface, ICryptoContext>;

 public:
  using Base::Base;

  // The scripted failure is returned before anything is stored, so a failing SetParameter leaves
  // the parameters unchanged.
  HRESULT STDMETHODCALLTYPE raw_SetParameter(BSTR name, BSTR value) override {
    Call call = this->Begin("SetParameter");
    call.Text("name", name).Text("value", value);
    if (call.fails()) return call.Finish(call.behaviour().hresult);
    {
      // Taken after Begin and released before Finish, both of which take this mutex themselves; a
      // context may be used from several threads at once.
      std::lock_guard lock(this->state_->mutex);
      const auto key = View(name);
      const auto text = View(value);
      const auto found = FindParameter(key);
      if (found != parameters_.end()) {
        found->second.assign(text);
      } else {
        parameters_.emplace_back(OleString(key), OleString(text));
      }
    }
    return call.Finish(call.behaviour().hresult);
  }

  HRESULT STDMETHODCALLTYPE raw_GetParameter(BSTR name, BSTR* value) override {
    Call call = this->Begin("GetParameter");
    call.Text("name", name);
    // A null out pointer is still journalled, with E_POINTER as its code.
    if (value == nullptr) return call.Finish(E_POINTER);
    *value = nullptr;
    if (call.fails()) return call.Finish(call.behaviour().hresult);
    OleString result;
    // A scripted value wins over any stored parameter; an unknown name gives an empty string, not
    // null.
    if (call.behaviour().value) {
      result = *call.behaviour().value;
    } else {
      std::lock_guard lock(this->state_->mutex);
      const auto found = FindParameter(View(name));
      if (found != parameters_.end()) result = found->second;
    }
    *value = SysAllocStringLen(result.data(), static_cast<UINT>(result.size()));
    // Allocation failure outranks the script; otherwise the scripted code is returned, which may
    // be a success code other than S_OK.
    return call.Finish(*value == nullptr ? E_OUTOFMEMORY : call.behaviour().hresult);
  }

  HRESULT STDMETHODCALLTYPE raw_CloseContext() override {
    Call call = this->Begin("CloseContext");
    if (call.fails()) return call.Finish(call.behaviour().hresult);
    closed_ = true;
    return call.Finish(call.behaviour().hresult);
  }

  HRESULT STDMETHODCALLTYPE raw_IsClosed(VARIANT_BOOL* closed) override {
    Call call = this->Begin("IsClosed");
    if (closed == nullptr) return call.Finish(E_POINTER);
    // The answer is the scripted closed value when there is one, else whether a CloseContext
    // succeeded.
    if (call.fails()) return call.Finish(call.behaviour().hresult);
    *closed = call.behaviour().closed.value_or(closed_.load()) ? VARIANT_TRUE : VARIANT_FALSE;
    return call.Finish(call.behaviour().hresult);
  }

 protected:
  // Finishes a signing call: the scripted failure, or the signature.
  static HRESULT Sign(Call& call, BSTR* signature) {
    // The out value is nulled before the scripted failure is checked, so no failing signing call
    // returns a string.
    if (signature == nullptr) return call.Finish(E_POINTER);
    *signature = nullptr;
    if (call.fails()) return call.Finish(call.behaviour().hresult);
    *signature = MakeSignature(call);
    // MakeSignature gives null both for a failed allocation and for a repeat signature beyond its
    // bound; both are reported as E_OUTOFMEMORY.
    if (*signature == nullptr) return call.Finish(E_OUTOFMEMORY);
    // Only the length is journalled, so a 1,200,000-unit repeat signature does not go into the
    // record.
    call.Note("signatureLength", Json::UInt(SysStringLen(*signature)));
    return call.Finish(call.behaviour().hresult);
  }
  // Finishes a verifying call: the scripted failure, or the verdict.
  static HRESULT Verify(Call& call, VARIANT_BOOL* verdict) {
    if (verdict == nullptr) return call.Finish(E_POINTER);
    if (call.fails()) return call.Finish(call.behaviour().hresult);
    *verdict = call.behaviour().verdict;
    // Journalled as a number: the default true verdict shows as -1, the value of VARIANT_TRUE.
    call.Note("verdict", Json::Int(*verdict));
    return call.Finish(call.behaviour().hresult);
  }

 private:
  // The parameters set so far (a handful); setting one again replaces its value.
  std::vector<std::pair<OleString, OleString>> parameters_;
  std::vector<std::pair<OleString, OleString>>::iterator FindParameter(std::basic_string_view<OLECHAR> name) {
    return std::find_if(parameters_.begin(), parameters_.end(), [&](const auto& p) { return p.first == name; });
  }
  std::atomic<bool> closed_{false};
};

class XmlContext final : public Context<IXmlCryptoContext> {
 public:
  using Context::Context;

  HRESULT STDMETHODCALLTYPE raw_SignXml(BSTR doc, BSTR element_uri, BSTR xslt, BSTR xslt_uri,
                                        BSTR signed_properties, BSTR unsigned_properties,
                                        BSTR properties_namespace_ref, BSTR properties_namespace_prefix, LONG flag,
                                        BSTR* signature) override {
    Call call = Begin("SignXml");
    call.Text("doc", doc)
        .Text("elementUri", element_uri)
        .Text("xslt", xslt)
        .Text("xsltUri", xslt_uri)
        .Text("signedProperties", signed_properties)
        .Text("unsignedProperties", unsigned_properties)
        .Text("propertiesNamespaceRef", properties_namespace_ref)
        .Text("propertiesNamespacePrefix", properties_namespace_prefix)
        .Number("flag", flag);
    return Sign(call, signature);
  }

  HRESULT STDMETHODCALLTYPE raw_VerifyXml(BSTR doc, BSTR xslt, BSTR signature, BSTR certificate, LONG flag,
                                          VARIANT_BOOL* verdict) override {
    Call call = Begin("VerifyXml");
    call.Text("doc", doc).Text("xslt", xslt).Text("signature", signature).Text("certificate", certificate);
    call.Number("flag", flag);
    return Verify(call, verdict);
  }

 private:
  // The destructor is private, so code outside the class cannot delete one or make one on the
  // stack.
  ~XmlContext() override = default;
};

class BinaryContext final : public Context<IBinaryCryptoContext> {
 public:
  using Context::Context;

  HRESULT STDMETHODCALLTYPE raw_SignData(BSTR doc, BSTR mime_type, BSTR signed_attributes,
                                         BSTR unsigned_attributes, LONG flag, BSTR* signature) override {
    Call call = Begin("SignData");
    call.Text("doc", doc)
        .Text("mimeType", mime_type)
        .Text("signedAttributes", signed_attributes)
        .Text("unsignedAttributes", unsigned_attributes)
        .Number("flag", flag);
    return Sign(call, signature);
  }

  HRESULT STDMETHODCALLTYPE raw_SignHash(BSTR hash, BSTR mime_type, BSTR signed_attributes,
                                         BSTR unsigned_attributes, BSTR* signature) override {
    Call call = Begin("SignHash");
    call.Text("hash", hash)
        .Text("mimeType", mime_type)
        .Text("signedAttributes", signed_attributes)
        .Text("unsignedAttributes", unsigned_attributes);
    return Sign(call, signature);
  }

  HRESULT STDMETHODCALLTYPE raw_VerifyData(BSTR doc, BSTR mime_type, BSTR signature, BSTR certificate, LONG flag,
                                           VARIANT_BOOL* verdict) override {
    Call call = Begin("VerifyData");
    call.Text("doc", doc).Text("mimeType", mime_type).Text("signature", signature).Text("certificate", certificate);
    call.Number("flag", flag);
    return Verify(call, verdict);
  }

  HRESULT STDMETHODCALLTYPE raw_VerifyHash(BSTR hash, BSTR signature, BSTR certificate,
                                           VARIANT_BOOL* verdict) override {
    Call call = Begin("VerifyHash");
    call.Text("hash", hash).Text("signature", signature).Text("certificate", certificate);
    return Verify(call, verdict);
  }

 private:
  ~BinaryContext() override = default;
};

class Service final : public Object<ISignService> {
 public:
  using Object::Object;

  HRESULT STDMETHODCALLTYPE raw_CreateXmlContext(IXmlCryptoContext** context) override {
    return Create<XmlContext>("CreateXmlContext", "xml", context);
  }
  HRESULT STDMETHODCALLTYPE raw_CreateBinaryContext(IBinaryCryptoContext** context) override {
    return Create<BinaryContext>("CreateBinaryContext", "binary", context);
  }

 private:
  ~Service() override = default;

  template <typename Made, typename Interface>
  HRESULT Create(const char* method, const char* kind, Interface** context) {
    Call call = Begin(method);
    // Even a null out pointer leaves a journal record, so every call on the service appears in the
    // journal.
    if (context == nullptr) return call.Finish(E_POINTER);
    *context = nullptr;
    if (call.fails()) return call.Finish(call.behaviour().hresult);
    // A scripted null context returns the scripted code with *context null and journals "context":
    // null; no number is used up, so the next context is still "binary-1".
    if (call.behaviour().null_context) {
      call.Note("context", Json::Value());
      return call.Finish(call.behaviour().hresult);
    }
    std::string name;
    {
      std::lock_guard lock(state_->mutex);
      // Numbered under the lock so concurrent creations never get the same name.
      name = std::string(kind) + "-" + std::to_string(++state_->contexts);
    }
    // The context holds its own reference to the state, so the script and journal stay alive if
    // the caller releases the service first.
    Made* made = new (std::nothrow) Made(state_, name);
    if (made == nullptr) return call.Finish(E_OUTOFMEMORY);
    *context = made;
    call.Note("context", name);
    return call.Finish(call.behaviour().hresult);
  }
};

// Every service object reads the script afresh, so a new host process sees an edited script.
HRESULT MakeService(const ServiceConfig& config, REFIID riid, void** ppv) {
  // Each object gets a new State, so objects from one factory keep separate sequence numbers,
  // context counters and journals.
  auto state = std::make_shared<State>();
  state->prog_id = config.prog_id;
  Settings settings;
  std::string error;
  // Settings that could not be read fail every object with E_FAIL and a line on stderr.
  if (!config.settings_error.empty()) {
    std::fprintf(stderr, "signbridge emulator (%s): %s\n", config.prog_id.c_str(), config.settings_error.c_str());
    return E_FAIL;
  }
  // A journal is opened only when the settings name one; either failure is printed and fails the
  // object with E_FAIL, so bad settings show up as a failed CoCreateInstance.
  if (!LoadSettings(config.settings, config.base_directory, settings, error) ||
      (!settings.journal.empty() && !state->journal.Open(settings.journal, error))) {
    std::fprintf(stderr, "signbridge emulator (%s): %s\n", config.prog_id.c_str(), error.c_str());
    return E_FAIL;
  }
  state->script = std::move(settings.script);
  {
    // A "Connect" pseudo-call is journalled first, naming IClassFactory in its error information;
    // a scripted failure here becomes the result of object creation and no service is made.
    Call call(*state, "Connect", "service", __uuidof(IClassFactory));
    if (call.fails()) return call.Finish(call.behaviour().hresult);
    // On success Finish is still needed to write the record and apply any scripted delay; its code
    // is not returned.
    call.Finish(call.behaviour().hresult);
  }
  auto* service = new (std::nothrow) Service(state, "service");
  if (service == nullptr) return E_OUTOFMEMORY;
  return sb::com::HandOut(service, riid, ppv);
}

}  // namespace

const sb::com::ComponentInfo& EmulatorComponent() {
  static const sb::com::ComponentInfo info{kEmulatorClsid, L"Emulated signing service", L"Both",
                                           L"TarvServiceLibrary.TarvService"};
  return info;
}

HRESULT GetFactory(ServiceConfig config, REFIID riid, void** ppv) {
  // The config is moved into the lambda once; every object the factory makes calls MakeService
  // with it and loads its settings anew.
  return sb::com::GetClassFactory(
      [config = std::move(config)](REFIID made_riid, void** made) { return MakeService(config, made_riid, made); },
      riid, ppv);
}

}  // namespace sb::emulator
