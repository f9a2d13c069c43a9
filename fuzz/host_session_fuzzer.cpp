// Fuzzes whole sessions: a request processor talks to an in-process fake signing service whose
// every answer (success, COM error with or without a description, no context, an empty or
// odd signature, a verdict other than -1, a thrown exception) is chosen by the input, and the
// requests are the input's frames, read as the host reads standard input.
//
// Input: byte 0 gives the length n (0..31, bits 0..4) of a behaviour tape, bytes 1..n are the
// tape (the fake's calls take its bytes in turn, cyclically; an empty tape makes every call
// succeed); when bit 5 of byte 0 is set, the next byte is the grow byte of fuzz/long_texts.h (one
// string of the frames grows to 64 KiB or past 1 MiB); the rest is the request stream (a declared
// length past its end is cut to what is there).
//
// Checked after every request:
//  - the request is JsonCpp's classic reader's value, whole exactly when the reader says so; one
//    that is not whole is refused without a service call, and stops the host before a context;
//  - the reply goes out as one frame whose text a strict JSON reader takes, giving back the
//    reply's "data" exactly; the reply has the request's "id" and "context", and "result" 0
//    without "error" or E_FAIL with a non-empty "error";
//  - the processor's state moves only as the routing rules allow (a context once made stays
//    made, at most one context is held, the host stops after a close or a failed start), and
//    a success is only reported for what really succeeded;
//  - the service sees only what the request carried: every text argument holds exactly the
//    request's text (decoded as the host decodes it, never cut short or taken from an earlier
//    request), the parameters hold this request's options (the origin among them exactly when
//    the options have one), the flag is this request's
//    needVisualize, a verification checks the signature just made against this request's
//    certificate, and the reply's signature is the service's, whole, as UTF-8.
// After the session the processor is destroyed: every object the fake made must be released.

#include <json/reader.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "com/com.h"
#include "com/server/error_boundary.h"
#include "com/server/object.h"
#include "fuzz/long_texts.h"
#include "host/framing.h"
#include "host/request_processor.h"
#include "error/text_conversion.h"
#include "protocol/frame.h"

namespace {

constexpr Json::Int kFailed = -2147467259;  // E_FAIL

using sb::fuzz::Violated;
void Require(bool condition, const char* what) {
  if (!condition) Violated(what);
}

using Units = std::u16string;

Units FromWide(const std::wstring& wide) {
  Units out;
  out.reserve(wide.size());
  for (const wchar_t c : wide) out.push_back(static_cast<char16_t>(c));
  return out;
}
Units FromBstr(BSTR text) { return text == nullptr ? Units() : Units(text, SysStringLen(text)); }
BSTR ToBstr(const Units& units) { return SysAllocStringLen(units.data(), static_cast<UINT>(units.size())); }

// ---------------------------------------------------------------------------------------------
// The fake service.

struct CallRecord {
  std::string object;   // "service", "xml-N", "binary-N"
  std::string method;
  std::vector<Units> args;
  std::optional<LONG> flag;
  bool succeeded = false;
  Units signature;        // signing calls that succeeded: what was returned
  bool made_context = false;
  VARIANT_BOOL verdict = 0;
};

// What one call does, from one tape byte.
struct Behaviour {
  enum class Outcome { kSucceed, kFailWithDescription, kFailPlain, kOdd, kThrow } outcome = Outcome::kSucceed;
  int variant = 0;  // which signature text, which odd verdict
};

struct World {
  std::vector<std::uint8_t> tape;
  std::size_t next = 0;
  std::vector<CallRecord> calls;
  int contexts = 0;   // contexts made
  int held = 0;       // contexts alive

