// The COM run-time functions (the platform's ole32 and oleaut32), exported by the shared library
// sb_ole so that the host and every component share one set of apartments, one per-thread error
// information slot and one COM string allocator.
#pragma once

#include <cstddef>

#include "com/posix/com_types.h"

extern "C" {

// The loader lock: the COM run-time holds it while it loads a component library, so that a
// component's initialisation runs under it, as in the system loader of Windows; it is re-entrant
// for its owner. Same interface as the Windows functions: flag 2 only tries (`disposition` becomes
// 1 when acquired, 2 when another thread holds it), flag 0 waits; `cookie` receives the value
// that LdrUnlockLoaderLock takes back. Both return 0 on success, otherwise an NTSTATUS error
// (invalid flags or cookie, or an unlock by a thread that does not hold the lock).
LONG LdrLockLoaderLock(ULONG flags, ULONG* disposition, ULONG_PTR* cookie);
LONG LdrUnlockLoaderLock(ULONG flags, ULONG_PTR cookie);

// COM strings. SysAllocStringLen copies `len` characters (or, when `src` is null, leaves them for
// the caller to fill, as the system's does) and always appends a zero character; SysFreeString and
// SysStringLen accept a null BSTR.
[[nodiscard]] BSTR SysAllocString(const OLECHAR* src);
[[nodiscard]] BSTR SysAllocStringLen(const OLECHAR* src, UINT len);
[[nodiscard]] BSTR SysAllocStringByteLen(const char* src, UINT len);
int SysReAllocStringLen(BSTR* bstr, const OLECHAR* src, UINT len);
void SysFreeString(BSTR bstr);
UINT SysStringLen(BSTR bstr);
UINT SysStringByteLen(BSTR bstr);

[[nodiscard]] void* CoTaskMemAlloc(std::size_t size);
void CoTaskMemFree(void* block);

void VariantInit(VARIANTARG* v);
HRESULT VariantClear(VARIANTARG* v);
HRESULT VariantCopy(VARIANTARG* dst, const VARIANTARG* src);

// Apartments: each thread joins one apartment kind; joining again with the same kind returns
// S_FALSE and must be balanced by CoUninitialize, another kind fails with RPC_E_CHANGED_MODE.
HRESULT CoInitializeEx(void* reserved, DWORD co_init);
HRESULT CoInitialize(void* reserved);
void CoUninitialize();

// Error information of the calling thread. SetErrorInfo takes a reference on `info` (which may be
// null) and drops the previous one; GetErrorInfo hands the current object to the caller and
// clears the slot, or returns S_FALSE with a null pointer when there is none.
HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info);
HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** info);
HRESULT CreateErrorInfo(ICreateErrorInfo** info);

// Class lookup through the component registry (com/posix/component_registry.h).
HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid);
HRESULT CLSIDFromProgID(LPCOLESTR prog_id, CLSID* clsid);
int StringFromGUID2(REFGUID guid, LPOLESTR out, int capacity);

// Creates an object of an in-process server: the registered library is loaded once and kept, its
// DllGetClassObject gives the class factory. Requires the calling thread to be in an apartment.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD cls_context, REFIID riid, void** ppv);
HRESULT CoGetClassObject(REFCLSID clsid, DWORD cls_context, void* server_info, REFIID riid, void** ppv);

// Puts an object into its running state: IRunnableObject::Run when the object has it.
HRESULT OleRun(IUnknown* unknown);

}  // extern "C"

// The entry point an in-process server exports.
using DllGetClassObjectFunction = HRESULT (*)(REFCLSID clsid, REFIID riid, void** ppv);
