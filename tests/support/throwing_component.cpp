// A component library whose code lets C++ exceptions out, for the tests of the host: a component
// must not be able to end the host that way. The environment variable
// SB_TEST_COMPONENT_THROWS_IN says where it throws: "DllGetClassObject" or "CreateInstance"
// (the class factory's). Otherwise object creation just fails.

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "com/com.h"

#if defined(_WIN32)
#define SB_COMPONENT_EXPORT extern "C" __declspec(dllexport)
#define SB_COMPONENT_CALL STDAPICALLTYPE
#else
#define SB_COMPONENT_EXPORT extern "C" __attribute__((visibility("default")))
#define SB_COMPONENT_CALL
#endif

namespace {

bool ThrowsIn(const char* where) {
  const char* value = std::getenv("SB_TEST_COMPONENT_THROWS_IN");
  return value != nullptr && std::string(value) == where;
}

class Factory final : public IClassFactory {
 public:
  Factory() = default;
  Factory(const Factory&) = delete;
  Factory& operator=(const Factory&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualGUID(riid, __uuidof(IUnknown)) && !IsEqualGUID(riid, __uuidof(IClassFactory))) return E_NOINTERFACE;
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID, void** ppv) override {
    if (ppv != nullptr) *ppv = nullptr;
    if (ThrowsIn("CreateInstance")) throw std::runtime_error("the test component throws in CreateInstance");
    return E_FAIL;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  ~Factory() = default;
  ULONG refs_ = 1;
};

}  // namespace

SB_COMPONENT_EXPORT HRESULT SB_COMPONENT_CALL DllGetClassObject(REFCLSID, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (ThrowsIn("DllGetClassObject")) throw std::runtime_error("the test component throws in DllGetClassObject");
  auto* factory = new Factory();
  const HRESULT hr = factory->QueryInterface(riid, ppv);
  factory->Release();
  return hr;
}

SB_COMPONENT_EXPORT HRESULT SB_COMPONENT_CALL DllCanUnloadNow() { return S_FALSE; }
