// The class factory of a component library: IClassFactory over a function that makes the objects.
#pragma once

#include <functional>

#include "com/server/object.h"

namespace sb::com {

// Makes a new object and hands it out as `riid` in `ppv` (which is not null and holds null); the
// HRESULT says how it went. Whatever it throws leaves CreateInstance unchanged.
using ObjectMaker = std::function<HRESULT(REFIID riid, void** ppv)>;

class ClassFactory final : public Object<IClassFactory> {
 public:
  explicit ClassFactory(ObjectMaker make) : make_(std::move(make)) {}

  // E_POINTER without a place for the object, CLASS_E_NOAGGREGATION for an outer object (the
  // objects cannot be aggregated); otherwise what the maker answers.
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
  // Counted among the module's reasons not to be unloaded.
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

 private:
  ~ClassFactory() override = default;

  ObjectMaker make_;
};

// A new class factory over `make`, handed out as `riid` in `ppv`; E_OUTOFMEMORY when it cannot be
// made.
HRESULT GetClassFactory(ObjectMaker make, REFIID riid, void** ppv) noexcept;

}  // namespace sb::com
