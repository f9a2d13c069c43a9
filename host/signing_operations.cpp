// The operations of the request processor: the options and the context parameters made from
// them, and the three signing operations on one skeleton (SignAndReply). Request texts follow the
// rules of request_text.h.

#include <optional>
#include <string_view>

#include "host/reply_texts.h"
#include "host/request_processor.h"
#include "host/request_text.h"
#include "host/tick_clock.h"

namespace sb::host {

using namespace reply;

namespace {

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
  return AnsiRequestText(*certificate, "certificate");
}

// An option of the XML operation as the service receives it; absent: the empty text.
_bstr_t PlainOption(const Json::Value& options, std::string_view key) {
  const Json::Value* member = Member(options, key);
  return member != nullptr ? AnsiRequestText(*member, key.data()) : _bstr_t(AnsiBstr("", 0), false);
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

double Seconds(long from, long to) { return static_cast<double>(to - from) / 1000.0; }

}  // namespace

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
    cache.text = Utf8ParameterText(value);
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
    cache.text = AnsiRequestText(*member, key.data());
    return cache.text;
  }
  const std::string_view text(begin, static_cast<std::size_t>(end - begin));
  if (!cache.made || cache.source != text) {
    cache.made = false;
    cache.text =
        member != nullptr ? AnsiRequestText(*member, key.data()) : _bstr_t(AnsiBstr(begin, text.size()), false);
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
    return AnsiRequestText(value, name);
  }
  // The text lies in the frame's memory: the request keeps it as an empty text, and the memory of
  // the part converted so far goes back while the rest is converted.
  char* text = const_cast<char*>(begin);
  const char* from = text + 1;
  return AnsiRequestText(value, name, [&](const char*, const char* converted) {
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

bool TRequestProcessor::RejectSignature() {
  reply_[kData][kResult] = kFailed;
  SetError(kBadSignature);
  return false;
}

bool TRequestProcessor::AcceptSignature(const _bstr_t& signature, std::string& text) {
  const wchar_t* refused = SignatureUtf8(signature, text);
  if (refused != nullptr) SetError(refused);
  return refused == nullptr;
}

// What the three operations share once their inputs are read: the context's parameters (a COM
// error there reaches the dispatcher), then the signing call, the signature taken as UTF-8, its
// verification when the request gave a certificate, and the reply's "signature"; a COM error in
// this part becomes the "COM ERROR: " text. `timed` adds the phases' times in seconds: "tprepare"
// from the start of the request, "tsign", "tverify" and "tall" from the signing call on.
template <typename Sign, typename Verify>
bool TRequestProcessor::SignAndReply(ICryptoContext* context, bool verifies, bool timed, Sign sign, Verify verify) {
  SetContextParameters(context);

  Json::Value& out = reply_[kData];
  try {
    long signing_start = 0;
    if (timed) {
      const long prepared = TickCount();
      out[kTPrepare] = Seconds(operationStart_, prepared);
      signing_start = TickCount();
    }
    const _bstr_t signature = sign();
    if (timed) out[kTSign] = Seconds(signing_start, TickCount());
    std::string text;
    if (!AcceptSignature(signature, text)) return false;
    const long verifying_start = timed ? TickCount() : 0;
    if (verifies && verify(signature) != VARIANT_TRUE) return RejectSignature();
    if (timed) {
      out[kTVerify] = Seconds(verifying_start, TickCount());
      out[kTAll] = Seconds(signing_start, TickCount());
    }
    out[kSignature] = std::move(text);
    return true;
  } catch (const _com_error& error) {
    SetComError(error);
    return false;
  }
}

bool TRequestProcessor::HasInput(bool has_context, const Json::Value& data, const char* key) {
  if (!has_context) {
    SetError(kNotInitialised);
    return false;
  }
  if (!data.isMember(key)) {
    SetError(kNoDocument);
    return false;
  }
  return true;
}

TRequestProcessor::TBinaryOptions TRequestProcessor::BinaryOptions(const Json::Value& options) {
  return {OptionText(mimeType_, options, "mimeType", "text"), OptionText(signedAttributes_, options, "signedAttributes"),
          OptionText(unsignedAttributes_, options, "unsignedAttributes"), CertificateOption(options)};
}

bool TRequestProcessor::SignDocumentWithTransform(const Json::Value& data) {
  if (!HasInput(static_cast<bool>(xmlContext_), data, "doc")) return false;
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

  const LONG flag = needVisualize_ ? 1 : 0;
  return SignAndReply(
      xmlContext_, certificate.has_value(), false,
      [&] {
        return xmlContext_->SignXml(doc, element_uri, xslt, xslt_uri, signed_properties, unsigned_properties,
                                    namespace_ref, namespace_prefix, flag);
      },
      [&](const _bstr_t& signature) { return xmlContext_->VerifyXml(doc, xslt, signature, *certificate, flag); });
}

bool TRequestProcessor::SignDocument(const Json::Value& data) {
  if (!HasInput(static_cast<bool>(binaryContext_), data, "doc")) return false;
  const _bstr_t doc = DocumentText(data["doc"], "doc");
  const TBinaryOptions options = BinaryOptions(data["options"]);

  const LONG flag = needVisualize_ ? 1 : 0;
  return SignAndReply(
      binaryContext_, options.certificate.has_value(), true,
      [&] {
        return binaryContext_->SignData(doc, options.mime_type, options.signed_attributes,
                                        options.unsigned_attributes, flag);
      },
      [&](const _bstr_t& signature) {
        return binaryContext_->VerifyData(doc, options.mime_type, signature, *options.certificate, flag);
      });
}

bool TRequestProcessor::SignHashDocument(const Json::Value& data) {
  if (!HasInput(static_cast<bool>(binaryContext_), data, "hash")) return false;
  const _bstr_t hash = AnsiRequestText(data["hash"], "hash");
  const TBinaryOptions options = BinaryOptions(data["options"]);

  return SignAndReply(
      binaryContext_, options.certificate.has_value(), false,
      [&] {
        return binaryContext_->SignHash(hash, options.mime_type, options.signed_attributes,
                                        options.unsigned_attributes);
      },
      [&](const _bstr_t& signature) { return binaryContext_->VerifyHash(hash, signature, *options.certificate); });
}

}  // namespace sb::host
