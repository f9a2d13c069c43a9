#include "util/process_settings.h"

#include <cstdlib>
#include <cstring>
#include <new>

bool IsWindowsXpOrLater() { return false; }

// No low-fragmentation heap and no module named "msvcrt" here: both steps are skipped.
void ApplyHeapSettings() {}

OLECHAR* AllocComString(std::uint32_t bytes) {
  auto* block = static_cast<unsigned char*>(std::malloc(std::size_t{bytes} + 6));
  if (block == nullptr) throw std::bad_alloc();
  std::memcpy(block, &bytes, sizeof bytes);
  const std::uint16_t zero = 0;
  std::memcpy(block + 4 + (bytes & ~std::uint32_t{1}), &zero, sizeof zero);
  return reinterpret_cast<OLECHAR*>(block + 4);
}