  Behaviour Next() {
    if (tape.empty()) return {};
    const std::uint8_t b = tape[next++ % tape.size()];
    Behaviour behaviour;
    switch (b & 7) {
      case 4: behaviour.outcome = Behaviour::Outcome::kFailWithDescription; break;
      case 5: behaviour.outcome = Behaviour::Outcome::kFailPlain; break;
      case 6: behaviour.outcome = Behaviour::Outcome::kOdd; break;
      case 7: behaviour.outcome = (b & 0x80) != 0 ? Behaviour::Outcome::kThrow : Behaviour::Outcome::kOdd; break;
      default: break;
    }
    behaviour.variant = (b >> 3) & 7;
    return behaviour;
  }
};

World* g_world = nullptr;

Units SignatureText(int variant) {
  switch (variant) {
    case 0: return u"MIIBzDCCAXOgAwIBAgIUEmulated==";
    case 1: return u"<ds:X509SubjectName>CN=Иванов Иван</ds:X509SubjectName>";
    case 2: return u"\U0001F600 подпись";
    case 3: return Units(300, u'Q');
    case 4: return u"";                          // empty
    case 5: return Units(u"MII\0B", 5);          // with a zero character
    case 6: return Units(1, char16_t{0xD800});   // an unpaired surrogate
    default: return u"A";
  }
}

// Raises the failure of a behaviour: a failing HRESULT (with error information when asked) or a
// thrown exception; S_OK when the behaviour succeeds.
HRESULT Fail(const Behaviour& behaviour, REFIID iid) {
  switch (behaviour.outcome) {
    case Behaviour::Outcome::kFailWithDescription:
      sb::com::SetErrorDescription(iid, nullptr, u"Ключ не найден");
      return static_cast<HRESULT>(0x80090016u);
    case Behaviour::Outcome::kFailPlain: SetErrorInfo(0, nullptr); return E_FAIL;
    case Behaviour::Outcome::kThrow: throw std::runtime_error("service fault");
    default: return S_OK;
  }
}

template <typename Interface, typename... Bases>
class Object : public sb::com::ErrorReportingObject<Interface, sb::com::Interfaces<Bases...>> {
 public:
  explicit Object(std::string name) : name_(std::move(name)) {}

 protected:
  // Records a call and runs its behaviour's failure; the caller fills in the rest on success.
  CallRecord& Begin(const char* method, std::initializer_list<BSTR> args, std::optional<LONG> flag = {}) {
    CallRecord record;
    record.object = name_;
    record.method = method;
    for (BSTR arg : args) record.args.push_back(FromBstr(arg));
    record.flag = flag;
    g_world->calls.push_back(std::move(record));
    return g_world->calls.back();
  }

  std::string name_;
};

template <typename Interface>
class Context : public Object<Interface, ICryptoContext> {
 public:
  explicit Context(std::string name) : Object<Interface, ICryptoContext>(std::move(name)) { ++g_world->held; }

  HRESULT STDMETHODCALLTYPE raw_SetParameter(BSTR name, BSTR value) override {
    return Finish(this->Begin("SetParameter", {name, value}));
  }
  HRESULT STDMETHODCALLTYPE raw_GetParameter(BSTR, BSTR*) override { Violated("the host never reads a parameter"); }
  HRESULT STDMETHODCALLTYPE raw_CloseContext() override {
    const HRESULT hr = Finish(this->Begin("CloseContext", {}));
    if (SUCCEEDED(hr)) closed_ = true;
    return hr;
  }
  HRESULT STDMETHODCALLTYPE raw_IsClosed(VARIANT_BOOL*) override { Violated("the host never asks IsClosed"); }

 protected:
  ~Context() override { --g_world->held; }

  // Runs the behaviour of the call recorded last; S_OK or the failure.
  HRESULT Finish(CallRecord& record) {
    Require(!closed_, "a closed context was used");
    last_ = g_world->Next();
    const HRESULT hr = Fail(last_, __uuidof(Interface));
    record.succeeded = SUCCEEDED(hr);
    return hr;
  }
  HRESULT Sign(CallRecord& record, BSTR* signature) {
    Require(signature != nullptr, "no place for the signature");
    *signature = nullptr;
    const HRESULT hr = Finish(record);
    if (FAILED(hr)) return hr;
    const Units text = last_.outcome == Behaviour::Outcome::kOdd ? SignatureText(4 + (last_.variant & 1))
                                                                 : SignatureText(last_.variant);
    record.signature = text;
    *signature = ToBstr(text);
    return S_OK;
  }
  HRESULT Verify(CallRecord& record, VARIANT_BOOL* verdict) {
    Require(verdict != nullptr, "no place for the verdict");
    const HRESULT hr = Finish(record);
    if (FAILED(hr)) return hr;
    const VARIANT_BOOL odd[] = {0, 1, 0x7FFF, -2};
    *verdict = last_.outcome == Behaviour::Outcome::kOdd ? odd[last_.variant & 3] : VARIANT_TRUE;
    record.verdict = *verdict;
    return S_OK;
  }

