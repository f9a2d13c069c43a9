// The processor with an in-process service whose calls fail in ways a component cannot report
// through COM: the dispatcher still answers, with the exception's own text.
#include "host/request_processor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "com/bstr_util.h"
#include "com/server/object.h"
#include "error/exceptions.h"
#include "error/text_conversion.h"
#include "platform/last_error.h"
#include "platform/text_conversion.h"
#include "protocol/frame.h"

namespace {

// The reply's "result" that every failed request in these tests is expected to carry, compared as
// an int.
constexpr int kFailed = -2147467259;

// A fake in-process object whose main interface is `Interface`, derived from `Bases`.
template <typename Interface, typename... Bases>
using FakeObject = sb::com::Object<Interface, sb::com::Interfaces<Bases...>>;

// Which exception ThrowingContext's SignHash raises: one of the library's exception family built
// from a platform error code, or an int, which belongs to no exception class at all.
enum class Throw { kSystemError, kNotStandard };

// A binary context whose SignHash throws what it is told to; everything else succeeds.
class ThrowingContext final
    : public FakeObject<IBinaryCryptoContext, ICryptoContext> {
 public:
  explicit ThrowingContext(Throw what) : what_(what) {}

  HRESULT STDMETHODCALLTYPE raw_SetParameter(BSTR, BSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE raw_GetParameter(BSTR, BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE raw_CloseContext() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE raw_IsClosed(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE raw_SignData(BSTR, BSTR, BSTR, BSTR, LONG, BSTR*) override { return E_NOTIMPL; }
  // SignHash throws instead of returning an HRESULT, so the exception leaves the COM method and
  // travels up into the processor. If ThrowSystemError came back, the int would be thrown and the
  // first case would get the generic text.
  HRESULT STDMETHODCALLTYPE raw_SignHash(BSTR, BSTR, BSTR, BSTR, BSTR*) override {
    if (what_ == Throw::kSystemError) ThrowSystemError(sb::platform::kErrorAccessDenied);
    throw 42;
  }
  HRESULT STDMETHODCALLTYPE raw_VerifyData(BSTR, BSTR, BSTR, BSTR, LONG, VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE raw_VerifyHash(BSTR, BSTR, BSTR, VARIANT_BOOL*) override { return E_NOTIMPL; }

 private:
  Throw what_;
};

// Creates a fresh ThrowingContext for each binary context request. The XML context is reported as
// created but is null, so only the binary path is exercised.
class FakeService final : public FakeObject<ISignService> {
 public:
  explicit FakeService(Throw what) : what_(what) {}
  HRESULT STDMETHODCALLTYPE raw_CreateXmlContext(IXmlCryptoContext** context) override {
    *context = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE raw_CreateBinaryContext(IBinaryCryptoContext** context) override {
    *context = new ThrowingContext(what_);
    return S_OK;
  }

 private:
  Throw what_;
};

// Builds the smallest request for `method`, with a plain string context. Only SignHashDocument
// gets "data", because HasInput refuses a missing "hash" before the context is ever called. For
// example, Request(2, "SignHashDocument") gives
// {"id":2,"context":"c","method":"SignHashDocument","data":{"hash":"00"}}.
Json::Value Request(int id, const char* method) {
  Json::Value request;
  request["id"] = id;
  request["context"] = "c";
  request["method"] = method;
  if (std::string(method) == "SignHashDocument") request["data"]["hash"] = "00";
  return request;
}

TEST(RequestProcessor, ExceptionsBelowTheDispatcherStillGetAReply) {
  const struct {
    Throw what;
    std::string error;
  } cases[] = {
      // An exception of the runtime library's family: its what() text, unchanged.
      {Throw::kSystemError, ESystemException(sb::platform::kErrorAccessDenied).what()},
      // Anything else: the generic text.
      {Throw::kNotStandard, "Неизвестная ошибка"},
  };
  for (const auto& c : cases) {
    // The false argument makes the smart pointer adopt the new object's reference without adding
    // one of its own.
    ISignServicePtr service(new FakeService(c.what), false);
    sb::host::TRequestProcessor processor(service);
    // The context must exist first. Without it, HasInput answers that nothing is initialised and
    // the throwing SignHash is never reached.
    ASSERT_TRUE(processor.ProcessRequest(Request(1, "CreateBinaryBase64CryptoContext")));
    // SignAndReply catches only _com_error, so both the int and the system exception pass through
    // it. The reply checked below shows they are caught above it and turned into a failure.
    EXPECT_FALSE(processor.ProcessRequest(Request(2, "SignHashDocument")));
    EXPECT_EQ(processor.reply()["data"]["result"].asInt(), kFailed);
    EXPECT_EQ(processor.reply()["data"]["error"].asString(), c.error);
    if (c.what == Throw::kSystemError) {
      // rfind with position 0 can only match at the start, so comparing its result with 0 is a
      // starts-with test on the error text.
      EXPECT_EQ(processor.reply()["data"]["error"].asString().rfind("Code: 5 (0x5)\nText: ", 0), 0u);
    }
    // The host keeps serving from the same state.
    EXPECT_FALSE(processor.stopRequested());
    // Closing succeeds and is what sets the stop flag, so this also shows that the context
    // survived the exception.
    EXPECT_TRUE(processor.ProcessRequest(Request(3, "CloseCryptoContext")));
    EXPECT_TRUE(processor.stopRequested());
  }
}

// A binary context that keeps what SignData was given and answers with a fixed signature.
class DocumentContext final : public FakeObject<IBinaryCryptoContext, ICryptoContext> {
 public:
  HRESULT STDMETHODCALLTYPE raw_SetParameter(BSTR, BSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE raw_GetParameter(BSTR, BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE raw_CloseContext() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE raw_IsClosed(VARIANT_BOOL*) override { return E_NOTIMPL; }
  // Keeps the document and MIME type as wide strings, so the test can compare the whole converted
  // document afterwards.
  HRESULT STDMETHODCALLTYPE raw_SignData(BSTR doc, BSTR mime_type, BSTR, BSTR, LONG, BSTR* signature) override {
    doc_ = sb::com::WideFromBstr(doc);
    mime_type_ = sb::com::WideFromBstr(mime_type);
    *signature = sb::com::AllocBstr(L"U0lH");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE raw_SignHash(BSTR, BSTR, BSTR, BSTR, BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE raw_VerifyData(BSTR, BSTR, BSTR, BSTR, LONG, VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE raw_VerifyHash(BSTR, BSTR, BSTR, VARIANT_BOOL*) override { return E_NOTIMPL; }

  std::wstring doc_;
  std::wstring mime_type_;
};

// Hands out the same DocumentContext on every call, so the test can still read what it recorded
// through context_ once the processor is done with it.
class DocumentService final : public FakeObject<ISignService> {
 public:
  HRESULT STDMETHODCALLTYPE raw_CreateXmlContext(IXmlCryptoContext** context) override {
    *context = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE raw_CreateBinaryContext(IBinaryCryptoContext** context) override {
    // The caller receives its own reference, in addition to the one the service keeps and releases
    // in its destructor.
    context_->AddRef();
    *context = context_;
    return S_OK;
  }
  DocumentContext* context_ = new DocumentContext();

 private:
  // The destructor is private, so only Release can destroy the service; `owner` holds the
  // service's reference.
  ~DocumentService() override { context_->Release(); }
};

TEST(RequestProcessor, ADocumentInTheFrameReachesTheServiceWholeAndIsGivenBack) {
  // Mostly base64 letters, with a few bytes above 0x7F (a UTF-8 letter) at the start, across the
  // boundaries of the blocks it is converted in, and at the end.
  std::string doc;
  // Cycles the letters A to Z: i % 26 is 0 for 'A' and 25 for 'Z', after which it wraps. The loop
  // stops once the size reaches 5 << 20 bytes, that is 5,242,880.
  for (std::size_t i = 0; doc.size() < (5u << 20); ++i) doc += static_cast<char>('A' + i % 26);
  // On POSIX, AnsiBstr converts in blocks of 2 << 20 bytes. A pair at 2 MiB − 1 therefore
  // straddles the first block edge, a pair at 4 MiB starts the third block, and size − 2 fills the
  // last two bytes.
  for (const std::size_t at : {std::size_t{0}, (std::size_t{2} << 20) - 1, std::size_t{4} << 20, doc.size() - 2}) {
    doc[at] = '\xD0';
    doc[at + 1] = '\x96';
  }
  // The document is spliced raw into the JSON text. This works because it holds no quote or
  // backslash.
  const std::string frames =
      sb::protocol::MakeFrame(R"({"id":1,"context":"c","method":"CreateBinaryBase64CryptoContext"})") +
      sb::protocol::MakeFrame(R"({"id":2,"context":"c","method":"SignDocument","data":{"doc":")" + doc +
            R"(","options":{"mimeType":"application/pdf"}}})");
  // A temporary file stands in for standard input. It is rewound so that the reader starts at the
  // first frame.
  std::FILE* in = std::tmpfile();
  std::fwrite(frames.data(), 1, frames.size(), in);
  std::rewind(in);

  auto* service = new DocumentService();
  // `owner` adopts the service's reference, while the raw `service` pointer is kept so that
  // context_ can be reached after processing.
  ISignServicePtr owner(service, false);
  sb::host::TRequestProcessor processor(service);
  sb::host::TFrameReader reader(in);
  sb::host::TRequest request;
  ASSERT_EQ(reader.Read(request), sb::host::ReadStatus::kOk);
  ASSERT_TRUE(processor.ProcessRequest(request));
  ASSERT_EQ(reader.Read(request), sb::host::ReadStatus::kOk);
  // DocumentText converts and gives memory back in place only when the text lies in the frame's
  // memory. Had it been copied out, that path would go untested.
  ASSERT_FALSE(request.storage().empty()) << "the document was not left in the frame";
  ASSERT_TRUE(processor.ProcessRequest(request)) << processor.reply().toStyledString();
  std::fclose(in);

  EXPECT_EQ(processor.reply()["data"]["signature"].asString(), "U0lH");
  // The expected text is decoded with the same ANSI code page that AnsiBstr uses.
  const std::wstring expected = MultiByteToWide(doc, kCodePageAnsi);
  ASSERT_EQ(service->context_->doc_.size(), expected.size());
  // The strings are compared inside EXPECT_TRUE rather than EXPECT_EQ, so a mismatch does not
  // print two multi-megabyte strings.
  EXPECT_TRUE(service->context_->doc_ == expected) << "the service got another document";
  EXPECT_EQ(service->context_->mime_type_, L"application/pdf");
  // Given back: the request holds the document as an empty text now.
  EXPECT_EQ(request.value()["data"]["doc"].asString(), "");
  EXPECT_EQ(request.value()["data"]["options"]["mimeType"].asString(), "application/pdf");
}

// A binary context that records the parameters it is given and signs anything.
class RecordingContext final : public FakeObject<IBinaryCryptoContext, ICryptoContext> {
 public:
  // Keeps a reference to the caller's vector, so the vector must outlive the context and the
  // service that creates it.
  explicit RecordingContext(std::vector<std::string>& calls) : calls_(calls) {}
  HRESULT STDMETHODCALLTYPE raw_SetParameter(BSTR name, BSTR value) override {
    calls_.push_back(Narrow(name) + "=" + Narrow(value));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE raw_GetParameter(BSTR, BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE raw_CloseContext() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE raw_IsClosed(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE raw_SignData(BSTR, BSTR, BSTR, BSTR, LONG, BSTR* signature) override {
    calls_.push_back("SignData");
    *signature = sb::com::AllocBstr(L"c2ln");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE raw_SignHash(BSTR, BSTR, BSTR, BSTR, BSTR* signature) override {
    calls_.push_back("SignHash");
    *signature = sb::com::AllocBstr(L"c2ln");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE raw_VerifyData(BSTR, BSTR, BSTR, BSTR, LONG, VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE raw_VerifyHash(BSTR, BSTR, BSTR, VARIANT_BOOL*) override { return E_NOTIMPL; }

 private:
  // Converted to UTF-8 so that non-ASCII values compare equal to the UTF-8 literals in the tests.
  static std::string Narrow(BSTR text) {
    return WideToMultiByte(sb::com::WideFromBstr(text), kCodePageUtf8);
  }
  std::vector<std::string>& calls_;
};

class RecordingService final : public FakeObject<ISignService> {
 public:
  explicit RecordingService(std::vector<std::string>& calls) : calls_(calls) {}
  HRESULT STDMETHODCALLTYPE raw_CreateXmlContext(IXmlCryptoContext** context) override {
    *context = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE raw_CreateBinaryContext(IBinaryCryptoContext** context) override {
    calls_.push_back("CreateBinaryContext");
    *context = new RecordingContext(calls_);
    return S_OK;
  }

 private:
  std::vector<std::string>& calls_;
};

// The page's origin, written into the options by the browser extension, reaches the service as
// one more parameter; a request without it passes exactly the four parameters it always did.
TEST(RequestProcessor, TheOriginIsPassedOnOnlyWhenTheRequestHasIt) {
  std::vector<std::string> calls;
  ISignServicePtr service(new RecordingService(calls), false);
  sb::host::TRequestProcessor processor(service);
  // One context serves every case. SetContextParameters runs inside each SignAndReply, so every
  // case sees its own full parameter list.
  ASSERT_TRUE(processor.ProcessRequest(Request(1, "CreateBinaryBase64CryptoContext")));
  // These are in the order SetContextParameters sets them. An absent showResult gives TRUE, and
  // absent owner name and position give empty values.
  const std::vector<std::string> four = {"ShowOperationResult=TRUE", "TarvTitleDocument=Договор",
                                         "TarvOwnerCertificateName=", "TarvOwnerCertificatePosition="};
  struct Case {
    const char* what;
    const char* method;
    Json::Value options;
    std::vector<std::string> calls;
  };
  Json::Value with_origin;
  with_origin["documentTitle"] = "Договор";
  with_origin["origin"] = "https://sign.example.org";
  Json::Value without_origin;
  without_origin["documentTitle"] = "Договор";
  std::vector<std::string> five = four;
  five.push_back("TarvOrigin=https://sign.example.org");
  // Takes the parameters by value and appends the signing call, giving the full expected sequence
  // for one request.
  const auto then = [](std::vector<std::string> parameters, const char* call) {
    parameters.push_back(call);
    return parameters;
  };
  // The middle case follows one with an origin. It checks that ApplyOptions resets hasOrigin_ from
  // each request's own options rather than keeping the previous one.
  const Case cases[] = {
      {"document with an origin", "SignDocument", with_origin, then(five, "SignData")},
      {"the next request without one", "SignDocument", without_origin, then(four, "SignData")},
      {"hash with an origin", "SignHashDocument", with_origin, then(five, "SignHash")},
  };
  for (const Case& c : cases) {
    // The list is cleared so that each case compares only its own calls, not the context's
    // creation or earlier cases.
    calls.clear();
    Json::Value request = Request(2, c.method);
    // Every case gets a document; for the hash case it is unused, and the "hash" from Request
    // stays.
    request["data"]["doc"] = "AAAA";
    request["data"]["options"] = c.options;
    EXPECT_TRUE(processor.ProcessRequest(request)) << c.what;
    EXPECT_EQ(calls, c.calls) << c.what;
  }
}

// Reads the one frame of `text` as the host reads standard input.
sb::host::ReadStatus ReadText(const std::string& text, sb::host::TRequest& request) {
  // Each call gets its own temporary file holding exactly one frame, so the Read reports on that
  // frame alone.
  const std::string frame = sb::protocol::MakeFrame(text);
  std::FILE* in = std::tmpfile();
  std::fwrite(frame.data(), 1, frame.size(), in);
  std::rewind(in);
  sb::host::TFrameReader reader(in);
  const sb::host::ReadStatus status = reader.Read(request);
  std::fclose(in);
  return status;
}

// A request text that does not parse whole is answered with a failure and never acted on: the
// reader has filled in the page's own members by the time it meets the fault, but not what follows
// (the origin, which the browser extension writes last). Nothing reaches the service, and only
// "id" and "context", as far as they were read, are echoed.
TEST(RequestProcessor, ABrokenRequestIsNeverActedOn) {
  // The error text every broken request must carry, whatever its fault.
  const std::string broken_error = "Не удалось разобрать текст запроса";
  std::vector<std::string> calls;

  // Before a context: refused, and the host stops.
  {
    ISignServicePtr service(new RecordingService(calls), false);
    sb::host::TRequestProcessor processor(service);
    sb::host::TRequest request;
    // Read reports kOk although the text does not parse: the fault is recorded in the request, not
    // in the read status. Here "context" is an object, and the bad escape comes before the origin.
    ASSERT_EQ(ReadText(R"({"id":1,"context":{"tab":3,"frame":"f"},"method":"CreateBinaryBase64CryptoContext",)"
                       R"("data":{"options":{"note":"\ud800","origin":"https://sign.example.org"}}})",
                       request),
              sb::host::ReadStatus::kOk);
    EXPECT_FALSE(processor.ProcessRequest(request));
    EXPECT_EQ(processor.reply()["id"].asInt(), 1);
    EXPECT_EQ(processor.reply()["context"]["frame"].asString(), "f");
    EXPECT_EQ(processor.reply()["data"]["result"].asInt(), kFailed);
    EXPECT_EQ(processor.reply()["data"]["error"].asString(), broken_error);
    // Exactly two members, result and error: nothing from the broken request's own data is copied
    // into the reply.
    EXPECT_EQ(processor.reply()["data"].size(), 2u);
    // Before any context exists, a broken request also makes the host stop.
    EXPECT_TRUE(processor.stopRequested());
    EXPECT_FALSE(processor.contextInitialised());
    // Not even CreateBinaryContext was called.
    EXPECT_TRUE(calls.empty()) << calls.front();
  }

  // With a context: refused, and the host keeps serving from the same state.
  ISignServicePtr service(new RecordingService(calls), false);
  sb::host::TRequestProcessor processor(service);
  // A whole request creates the context first, so every case below fails on the broken text alone.
  ASSERT_TRUE(processor.ProcessRequest(Request(1, "CreateBinaryBase64CryptoContext")));
  // A request cut off after the page's own options; each case appends a different ending.
  const std::string head =
      R"({"id":2,"context":{"tab":3},"method":"SignDocument","data":{"doc":"QUJD","options":{"documentTitle":"Договор",)"
      R"("showResult":false,)";
  const std::string origin = R"("origin":"https://sign.example.org"}}})";
  // A document of kLongText bytes, for the cases whose frames are 64 KiB and more.
  const std::string long_doc(sb::host::kLongText, 'A');
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"a lone surrogate", head + R"("note":"\ud800",)" + origin},
      {"nesting deeper than the reader allows", head + R"("x":)" + std::string(1200, '[') + std::string(1200, ']') +
                                                    "," + origin},
      {"garbage after the request", head + origin + "}"},
      {"a second request after it", head + origin + R"({"id":3,"context":"c","method":"SignHashDocument"})"},
      {"cut before the origin", head},
      {"cut inside the origin", head + origin.substr(0, 20)},
      {"a frame of 64 KiB and more: a lone surrogate",
       R"({"id":2,"context":{"tab":3},"method":"SignDocument","data":{"doc":")" + long_doc +
           R"(","options":{"documentTitle":"Договор","note":"\ud800",)" + origin},
      {"a frame of 64 KiB and more: cut",
       R"({"id":2,"context":{"tab":3},"method":"SignDocument","data":{"doc":")" + long_doc +
           R"(","options":{"documentTitle":"Договор",)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    calls.clear();
    sb::host::TRequest request;
    ASSERT_EQ(ReadText(c.text, request), sb::host::ReadStatus::kOk);
    // Every case reads with kOk yet is not whole; refusal must rest on whole().
    ASSERT_FALSE(request.whole());
    // The document member was filled in before the fault, so refusing cannot rely on members being
    // missing.
    EXPECT_EQ(request.value()["data"]["doc"].asString().empty(), false) << "the document was read";
    EXPECT_FALSE(processor.ProcessRequest(request));
    EXPECT_TRUE(calls.empty()) << calls.front();
    EXPECT_EQ(processor.reply()["id"].asInt(), 2);
    // The object context is echoed as far as it was read, including its "tab".
    EXPECT_EQ(processor.reply()["context"]["tab"].asInt(), 3);
    EXPECT_EQ(processor.reply()["data"]["result"].asInt(), kFailed);
    EXPECT_EQ(processor.reply()["data"]["error"].asString(), broken_error);
    EXPECT_EQ(processor.reply()["data"].size(), 2u);
    // With a context, the host neither stops nor loses the context after a broken request.
    EXPECT_FALSE(processor.stopRequested());
    EXPECT_TRUE(processor.contextInitialised());
  }

  // The host goes on serving: the next whole request is signed as usual.
  calls.clear();
  sb::host::TRequest request;
  ASSERT_EQ(ReadText(R"({"id":4,"context":"c","method":"SignDocument","data":{"doc":"QUJD"}})", request),
            sb::host::ReadStatus::kOk);
  ASSERT_TRUE(request.whole());
  EXPECT_TRUE(processor.ProcessRequest(request)) << processor.reply().toStyledString();
  // No options means ShowOperationResult TRUE, empty texts and no origin parameter, followed by
  // the signing call.
  const std::vector<std::string> defaults = {"ShowOperationResult=TRUE", "TarvTitleDocument=",
                                             "TarvOwnerCertificateName=", "TarvOwnerCertificatePosition=",
                                             "SignData"};
  EXPECT_EQ(calls, defaults);
}

}  // namespace
