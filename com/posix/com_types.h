// Basic COM types, result codes, GUIDs and the standard interfaces, with the platform's names.
//
// OLECHAR is a UTF-16 code unit (char16_t). A BSTR points at the first character of a block laid
// out as the platform lays it out: a 32-bit byte count, the characters, then a zero character.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "platform/win32_types.h"

using HRESULT = std::int32_t;
using LCID = DWORD;
using DISPID = LONG;
using OLECHAR = char16_t;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using BSTR = OLECHAR*;
using VARIANT_BOOL = std::int16_t;
using VARTYPE = std::uint16_t;

#define STDMETHODCALLTYPE
// STDAPI declares a function with C linkage that returns HRESULT, and STDAPI_(type) does the same
// with another return type. STDMETHODCALLTYPE expands to nothing, so interface methods use the
// default calling convention.
#define STDAPI extern "C" HRESULT
#define STDAPI_(type) extern "C" type

// True is -1 (all 16 bits set), not 1, so a VARIANT_BOOL must be compared with VARIANT_FALSE or
// VARIANT_TRUE rather than tested against 1.
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// Turns an unsigned code into the signed 32-bit HRESULT, so every code with the top bit set
// becomes negative: 0x80004005u gives -2147467259. Being constexpr, the result is a constant
// expression.
constexpr HRESULT MakeHresult(std::uint32_t value) { return static_cast<HRESULT>(value); }

// S_FALSE is 1, which is not negative, so SUCCEEDED(S_FALSE) is true. Callers that need to tell
// the two apart must compare with S_OK.
#define S_OK MakeHresult(0x00000000u)
#define S_FALSE MakeHresult(0x00000001u)
#define E_NOTIMPL MakeHresult(0x80004001u)
#define E_NOINTERFACE MakeHresult(0x80004002u)
#define E_POINTER MakeHresult(0x80004003u)
#define E_ABORT MakeHresult(0x80004004u)
#define E_FAIL MakeHresult(0x80004005u)
#define E_UNEXPECTED MakeHresult(0x8000FFFFu)
#define E_ACCESSDENIED MakeHresult(0x80070005u)
#define E_OUTOFMEMORY MakeHresult(0x8007000Eu)
#define E_INVALIDARG MakeHresult(0x80070057u)
#define RPC_E_SERVERFAULT MakeHresult(0x80010105u)
#define RPC_E_CHANGED_MODE MakeHresult(0x80010106u)
#define CLASS_E_NOAGGREGATION MakeHresult(0x80040110u)
#define CLASS_E_CLASSNOTAVAILABLE MakeHresult(0x80040111u)
#define REGDB_E_CLASSNOTREG MakeHresult(0x80040154u)
#define REGDB_E_READREGDB MakeHresult(0x80040150u)
#define CO_E_NOTINITIALIZED MakeHresult(0x800401F0u)
#define CO_E_CLASSSTRING MakeHresult(0x800401F3u)
#define CO_E_DLLNOTFOUND MakeHresult(0x800401F8u)
#define CO_E_ERRORINDLL MakeHresult(0x800401F9u)
#define DISP_E_TYPEMISMATCH MakeHresult(0x80020005u)
#define DISP_E_OVERFLOW MakeHresult(0x8002000Au)

// Only the sign bit decides success or failure: every non-negative value succeeds and every
// negative one fails.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
// A value of zero or below passes through unchanged, so 0 stays S_OK and an HRESULT that has
// already failed is kept. A positive value keeps its low 16 bits and gets 0x80070000: 5 becomes
// 0x80070005 (E_ACCESSDENIED), 87 (0x57) becomes E_INVALIDARG, and 0x10005 also becomes
// 0x80070005.
#define HRESULT_FROM_WIN32(x)                                                      \
  (static_cast<HRESULT>(x) <= 0 ? static_cast<HRESULT>(x)                          \
                                : static_cast<HRESULT>((static_cast<std::uint32_t>(x) & 0xFFFFu) | 0x80070000u))

// The fields take 4+2+2+8 = 16 bytes and leave no padding, which lets IsEqualGUID compare raw
// bytes.
struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

// memcmp over all 16 bytes is exact equality, because the struct holds no padding bytes that could
// differ.
inline bool IsEqualGUID(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
#define IsEqualIID(a, b) IsEqualGUID(a, b)
#define IsEqualCLSID(a, b) IsEqualGUID(a, b)

// Interface identifiers: __CRT_UUID_DECL(Interface, l, w1, w2, b1..b8) attaches a GUID to a type
// and __uuidof(Interface) yields it, as the platform's compilers do.
template <typename T>
struct sb_com_uuid;
// Specializes sb_com_uuid for one type. It may appear once per type: a second declaration for the
// same type is a redefinition.
#define __CRT_UUID_DECL(type, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)                   \
  template <>                                                                              \
  struct sb_com_uuid<type> {                                                               \
    static constexpr GUID value{l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}};              \
  };
