/*
 * Gives readable type names, demangled where the ABI library exists, and describes a SmartPtrObj
 * by its runtime type and address.
 */
#include "value/smart_ptr.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define SB_HAVE_CXXABI 1
#endif

namespace sb {

std::string TypeName(const std::type_info& type) {
  const char* raw = type.name();
#ifdef SB_HAVE_CXXABI
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(raw, nullptr, nullptr, &status), std::free);
  // On any demangling failure the raw name is returned; the buffer is released through std::free.
  if (status == 0 && demangled) return demangled.get();
#endif
  return raw;
}

}  // namespace sb

std::string SmartPtrObj::describe() const {
  // Holds two hex digits per pointer byte plus the terminator, with room to spare.
  char address[2 + 2 * sizeof(void*) + 2];
  std::snprintf(address, sizeof address, "%llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(this)));
  return sb::TypeName(typeid(*this)) + " {0x" + address + "}";
}