  Behaviour last_;
  bool closed_ = false;
};

class XmlContext final : public Context<IXmlCryptoContext> {
 public:
  using Context::Context;
  HRESULT STDMETHODCALLTYPE raw_SignXml(BSTR doc, BSTR element_uri, BSTR xslt, BSTR xslt_uri, BSTR sp, BSTR up,
                                        BSTR ns_ref, BSTR ns_prefix, LONG flag, BSTR* signature) override {
    return Sign(Begin("SignXml", {doc, element_uri, xslt, xslt_uri, sp, up, ns_ref, ns_prefix}, flag), signature);
  }
  HRESULT STDMETHODCALLTYPE raw_VerifyXml(BSTR doc, BSTR xslt, BSTR signature, BSTR certificate, LONG flag,
                                          VARIANT_BOOL* verdict) override {
    return Verify(Begin("VerifyXml", {doc, xslt, signature, certificate}, flag), verdict);
  }
};

class BinaryContext final : public Context<IBinaryCryptoContext> {
 public:
  using Context::Context;
  HRESULT STDMETHODCALLTYPE raw_SignData(BSTR doc, BSTR mime, BSTR sa, BSTR ua, LONG flag, BSTR* signature) override {
    return Sign(Begin("SignData", {doc, mime, sa, ua}, flag), signature);
  }
  HRESULT STDMETHODCALLTYPE raw_SignHash(BSTR hash, BSTR mime, BSTR sa, BSTR ua, BSTR* signature) override {
    return Sign(Begin("SignHash", {hash, mime, sa, ua}), signature);
  }
  HRESULT STDMETHODCALLTYPE raw_VerifyData(BSTR doc, BSTR mime, BSTR signature, BSTR certificate, LONG flag,
                                           VARIANT_BOOL* verdict) override {
    return Verify(Begin("VerifyData", {doc, mime, signature, certificate}, flag), verdict);
  }
  HRESULT STDMETHODCALLTYPE raw_VerifyHash(BSTR hash, BSTR signature, BSTR certificate,
                                           VARIANT_BOOL* verdict) override {
    return Verify(Begin("VerifyHash", {hash, signature, certificate}), verdict);
  }
};

class Service final : public Object<ISignService> {
 public:
  Service() : Object<ISignService>("service") {}
  HRESULT STDMETHODCALLTYPE raw_CreateXmlContext(IXmlCryptoContext** context) override {
    return Create<XmlContext>("CreateXmlContext", "xml-", context);
  }
  HRESULT STDMETHODCALLTYPE raw_CreateBinaryContext(IBinaryCryptoContext** context) override {
    return Create<BinaryContext>("CreateBinaryContext", "binary-", context);
  }