// Pointer and cv qualifiers are stripped, so __uuidof(IUnknown*) and __uuidof(IUnknown) give the
// same GUID. A type without __CRT_UUID_DECL does not compile, because the primary template is only
// declared.
#define __uuidof(type) (sb_com_uuid<std::remove_cv_t<std::remove_pointer_t<type>>>::value)



#define CLSCTX_INPROC_SERVER 0x1u
#define CLSCTX_INPROC_HANDLER 0x2u
#define CLSCTX_LOCAL_SERVER 0x4u
#define CLSCTX_REMOTE_SERVER 0x10u
// The four bits combine to 0x17.
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

enum COINIT : DWORD {
  COINIT_APARTMENTTHREADED = 0x2,
  // Multithreaded is 0, so it is what a caller gets when no apartment flag is set.
  COINIT_MULTITHREADED = 0x0,
  COINIT_DISABLE_OLE1DDE = 0x4,
  COINIT_SPEED_OVER_MEMORY = 0x8,
};

// COM interfaces have no virtual destructor: objects are destroyed by their own Release().
struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;

 protected:
  // The protected, non-virtual destructor makes deleting through an interface pointer fail to
  // compile outside derived classes, so an object's lifetime can end only through Release.
  ~IUnknown() = default;
};
__CRT_UUID_DECL(IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)

struct ITypeInfo;
// Declared only: the interfaces below use these as pointers, for which incomplete types suffice.
struct DISPPARAMS;
struct EXCEPINFO;
struct tagVARIANT;

// The four methods of IDispatch; components of this project implement them as E_NOTIMPL.
struct IDispatch : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                                                  DISPID* ids) = 0;
  virtual HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                                           tagVARIANT* result, EXCEPINFO* excep, UINT* arg_err) = 0;

 protected:
  ~IDispatch() = default;
};
__CRT_UUID_DECL(IDispatch, 0x00020400, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)

struct IClassFactory : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) = 0;
  virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};
__CRT_UUID_DECL(IClassFactory, 0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)

struct IErrorInfo : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetGUID(GUID* guid) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetSource(BSTR* source) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDescription(BSTR* description) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* help_file) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* help_context) = 0;

 protected:
  ~IErrorInfo() = default;
};
__CRT_UUID_DECL(IErrorInfo, 0x1CF2B120, 0x547D, 0x101B, 0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19)

struct ICreateErrorInfo : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetGUID(REFGUID guid) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetSource(LPOLESTR source) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetDescription(LPOLESTR description) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetHelpFile(LPOLESTR help_file) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetHelpContext(DWORD help_context) = 0;

 protected:
  ~ICreateErrorInfo() = default;
};
__CRT_UUID_DECL(ICreateErrorInfo, 0x22F03340, 0x547D, 0x101B, 0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19)

struct ISupportErrorInfo : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) = 0;

 protected:
  ~ISupportErrorInfo() = default;
};
__CRT_UUID_DECL(ISupportErrorInfo, 0xDF0B3D60, 0x548F, 0x101B, 0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19)

struct IRunnableObject : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetRunningClass(CLSID* clsid) = 0;
  virtual HRESULT STDMETHODCALLTYPE Run(void* bind_ctx) = 0;
  // Unlike the other methods, this one answers with a BOOL, not an HRESULT.
  virtual BOOL STDMETHODCALLTYPE IsRunning() = 0;
  virtual HRESULT STDMETHODCALLTYPE LockRunning(BOOL lock, BOOL last_unlock_closes) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetContainedObject(BOOL contained) = 0;

 protected:
  ~IRunnableObject() = default;
};
__CRT_UUID_DECL(IRunnableObject, 0x00000126, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)

// VARIANT, for the element types this project uses.
enum VARENUM : VARTYPE {
  // The values follow the platform's numbering. Numbers that are missing here, such as 6, 12, 14
  // and 15, are element types this enum does not list.
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_UNKNOWN = 13,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
};

// vt says which union member holds the value: VT_I4 means lVal, VT_BSTR means bstrVal, VT_BOOL
// means boolVal. Reading any other member gives no meaningful value. The three reserved words come
// before the union.
typedef struct tagVARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    ULONGLONG ullVal;
    LONG lVal;
    ULONG ulVal;
    INT intVal;
    UINT uintVal;
    std::int16_t iVal;
    USHORT uiVal;
    signed char cVal;
    BYTE bVal;
    float fltVal;
    double dblVal;
    VARIANT_BOOL boolVal;
    HRESULT scode;
    DATE date;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
  };
} VARIANT;
using VARIANTARG = VARIANT;
