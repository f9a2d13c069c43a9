#include <algorithm>

#include "host/request_text.h"
#include "platform/code_page_tables.h"

namespace sb::host {
namespace {

// Converted in blocks of this size, so that the text can be given back while the COM string is
// filled.
constexpr std::size_t kBlock = std::size_t{2} << 20;

}  // namespace

BSTR AnsiBstr(const char* text, std::size_t length, const ConvertedText& converted) {
  if (length > 0x3FFFFFF0u) _com_issue_error(E_OUTOFMEMORY);
  BSTR result = SysAllocStringLen(nullptr, static_cast<UINT>(length));
  if (result == nullptr) _com_issue_error(E_OUTOFMEMORY);
  for (std::size_t done = 0; done < length;) {
    const std::size_t n = std::min(kBlock, length - done);
    sb::platform::detail::WidenAnsi(reinterpret_cast<const unsigned char*>(text) + done, n, result + done);
    done += n;
    if (converted) converted(text + done - n, text + done);
  }
  return result;
}

}  // namespace sb::host