 private:
  template <typename Made, typename Interface>
  HRESULT Create(const char* method, const char* prefix, Interface** context) {
    Require(context != nullptr, "no place for the context");
    *context = nullptr;
    CallRecord& record = Begin(method, {});
    const Behaviour behaviour = g_world->Next();
    const HRESULT hr = Fail(behaviour, __uuidof(ISignService));
    if (FAILED(hr)) return hr;
    record.succeeded = true;
    if (behaviour.outcome == Behaviour::Outcome::kOdd) return S_OK;  // no context
    Require(g_world->held == 0, "a second context was asked for while one is held");
    *context = new Made(prefix + std::to_string(++g_world->contexts));
    record.made_context = true;
    return S_OK;
  }
};

// ---------------------------------------------------------------------------------------------
// What the service must have seen.

// A request text as the service receives it; nullopt when the host must refuse it (a zero byte)
// or cannot read it as text.
std::optional<Units> RequestText(const Json::Value& value) {
  try {
    const std::string text = value.asString();
    if (value.isString() && text.find('\0') != std::string::npos) return std::nullopt;
    return FromWide(MultiByteToWide(text, kCodePageAnsi));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Units> OptionText(const Json::Value& options, const char* key, const char* fallback = "") {
  try {
    return RequestText(options.get(key, fallback));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Units Utf8Option(const Json::Value& options, const char* key) {
  return FromWide(MultiByteToWide(options.get(key, "").asString(), kCodePageUtf8));
}

void RequireText(const Units& seen, const std::optional<Units>& expected, const char* what) {
  Require(expected.has_value(), what);
  Require(seen == *expected, what);
}

// The calls one signing request made, checked against the request: the four parameters (five
// with the page's origin), the signing call, then a verification exactly when a certificate was
// given and the signing gave a usable signature.
void CheckSigning(const std::vector<CallRecord>& calls, const Json::Value& request, const char* sign_method,
                  const char* verify_method, const Json::Value& reply) {
  const Json::Value& data = request["data"];
  const Json::Value& options = data["options"];
  const bool show = options.get("showResult", true).asBool();
  const bool visualize = options.get("needVisualize", true).asBool();
  std::vector<const char*> names = {"ShowOperationResult", "TarvTitleDocument", "TarvOwnerCertificateName",
                                    "TarvOwnerCertificatePosition"};
  std::vector<Units> values = {show ? u"TRUE" : u"FALSE", Utf8Option(options, "documentTitle"),
                               Utf8Option(options, "ownerCertificateName"),
                               Utf8Option(options, "ownerCertificatePosition")};
  if (options.isObject() && options.isMember("origin")) {
    names.push_back("TarvOrigin");
    values.push_back(Utf8Option(options, "origin"));
  }
  const std::size_t parameters = names.size();
  Require(calls.size() >= 1 && calls.size() <= parameters + 2, "a signing request makes its parameters and two calls at most");
  std::size_t i = 0;
  for (; i < parameters && i < calls.size(); ++i) {
    Require(calls[i].method == "SetParameter", "the parameters come first");
    Require(calls[i].args[0] == FromWide(MultiByteToWide(names[i], kCodePageUtf8)), "parameters in their order");
    Require(calls[i].args[1] == values[i], "a parameter holds this request's option");
    if (!calls[i].succeeded) {
      Require(calls.size() == i + 1, "nothing follows a failed parameter");
      return;
    }
  }
  Require(calls.size() > parameters, "signing follows the parameters");
  const CallRecord& sign = calls[parameters];
  Require(sign.method == sign_method, "the signing call of the method");
  const bool xml = sign.method == "SignXml";
  const bool hash = sign.method == "SignHash";
  const std::optional<Units> doc = RequestText(data[hash ? "hash" : "doc"]);
  RequireText(sign.args[0], doc, "the document as the request carried it");
  if (xml) {
    RequireText(sign.args[1], OptionText(options, "elementUri"), "elementUri");
    RequireText(sign.args[2], RequestText(data["xslt"]), "xslt");
    RequireText(sign.args[3], OptionText(options, "xsltUri"), "xsltUri");
    RequireText(sign.args[4], OptionText(options, "signedProperties"), "signedProperties");
    RequireText(sign.args[5], OptionText(options, "unsignedProperties"), "unsignedProperties");
    RequireText(sign.args[6], OptionText(options, "propertiesNamespaceRef"), "propertiesNamespaceRef");
    RequireText(sign.args[7], OptionText(options, "propertiesNamespacePrefix"), "propertiesNamespacePrefix");
  } else {
    RequireText(sign.args[1], OptionText(options, "mimeType", "text"), "mimeType");
    RequireText(sign.args[2], OptionText(options, "signedAttributes"), "signedAttributes");
    RequireText(sign.args[3], OptionText(options, "unsignedAttributes"), "unsignedAttributes");
  }
  Require(sign.flag.has_value() == !hash, "a flag for document signing only");
  if (sign.flag) Require(*sign.flag == (visualize ? 1 : 0), "the flag is this request's needVisualize");

  const bool usable = sign.succeeded && !sign.signature.empty() && sign.signature.find(u'\0') == Units::npos;
  const bool verifies = usable && options.isMember("certificate");
  Require(calls.size() == parameters + (verifies ? 2 : 1), "a verification exactly when asked and possible");
  bool valid = usable;
  if (verifies) {
    const CallRecord& verify = calls[parameters + 1];
    Require(verify.method == verify_method, "the verification of the method");
    Require(verify.args[0] == sign.args[0], "the same document is verified");
    if (xml) Require(verify.args[1] == sign.args[2], "the same stylesheet");
    if (!xml && !hash) Require(verify.args[1] == sign.args[1], "the same type");
    Require(verify.args[hash ? 1 : 2] == sign.signature, "the signature just made is verified");
    RequireText(verify.args[hash ? 2 : 3], RequestText(options["certificate"]), "this request's certificate");
    if (verify.flag) Require(*verify.flag == (visualize ? 1 : 0), "the verification's flag");
    valid = verify.succeeded && verify.verdict == VARIANT_TRUE;
  }
  const bool success = reply["data"]["result"].asInt() == 0;
  Require(success == valid, "success exactly when the signature was made and confirmed");
  if (success) {
    std::wstring wide(sign.signature.begin(), sign.signature.end());
    Require(reply["data"]["signature"].asString() == WideToMultiByte(wide, kCodePageUtf8),
            "the reply carries the service's signature, whole");
  }
}

// The reply as the browser receives it: one frame, a strict reader gives back the same value.
void CheckFrame(const Json::Value& reply) {
  std::ostringstream out;
  sb::host::WriteFrame(out, reply);
  const std::string frame = out.str();
  Require(frame.size() >= sb::protocol::kPrefixSize, "a frame has a length");
  const std::uint32_t length = sb::protocol::DecodeLength(frame.data());
  Require(length == frame.size() - sb::protocol::kPrefixSize, "the length counts the text");
  Require(length > 0 && frame.back() == '}', "the text is one object without a line feed");
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value parsed;
  std::string errors;
  Require(reader->parse(frame.data() + 4, frame.data() + frame.size(), &parsed, &errors), "the text is strict JSON");
  Require(sb::host::SerializeReply(parsed) == frame.substr(4), "the text is stable under a second reading");
  // "data" is the host's own and comes back exactly; "id" and "context" are the request's, which
  // may hold bytes that are not UTF-8 (they come back replaced).
  Require(parsed["data"] == reply["data"], "the text gives back the reply's data");
}

bool IsSigning(const std::string& method) {
  return method == "SignDocument" || method == "SignHashDocument" || method == "SignDocumentWithTransform";
}

void CheckRequest(const Json::Value& request, bool whole, const Json::Value& reply,
                  const std::vector<CallRecord>& calls, bool was_initialised, bool initialised, bool stopped,
                  int held_before) {
  CheckFrame(reply);
  Require(reply["id"] == request["id"] && reply["context"] == request["context"], "id and context are echoed");
  const Json::Value& data = reply["data"];
  Require(data.isObject() && data["result"].isInt(), "a result code");
  const bool success = data["result"].asInt() == 0;
  Require(success || data["result"].asInt() == kFailed, "0 or E_FAIL");
  Require(success != data.isMember("error"), "an error text exactly on failure");
  if (!success) Require(data["error"].isString() && !data["error"].asString().empty(), "a failure says why");
  Require(!(was_initialised && !initialised), "a context once made stays made");
  Require(g_world->held <= 1, "at most one context is held");

  if (!whole) {
    Require(!success && data["error"].asString() == "Не удалось разобрать текст запроса",
            "a request that is not whole is refused");
    Require(calls.empty(), "a request that is not whole reaches no service call");
    Require(initialised == was_initialised && g_world->held == held_before, "a refused request changes no context");
    Require(stopped == !was_initialised, "a refused request stops the host only before a context");
    return;
  }

  std::string method;
  try {
    method = request["method"].asString();
  } catch (const std::exception&) {
    Require(!success, "a method that is not text fails");
    Require(calls.empty(), "a method that is not text reaches no service call");
    return;
  }
  if (!was_initialised) {
    const bool create = method == "CreateXmlCryptoContext" || method == "CreateBinaryBase64CryptoContext";
    Require(create || (!success && stopped && calls.empty()), "only a create method is accepted first");
    if (create) {
      Require(calls.size() <= 1, "a create request makes at most one call");
      Require(success == initialised, "a successful create makes the context");
      if (success) Require(calls.size() == 1 && calls[0].made_context, "success only with a context");
      Require(success || stopped || !calls.empty(), "a refused start stops the host unless the service failed");
    }
    return;
  }
  Require(initialised, "serving stays serving");
  if (method == "CloseCryptoContext") {
    // A close stops the host unless the service failed it (the context is then kept).
    Require(stopped || !calls.empty() || !success, "a close stops the host");
    Require(calls.size() <= 1, "a close makes at most one call");
    if (!stopped) Require(!success && g_world->held == held_before, "a failed close keeps the context");
    if (success) Require(calls.size() == 1 && calls[0].succeeded && g_world->held == held_before - 1,
                         "a successful close closed and released the context");
    return;
  }
  Require(!stopped, "only a close stops a serving host");
  if (!IsSigning(method)) {
    Require(!success && calls.empty(), "an unknown method fails without service calls");
    return;
  }
  if (calls.empty()) {
    Require(!success, "no signature without a service call");
    return;
  }
  const char* sign = method == "SignDocument" ? "SignData" : method == "SignHashDocument" ? "SignHash" : "SignXml";
  const char* verify =
      method == "SignDocument" ? "VerifyData" : method == "SignHashDocument" ? "VerifyHash" : "VerifyXml";
  CheckSigning(calls, request, sign, verify, reply);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t tape = std::min<std::size_t>(data[0] % 32, size - 1);
  World world;
  world.tape.assign(data + 1, data + 1 + tape);
  g_world = &world;
  std::size_t start = 1 + tape;
  std::uint8_t grow = 0;
  if ((data[0] & 0x20) != 0 && start < size) grow = data[start++];
  // The framing itself is the other target's subject: here a declared length past the end of the
  // input is cut to what is there, so that every input spends its time on sessions, not on
  // storing megabytes that never come.
  std::vector<std::uint8_t> stream(data + start, data + size);
  constexpr std::size_t kPrefix = sb::protocol::kPrefixSize;
  for (std::size_t at = 0; at + kPrefix <= stream.size();) {
    std::uint32_t length = sb::protocol::DecodeLength(&stream[at]);
    const auto rest = static_cast<std::uint32_t>(stream.size() - at - kPrefix);
    if (length > rest) {
      length = rest;
      const sb::protocol::Prefix prefix = sb::protocol::EncodeLength(length);
      std::copy(prefix.begin(), prefix.end(), stream.begin() + static_cast<std::ptrdiff_t>(at));
    }
    at += kPrefix + length;
  }
  if (stream.empty()) return 0;
  (void)sb::fuzz::GrowOneText(stream, grow);
  const std::vector<std::string_view> texts = sb::fuzz::FrameTexts(stream);
  std::FILE* in = fmemopen(stream.data(), stream.size(), "rb");
  if (in == nullptr) return 0;
  {
    auto* service = new Service();
    sb::host::TRequestProcessor processor(service);
    service->Release();
    // Read as the host reads: a frame past 1 MiB keeps the long texts of its "data" where they
    // were read, and the processor gives a document back from there as the service gets it.
    sb::host::TFrameReader reader(in);
    sb::host::TRequest read;
    for (std::size_t frame = 0; !processor.stopRequested(); ++frame) {
      if (reader.Read(read) != sb::host::ReadStatus::kOk) break;
      Require(frame < texts.size(), "a request is read only from a complete frame");
      sb::fuzz::CheckAgainstReader(read, texts[frame]);
      const Json::Value request = sb::fuzz::OwnCopy(read.value());
      const bool whole = read.whole();
      const std::size_t first = world.calls.size();
      const bool was_initialised = processor.contextInitialised();
      const int held_before = world.held;
      processor.ProcessRequest(read);
      const std::vector<CallRecord> calls(world.calls.begin() + static_cast<long>(first), world.calls.end());
      CheckRequest(request, whole, processor.reply(), calls, was_initialised, processor.contextInitialised(),
                   processor.stopRequested(), held_before);
      read.Clear();
    }
  }
  Require(sb::com::ModuleCanUnload(), "every object of the service is released with the processor");
  std::fclose(in);
  g_world = nullptr;
  return 0;
}
