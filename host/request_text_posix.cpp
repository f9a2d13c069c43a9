#include <algorithm>
#include <cstdint>
#include <cstring>

#include "host/request_text.h"
#include "platform/code_page_tables.h"

namespace sb::host {
namespace {

// Converted in blocks of this size, so that the text can be given back while the COM string is
// filled.
constexpr std::size_t kBlock = std::size_t{2} << 20;

// Widens `n` bytes: bytes below 0x80 stand for themselves, the others are looked up. Runs of
// plain ASCII (all of a base64 text) are widened a group at a time.
void Widen(const unsigned char* in, std::size_t n, OLECHAR* out) {
  const auto& table = sb::platform::detail::kAnsiTable;
  constexpr std::size_t kGroup = 32;
  std::size_t i = 0;
  while (i < n) {
    if (n - i >= kGroup) {
      // Through local copies, which nothing else can point into: the compiler widens them with
      // vector instructions.
      unsigned char group[kGroup];
      std::memcpy(group, in + i, kGroup);
      unsigned char high = 0;
      for (std::size_t k = 0; k < kGroup; ++k) high |= group[k];
      if ((high & 0x80) == 0) {
        OLECHAR wide[kGroup];
        for (std::size_t k = 0; k < kGroup; ++k) wide[k] = group[k];
        std::memcpy(out + i, wide, sizeof wide);
        i += kGroup;
        continue;
      }
    }
    const std::size_t stop = std::min(n, i + kGroup);
    for (; i < stop; ++i) {
      const unsigned char byte = in[i];
      out[i] = byte < 0x80 ? static_cast<OLECHAR>(byte) : static_cast<OLECHAR>(table[byte - 0x80u]);
    }
  }
}

}  // namespace

BSTR AnsiBstr(const char* text, std::size_t length, const ConvertedText& converted) {
  if (length > 0x3FFFFFF0u) _com_issue_error(E_OUTOFMEMORY);
  BSTR result = SysAllocStringLen(nullptr, static_cast<UINT>(length));
  if (result == nullptr) _com_issue_error(E_OUTOFMEMORY);
  for (std::size_t done = 0; done < length;) {
    const std::size_t n = std::min(kBlock, length - done);
    Widen(reinterpret_cast<const unsigned char*>(text) + done, n, result + done);
    done += n;
    if (converted) converted(text + done - n, text + done);
  }
  return result;
}

}  // namespace sb::host
