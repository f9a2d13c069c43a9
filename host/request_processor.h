// The host's single stateful object: routes each request by the processor's state and its
// "method", runs the operation, and leaves exactly one reply with a result code.
//
// Reply envelope: "id" and "context" copied from the request, "data"."result" 0 on success or
// E_FAIL (-2147467259) with "data"."error" on failure, plus the operation's own members.
//
// States: awaiting a context (only the two create methods are accepted; anything else, or a
// create that fails, answers with an error and stops the host), serving (every method; only
// "CloseCryptoContext" stops the host), stopping (final).
//
// A request whose text did not parse whole (framing.h) is refused as it stands: the reply echoes
// "id" and "context" as far as they were read, nothing else of the request is looked at (no
// option is taken, nothing reaches the service), and before a context exists the host stops, as
// for any refused first request.
//
// Texts (request_text.h): request texts reach the service whole or not at all (one with a zero
// character is refused before anything is signed); the signature goes back as UTF-8, whole (an
// empty one, or one with a zero character, is the service's failure).
//
// Failures: the operations report by writing "data"."error" and returning false. Exceptions of
// the standard family raised while a request is handled become the error text through what(),
// unchanged. COM errors raised outside the signing sections (creating or closing a context,
// passing the option parameters) get the signing sections' "COM ERROR: " text. Any other error
// still produces a reply. After an exception, the processor's state is what it was before the
// request, and the host keeps serving.
#pragma once

#include <json/value.h>

#include <optional>
#include <string>
#include <string_view>

#include "host/framing.h"
#include "service_api/sign_service.h"

namespace sb::host {

class TRequestProcessor {
 public:
  // Connects to the signing service; a failed connection is reported by the create methods.
  TRequestProcessor();
  // Uses `service` (which may be null) instead of connecting: for hosts that embed the processor
  // with a service of their own, and for tests.
  explicit TRequestProcessor(ISignService* service);
  // Closes an open context (XML first), then releases the contexts and the service. Errors of
  // the service (COM errors and exceptions alike) are dropped here: a destructor has nobody to
  // report to.
  ~TRequestProcessor();
  TRequestProcessor(const TRequestProcessor&) = delete;
  TRequestProcessor& operator=(const TRequestProcessor&) = delete;

  // Handles one request, taken as parsed whole; true when the operation succeeded. The reply is in
  // reply().
  bool ProcessRequest(const Json::Value& request);
  // The same for a request read from a frame; one whose text was not whole is refused (see
  // above). A document text that lies in the frame's memory is given back from it as it is
  // converted for the service (the request holds it as an empty text afterwards), so that the
  // frame and the COM string are never both held whole.
  bool ProcessRequest(TRequest& request);

  const Json::Value& reply() const { return reply_; }
  bool stopRequested() const { return stopRequested_; }
  bool contextInitialised() const { return contextInitialised_; }

 private:
  void ConnectService();
  void Connect();
  bool CreateXmlCryptoContext();
  bool CreateBinaryBase64CryptoContext();
  bool CloseCryptoContext();
  template <typename ContextPtr, typename Create>
  bool CreateContext(ContextPtr& slot, Create create);
  void ApplyOptions(const Json::Value& options);
  void SetContextParameters(ICryptoContext* context);
  bool SignDocumentWithTransform(const Json::Value& data);
  bool SignDocument(const Json::Value& data);
  bool SignHashDocument(const Json::Value& data);

  // Starts the reply to `request`: its "id" and "context", and "data" with "result" 0 only.
  void BeginReply(const Json::Value& request);
  // Answers a request whose text was not whole.
  bool RefuseBrokenRequest(const Json::Value& request);
  bool Route(const Json::Value& request);
  // The part of the signing operations after their inputs are read (signing_operations.cpp).
  template <typename Sign, typename Verify>
  bool SignAndReply(ICryptoContext* context, bool verifies, bool timed, Sign sign, Verify verify);
  // The checks before an operation reads its inputs: an open context of its kind (`has_context`)
  // and the request's `key` ("doc", "hash"); false with the error set.
  bool HasInput(bool has_context, const Json::Value& data, const char* key);
  // The options of the two binary operations, read in this order before anything is signed.
  struct TBinaryOptions {
    const _bstr_t& mime_type;
    const _bstr_t& signed_attributes;
    const _bstr_t& unsigned_attributes;
    std::optional<_bstr_t> certificate;
  };
  TBinaryOptions BinaryOptions(const Json::Value& options);
  // A document text ("doc", "xslt") as the service receives it (see ProcessRequest(TRequest&)).
  _bstr_t DocumentText(const Json::Value& value, const char* name);
  void SetError(const std::wstring& text);
  void SetErrorUtf8(const std::string& text);
  void SetComError(const _com_error& error);
  // The verification did not confirm the new signature.
  bool RejectSignature();
  // The new signature as UTF-8 text for the reply, whole. An empty signature or one with a zero
  // character is the service's failure: false with the error set.
  bool AcceptSignature(const _bstr_t& signature, std::string& text);

  // A COM string made from a request or option text, kept while the text stays the same: most
  // requests repeat their options, and their parameters are then passed without being made again.
  struct TCachedText {
    std::string source;
    _bstr_t text;
    bool made = false;
  };
  const _bstr_t& OptionText(TCachedText& cache, const Json::Value& options, std::string_view key,
                            std::string_view fallback = {});
  static const _bstr_t& Utf8Parameter(TCachedText& cache, const std::string& value);

  long operationStart_ = 0;
  Json::Value reply_;
  bool showResult_ = true;
  bool needVisualize_ = true;
  std::string documentTitle_;
  std::string ownerCertificateName_;
  std::string ownerCertificatePosition_;
  // The requesting page's origin, as the browser extension writes it into "options"."origin";
  // passed on as the parameter "TarvOrigin" only when the request has it.
  bool hasOrigin_ = false;
  std::string origin_;
  bool contextInitialised_ = false;
  bool stopRequested_ = false;
  ISignServicePtr service_;
  IXmlCryptoContextPtr xmlContext_;
  IBinaryCryptoContextPtr binaryContext_;

  TFrameBuffer* frame_ = nullptr;  // the memory of the request being handled, if it has any
  TCachedText title_, ownerName_, ownerPosition_, originText_;
  TCachedText mimeType_, signedAttributes_, unsignedAttributes_;
};

}  // namespace sb::host
