// The base of every COM object that this project implements (component objects, class factories,
// the run-time's error information, test fakes): reference counting, QueryInterface, the IDispatch
// methods of dual interfaces, ISupportErrorInfo, and the module's count of living objects that
// DllCanUnloadNow answers from.
//
//   class Context final : public sb::com::ErrorReportingObject<IXmlCryptoContext,
//                                                               sb::com::Interfaces<ICryptoContext>> {
//     ... the interface's own methods ...
//   };
//
// An object starts with one reference, held by whoever made it, and deletes itself when the last
// one is released.
#pragma once

#include <atomic>
#include <type_traits>

#include "com/com.h"

namespace sb::com {

// A list of interfaces (a template argument).
template <typename... Interface>
struct Interfaces {};

// The objects of this module (the executable or component library that the kit is linked into):
// counted while they live, with the locks of IClassFactory::LockServer.
void ObjectMade() noexcept;
void ObjectGone() noexcept;
void LockModule(bool lock) noexcept;
// No object lives and no lock is held: what DllCanUnloadNow asks.
[[nodiscard]] bool ModuleCanUnload() noexcept;

namespace detail {

template <typename Main, bool Dual = std::is_base_of_v<IDispatch, Main>>
class DispatchPart : public Main {
 protected:
  ~DispatchPart() = default;
};

// The methods of IDispatch for an object without type information: a dual interface is called
// through its own methods.
template <typename Main>
class DispatchPart<Main, true> : public Main {
 public:
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    if (count != nullptr) *count = 0;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    if (info != nullptr) *info = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

 protected:
  ~DispatchPart() = default;
};

}  // namespace detail

template <typename Main, typename MainBases = Interfaces<>, typename... Others>
class Object;

// An object whose main interface is `Main`: QueryInterface answers it for IUnknown, for IDispatch
// when `Main` is dual, for `Main` and for the interfaces `Main` derives from (`MainBases`); the
// further interfaces the class derives from (`Others`) are answered each as itself, while Offers
// says so.
template <typename Main, typename... MainBases, typename... Others>
class Object<Main, Interfaces<MainBases...>, Others...> : public detail::DispatchPart<Main>, public Others... {
 public:
  Object() noexcept { ObjectMade(); }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (IsEqualGUID(riid, __uuidof(IUnknown)) ||
        (std::is_base_of_v<IDispatch, Main> && IsEqualGUID(riid, __uuidof(IDispatch))) ||
        IsEqualGUID(riid, __uuidof(Main)) || (IsEqualGUID(riid, __uuidof(MainBases)) || ...)) {
      *ppv = static_cast<Main*>(this);
    } else if (!((IsEqualGUID(riid, __uuidof(Others)) && Offers(riid) &&
                  (*ppv = static_cast<Others*>(this), true)) ||
                 ...)) {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~Object() { ObjectGone(); }

  // Whether the object answers to `riid`, one of `Others`, at this moment: all of them unless a
  // class says otherwise.
  virtual bool Offers(REFIID /*riid*/) const { return true; }

 private:
  std::atomic<ULONG> refs_{1};
};

template <typename Main, typename MainBases = Interfaces<>>
class ErrorReportingObject;

// An object that leaves error information when a method of `Main` (or of `MainBases`) fails, and
// says so through ISupportErrorInfo.
template <typename Main, typename... MainBases>
class ErrorReportingObject<Main, Interfaces<MainBases...>>
    : public Object<Main, Interfaces<MainBases...>, ISupportErrorInfo> {
 public:
  HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override {
    return IsEqualGUID(riid, __uuidof(Main)) || (IsEqualGUID(riid, __uuidof(MainBases)) || ...) ? S_OK : S_FALSE;
  }
};

// Hands out the new object `made` as `riid` in `ppv` and gives up the maker's reference: the
// object lives on only when the caller got it.
template <typename Made>
HRESULT HandOut(Made* made, REFIID riid, void** ppv) {
  const HRESULT hr = made->QueryInterface(riid, ppv);
  made->Release();
  return hr;
}

}  // namespace sb::com
