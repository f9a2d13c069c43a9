// How texts cross between the request, the signing service and the reply: the host's text policy.
//
//  - Request texts that the service signs or checks ("doc", "xslt", "hash", the certificate and the
//    operations' own options such as "mimeType" or "signedAttributes") are decoded with the ANSI
//    code page, straight into a new COM string with no copy in between (a document can be tens of
//    megabytes). A text with a zero byte is refused, since the service would receive it cut short.
//  - Option values that become context parameters ("documentTitle", "ownerCertificateName",
//    "ownerCertificatePosition", "origin") are decoded as UTF-8, over their whole length.
//  - The signature goes back as UTF-8, whole: an empty one, or one with a zero character, is the
//    service's failure.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

#include "com/com.h"

namespace sb::host {

// Told of each stretch [begin, end) of the text once it has been converted and is not needed
// again, in order from the start of the text.
using ConvertedText = std::function<void(const char* begin, const char* end)>;

// A new COM string holding `length` bytes of `text` decoded with the ANSI code page (one unit per
// byte on a single-byte code page); the caller owns it. `converted` may be empty. A failure raises
// a COM error. Per system.
[[nodiscard]] BSTR AnsiBstr(const char* text, std::size_t length, const ConvertedText& converted = {});

// A request text that the service would receive cut short, raised while an operation reads its
// inputs, before anything is handed to the service: "Текст запроса содержит нулевой символ: " and
// the member's name.
class RefusedRequestText : public std::runtime_error {
 public:
  explicit RefusedRequestText(const char* name);
};

// The request member `value` (named `name`) as the service receives it: decoded with the ANSI code
// page. A JSON string is read in place (JsonCpp keeps it zero-terminated); numbers and booleans are
// taken in their text form. Raises RefusedRequestText for a string with a zero byte; `converted` is
// told of the parts converted (see AnsiBstr).
[[nodiscard]] _bstr_t AnsiRequestText(const Json::Value& value, const char* name, const ConvertedText& converted = {});

// An option value (UTF-8) as a context parameter: UTF-16 over its whole length.
[[nodiscard]] _bstr_t Utf8ParameterText(const std::string& value);

// The service's signature as UTF-8 for the reply, whole. Null when it is taken; otherwise the
// failure's text (an empty signature, or one with a zero character), and `text` is left as it was.
[[nodiscard]] const wchar_t* SignatureUtf8(const _bstr_t& signature, std::string& text);

}  // namespace sb::host
