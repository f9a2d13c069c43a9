// The COM support classes _com_error and _com_ptr_t, and the functions that raise COM errors.
#pragma once

#include <cstddef>
#include <string>

#include "com/posix/com_types.h"
#include "com/posix/comutil.h"
#include "com/posix/ole_api.h"

// A failed COM call: its HRESULT and the error information object the callee left, if any.
// Not derived from std::exception, as on the platform.
class _com_error {
 public:
  _com_error(HRESULT hr, IErrorInfo* info = nullptr, bool add_ref = false) noexcept;
  _com_error(const _com_error& other) noexcept;
  _com_error& operator=(const _com_error& other) noexcept;
  virtual ~_com_error();

  HRESULT Error() const noexcept { return hr_; }
  WORD WCode() const noexcept;
  // A new reference to the error information, or null.
  IErrorInfo* ErrorInfo() const noexcept;

  // From the error information; empty when there is none.
  _bstr_t Description() const;
  _bstr_t Source() const;
  _bstr_t HelpFile() const;
  DWORD HelpContext() const;
  ::GUID GUID() const;

  // The system message for the code with one trailing line break removed; without one,
  // "IDispatch error #N" for codes 0x80040200..0x8004FFFF (N = code - 0x80040200, when not 0),
  // else "Unknown error 0x%0lX". Wide text (UTF-16 units), valid while this object lives.
  const wchar_t* ErrorMessage() const;

  static HRESULT WCodeToHRESULT(WORD code) noexcept;
  static WORD HRESULTToWCode(HRESULT hr) noexcept;

 private:
  HRESULT hr_;
  IErrorInfo* info_;
  mutable std::wstring message_;
  mutable bool message_ready_ = false;
};

[[noreturn]] void _com_issue_error(HRESULT hr);
// Raises _com_error for `hr`, with the thread's error information when `unknown` says (through
// ISupportErrorInfo) that it supports error information for `riid`.
[[noreturn]] void _com_issue_errorex(HRESULT hr, IUnknown* unknown, REFIID riid);

template <typename I, const IID* piid>
struct _com_IIID {
  using Interface = I;
  static const IID& GetIID() noexcept { return *piid; }
};

// A counted interface reference: holds one reference, releases it on destruction.
template <typename IIID>
class _com_ptr_t {
 public:
  using Interface = typename IIID::Interface;
  static const IID& GetIID() noexcept { return IIID::GetIID(); }

  _com_ptr_t() noexcept = default;
  _com_ptr_t(std::nullptr_t) noexcept {}
  _com_ptr_t(Interface* p) noexcept : p_(p) { AddRefIfSet(); }
  _com_ptr_t(Interface* p, bool add_ref) noexcept : p_(p) {
    if (add_ref) AddRefIfSet();
  }
  _com_ptr_t(const _com_ptr_t& other) noexcept : p_(other.p_) { AddRefIfSet(); }
  _com_ptr_t(_com_ptr_t&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  // From another interface pointer: QueryInterface; null when the object lacks the interface.
  template <typename OtherIID>
  _com_ptr_t(const _com_ptr_t<OtherIID>& other) {
    if (other) {
      const HRESULT hr = other.GetInterfacePtr()->QueryInterface(GetIID(), reinterpret_cast<void**>(&p_));
      if (FAILED(hr)) {
        p_ = nullptr;
        if (hr != E_NOINTERFACE) _com_issue_error(hr);
      }
    }
  }
  ~_com_ptr_t() { ReleaseIfSet(); }

  _com_ptr_t& operator=(const _com_ptr_t& other) noexcept {
    if (p_ != other.p_) {
      Interface* old = p_;
      p_ = other.p_;
      AddRefIfSet();
      if (old != nullptr) old->Release();
    }
    return *this;
  }
  _com_ptr_t& operator=(_com_ptr_t&& other) noexcept {
    if (this != &other) {
      ReleaseIfSet();
      p_ = other.p_;
      other.p_ = nullptr;
    }
    return *this;
  }
  _com_ptr_t& operator=(Interface* p) noexcept {
    if (p_ != p) {
      Interface* old = p_;
      p_ = p;
      AddRefIfSet();
      if (old != nullptr) old->Release();
    }
    return *this;
  }
  _com_ptr_t& operator=(std::nullptr_t) noexcept {
    ReleaseIfSet();
    return *this;
  }

  HRESULT CreateInstance(REFCLSID clsid, IUnknown* outer = nullptr, DWORD cls_context = CLSCTX_ALL) noexcept {
    ReleaseIfSet();
    return CoCreateInstance(clsid, outer, cls_context, GetIID(), reinterpret_cast<void**>(&p_));
  }

  template <typename Q>
  HRESULT QueryInterface(REFIID riid, Q*& out) const noexcept {
    if (p_ == nullptr) return E_POINTER;
    return p_->QueryInterface(riid, reinterpret_cast<void**>(&out));
  }

  void Attach(Interface* p) noexcept {
    ReleaseIfSet();
    p_ = p;
  }
  void Attach(Interface* p, bool add_ref) noexcept {
    ReleaseIfSet();
    p_ = p;
    if (add_ref) AddRefIfSet();
  }
  Interface* Detach() noexcept {
    Interface* p = p_;
    p_ = nullptr;
    return p;
  }
  void Release() {
    if (p_ == nullptr) _com_issue_error(E_POINTER);
    p_->Release();
    p_ = nullptr;
  }
  void AddRef() {
    if (p_ == nullptr) _com_issue_error(E_POINTER);
    p_->AddRef();
  }

  Interface* GetInterfacePtr() const noexcept { return p_; }
  operator Interface*() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  Interface* operator->() const {
    if (p_ == nullptr) _com_issue_error(E_POINTER);
    return p_;
  }
  Interface& operator*() const {
    if (p_ == nullptr) _com_issue_error(E_POINTER);
    return *p_;
  }
  // Releases the held reference and returns the slot, for functions that return an interface.
  Interface** operator&() noexcept {
    ReleaseIfSet();
    return &p_;
  }
  bool operator==(std::nullptr_t) const noexcept { return p_ == nullptr; }
  bool operator!() const noexcept { return p_ == nullptr; }

 private:
  void AddRefIfSet() noexcept {
    if (p_ != nullptr) p_->AddRef();
  }
  void ReleaseIfSet() noexcept {
    if (p_ != nullptr) {
      Interface* p = p_;
      p_ = nullptr;
      p->Release();
    }
  }

  Interface* p_ = nullptr;
};

#define _COM_SMARTPTR_TYPEDEF(Interface, aiid) typedef _com_ptr_t<_com_IIID<Interface, &(aiid)>> Interface##Ptr

_COM_SMARTPTR_TYPEDEF(IUnknown, __uuidof(IUnknown));
_COM_SMARTPTR_TYPEDEF(IDispatch, __uuidof(IDispatch));
_COM_SMARTPTR_TYPEDEF(IErrorInfo, __uuidof(IErrorInfo));
_COM_SMARTPTR_TYPEDEF(ICreateErrorInfo, __uuidof(ICreateErrorInfo));
_COM_SMARTPTR_TYPEDEF(ISupportErrorInfo, __uuidof(ISupportErrorInfo));
_COM_SMARTPTR_TYPEDEF(IClassFactory, __uuidof(IClassFactory));
_COM_SMARTPTR_TYPEDEF(IRunnableObject, __uuidof(IRunnableObject));
