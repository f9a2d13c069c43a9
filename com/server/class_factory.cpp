/*
 * Turns a maker function into an IClassFactory: CreateInstance rejects a missing out pointer or
 * aggregation before the maker runs, and GetClassFactory hands the factory out.
 */
#include "com/server/class_factory.h"

#include <new>

namespace sb::com {

HRESULT ClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  return make_(riid, ppv);
}

HRESULT ClassFactory::LockServer(BOOL lock) {
  LockModule(lock != 0);
  return S_OK;
}

HRESULT GetClassFactory(ObjectMaker make, REFIID riid, void** ppv) noexcept {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  // nothrow keeps an allocation failure an HRESULT inside this noexcept function.
  auto* factory = new (std::nothrow) ClassFactory(std::move(make));
  if (factory == nullptr) return E_OUTOFMEMORY;
  return HandOut(factory, riid, ppv);
}

}  // namespace sb::com
