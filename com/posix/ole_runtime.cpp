// The COM run-time functions on POSIX systems (see ole_api.h).

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "com/posix/com_types.h"
#include "com/posix/component_registry.h"
#include "com/posix/ole_api.h"
#include "com/server/object.h"
#include "platform/thread_annotations.h"

namespace {

// ---------------------------------------------------------------------------------------------
// COM strings: [uint32 byte count][characters][zero character], the BSTR points at the characters.

constexpr std::size_t kPrefix = sizeof(std::uint32_t);
// Chosen so the byte count, at most 0x7FFFFFF0, always fits the 32-bit prefix.
constexpr UINT kMaxChars = 0x7FFFFFF0u / sizeof(OLECHAR);

// From this size on, a string's memory is advised to be backed by huge pages: touching fresh
// memory a small page at a time is most of what a string of tens of megabytes costs.
constexpr std::size_t kLargeString = std::size_t{8} << 20;

// Rounds the start up and the end down to page boundaries, so only whole pages inside the block
// are advised. For example, with 4096-byte pages, block 0x1010 and size 0x3000 give first 0x2000
// and last 0x4000. Failure of madvise is ignored.
void AdviseHugePages(unsigned char* block, std::size_t size) {
#ifdef MADV_HUGEPAGE
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto first = (reinterpret_cast<std::uintptr_t>(block) + page - 1) / page * page;
  const auto last = (reinterpret_cast<std::uintptr_t>(block) + size) / page * page;
  if (first < last) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)block;
  (void)size;
#endif
}

// Capping bytes keeps the uint32 prefix exact and keeps the size sum from overflowing. Null is
// returned for both oversize and malloc failure.
BSTR AllocBytes(const void* src, std::size_t bytes) {
  if (bytes > 0x7FFFFFF0u) return nullptr;
  const std::size_t size = kPrefix + bytes + sizeof(OLECHAR);
  auto* block = static_cast<unsigned char*>(std::malloc(size));
  if (block == nullptr) return nullptr;
  if (size >= kLargeString) AdviseHugePages(block, size);
  const auto count = static_cast<std::uint32_t>(bytes);
  std::memcpy(block, &count, kPrefix);
  // Without a source the characters are the caller's to fill: not written here, so that fresh
  // memory is touched once.
  if (src != nullptr) std::memcpy(block + kPrefix, src, bytes);
  // The terminating zero is always written, even for an odd byte count, so the text stays
  // zero-terminated.
  std::memset(block + kPrefix + bytes, 0, sizeof(OLECHAR));
  return reinterpret_cast<BSTR>(block + kPrefix);
}

// Reads the prefix stored just before the characters through memcpy, so no aligned 32-bit load is
// needed.
std::uint32_t ByteCount(BSTR bstr) {
  std::uint32_t count = 0;
  std::memcpy(&count, reinterpret_cast<unsigned char*>(bstr) - kPrefix, kPrefix);
  return count;
}

// Any non-ASCII unit yields an empty string, which then fails the class-string length check or the
// ProgID lookup.
std::string Narrow(LPCOLESTR text) {
  std::string result;
  for (; *text != 0; ++text) {
    if (*text > 0x7F) return {};  // ProgIDs and class strings are ASCII
    result.push_back(static_cast<char>(*text));
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Error information objects.

class ErrorInfo final : public sb::com::Object<IErrorInfo, sb::com::Interfaces<>, ICreateErrorInfo> {
 public:
  HRESULT STDMETHODCALLTYPE GetGUID(GUID* guid) override {
    if (guid == nullptr) return E_INVALIDARG;
    *guid = guid_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetSource(BSTR* out) override { return Copy(source_, out); }
  HRESULT STDMETHODCALLTYPE GetDescription(BSTR* out) override { return Copy(description_, out); }
  HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* out) override { return Copy(help_file_, out); }
  HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* out) override {
    if (out == nullptr) return E_INVALIDARG;
    *out = help_context_;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE SetGUID(REFGUID guid) override {
    guid_ = guid;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetSource(LPOLESTR text) override { return Store(source_, text); }
  HRESULT STDMETHODCALLTYPE SetDescription(LPOLESTR text) override { return Store(description_, text); }
  HRESULT STDMETHODCALLTYPE SetHelpFile(LPOLESTR text) override { return Store(help_file_, text); }
  HRESULT STDMETHODCALLTYPE SetHelpContext(DWORD context) override {
    help_context_ = context;
    return S_OK;
  }

 private:
  // Private, so outside code can neither delete the object directly nor create it on the stack.
  ~ErrorInfo() override {
    SysFreeString(source_);
    SysFreeString(description_);
    SysFreeString(help_file_);
  }
  // An absent field reports S_OK with a null string rather than an error; present fields are
  // returned as fresh copies the caller frees.
  static HRESULT Copy(BSTR from, BSTR* out) {
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    if (from == nullptr) return S_OK;
    *out = SysAllocStringLen(from, SysStringLen(from));
    return *out == nullptr ? E_OUTOFMEMORY : S_OK;
  }
  // The new copy is made before the old one is freed, so an allocation failure keeps the previous
  // value.
  static HRESULT Store(BSTR& slot, LPOLESTR text) {
    BSTR copy = nullptr;
    if (text != nullptr) {
      copy = SysAllocString(text);
      if (copy == nullptr) return E_OUTOFMEMORY;
    }
    SysFreeString(slot);
    slot = copy;
    return S_OK;
  }

  GUID guid_{};
  BSTR source_ = nullptr;
  BSTR description_ = nullptr;
  BSTR help_file_ = nullptr;
  DWORD help_context_ = 0;
};

// The thread's error information; released when the thread ends.
struct ErrorSlot {
  IErrorInfo* info = nullptr;
  ~ErrorSlot() {
    if (info != nullptr) info->Release();
  }
};
// One slot per thread, so error information set on one thread is never seen by another.
thread_local ErrorSlot t_error;

// ---------------------------------------------------------------------------------------------
// Apartments.

struct Apartment {
  // Nesting depth of CoInitializeEx calls on this thread; zero means the thread is in no
  // apartment.
  int count = 0;
  DWORD kind = 0;
};
thread_local Apartment t_apartment;

DWORD ApartmentKind(DWORD co_init) { return co_init & COINIT_APARTMENTTHREADED; }

// ---------------------------------------------------------------------------------------------
// The loader lock: held while a component library is loaded (its initialisation runs under it).
// Re-entrant for its owner, like the system loader lock of Windows.

class LoaderLock {
 public:
  // The owner re-enters by only raising the depth. Other threads wait on free_ until the depth
  // returns to 0 and then take ownership.
  void Lock() {
    sb::platform::MutexLock lock(mutex_);
    const auto self = std::this_thread::get_id();
    if (owner_ != self) {
      while (depth_ != 0) lock.Wait(free_);
      owner_ = self;
    }
    ++depth_;
  }
  // Succeeds when the lock is free or already held by the caller; it never waits.
  [[nodiscard]] bool TryLock() {
    const sb::platform::MutexLock lock(mutex_);
    const auto self = std::this_thread::get_id();
    if (depth_ != 0 && owner_ != self) return false;
    owner_ = self;
    ++depth_;
    return true;
  }
  // Fails for a thread that does not own the lock. The last unlock clears the owner and wakes one
  // waiter.
  [[nodiscard]] bool Unlock() {
    const sb::platform::MutexLock lock(mutex_);
    if (depth_ == 0 || owner_ != std::this_thread::get_id()) return false;
    if (--depth_ == 0) {
      owner_ = std::thread::id();
      free_.notify_one();
    }
    return true;
  }

 private:
  sb::platform::Mutex mutex_;
  std::condition_variable free_;
  std::thread::id owner_ SB_GUARDED_BY(mutex_);
  unsigned depth_ SB_GUARDED_BY(mutex_) = 0;
};

LoaderLock& TheLoaderLock() {
  // Allocated and never deleted, so loads during static destruction still find a live lock.
  static auto* lock = new LoaderLock();  // outlives every user, including exit-time ones
  return *lock;
}

constexpr LONG kStatusInvalidParameter1 = static_cast<LONG>(0xC00000EFu);
constexpr LONG kStatusInvalidParameter2 = static_cast<LONG>(0xC00000F0u);
constexpr LONG kStatusNotLocked = static_cast<LONG>(0xC000002Au);
constexpr ULONG kLoaderLockRaiseOnErrors = 1;
constexpr ULONG kLoaderLockTryOnly = 2;
constexpr ULONG_PTR kLoaderLockCookie = 0x4C4F4144;  // "LOAD"

// ---------------------------------------------------------------------------------------------
// Loaded in-process servers: loaded once, kept until the process ends.

sb::platform::Mutex g_libraries_mutex;
std::map<std::string, void*>& Libraries() SB_REQUIRES(g_libraries_mutex) {
  // Never destroyed, matching the rule that loaded libraries stay for the life of the process.
  static auto* libraries = new std::map<std::string, void*>();
  return *libraries;
}

HRESULT LoadEntryPoint(const std::string& library, DllGetClassObjectFunction& entry) {
  // The loader lock is taken before g_libraries_mutex; any path taking both must use the same
  // order to avoid deadlock.
  LdrLockLoaderLock(0, nullptr, nullptr);
  // Releases the loader lock on every return path, including early failures.
  struct Unlock {
    ~Unlock() { LdrUnlockLoaderLock(0, kLoaderLockCookie); }
  } unlock;
  sb::platform::MutexLock lock(g_libraries_mutex);
  // operator[] inserts a null handle for a new library, so a failed dlopen must erase it to let a
  // later call try again.
  void*& handle = Libraries()[library];
  if (handle == nullptr) {
    handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      Libraries().erase(library);
      return HRESULT_FROM_WIN32(126);  // ERROR_MOD_NOT_FOUND
    }
  }
  void* symbol = dlsym(handle, "DllGetClassObject");
  // A library without the entry point stays loaded and recorded; later calls reuse the handle and
  // fail the same way.
  if (symbol == nullptr) return CO_E_ERRORINDLL;
  entry = reinterpret_cast<DllGetClassObjectFunction>(symbol);
  return S_OK;
}

// Problems with the component registry go to standard error: the caller gets only an HRESULT,
// and whoever looks at the process's log learns which file to mend.
void Warn(const std::string& text) { std::fprintf(stderr, "signbridge: %s\n", text.c_str()); }

// A component's code let a C++ exception out: nothing may cross back into the caller (which may be
// C, or built with another compiler), so the call fails as a fault of the server. Whatever the
// component had stored as a result is not trusted.
HRESULT ServerFault(void** ppv) {
  if (ppv != nullptr) *ppv = nullptr;
  return RPC_E_SERVERFAULT;
}

}  // namespace

extern "C" {

LONG LdrLockLoaderLock(ULONG flags, ULONG* disposition, ULONG_PTR* cookie) {
  // Any flag bit other than 1 and 2 is rejected. Flag 1 is accepted and changes nothing here,
  // since errors are always returned.
  if ((flags & ~(kLoaderLockRaiseOnErrors | kLoaderLockTryOnly)) != 0) return kStatusInvalidParameter1;
  if ((flags & kLoaderLockTryOnly) != 0 && disposition == nullptr) return kStatusInvalidParameter2;
  // The cookie is zeroed first, so a try that does not acquire the lock leaves it 0.
  if (cookie != nullptr) *cookie = 0;
  if ((flags & kLoaderLockTryOnly) != 0) {
    const bool acquired = TheLoaderLock().TryLock();
    *disposition = acquired ? 1 : 2;
    if (acquired && cookie != nullptr) *cookie = kLoaderLockCookie;
    return 0;
  }
  TheLoaderLock().Lock();
  if (disposition != nullptr) *disposition = 1;
  if (cookie != nullptr) *cookie = kLoaderLockCookie;
  return 0;
}

LONG LdrUnlockLoaderLock(ULONG flags, ULONG_PTR cookie) {
  if ((flags & ~kLoaderLockRaiseOnErrors) != 0) return kStatusInvalidParameter1;
  // Only the cookie handed out by a successful lock is accepted.
  if (cookie != kLoaderLockCookie) return kStatusInvalidParameter2;
  return TheLoaderLock().Unlock() ? 0 : kStatusNotLocked;
}

// A null source gives a null BSTR, not an empty one.
BSTR SysAllocString(const OLECHAR* src) {
  if (src == nullptr) return nullptr;
  std::size_t length = 0;
  while (src[length] != 0) ++length;
  return AllocBytes(src, length * sizeof(OLECHAR));
}

// Rejects lengths whose byte count would exceed the prefix limit before multiplying.
BSTR SysAllocStringLen(const OLECHAR* src, UINT len) {
  if (len > kMaxChars) return nullptr;
  return AllocBytes(src, std::size_t{len} * sizeof(OLECHAR));
}

BSTR SysAllocStringByteLen(const char* src, UINT len) { return AllocBytes(src, len); }

// Allocates the new string before freeing the old one, so src may point into *bstr. On failure
// *bstr is unchanged and 0 is returned.
int SysReAllocStringLen(BSTR* bstr, const OLECHAR* src, UINT len) {
  if (bstr == nullptr) return 0;
  BSTR fresh = SysAllocStringLen(src, len);
  if (fresh == nullptr) return 0;
  SysFreeString(*bstr);
  *bstr = fresh;
  return 1;
}

void SysFreeString(BSTR bstr) {
  if (bstr != nullptr) std::free(reinterpret_cast<unsigned char*>(bstr) - kPrefix);
}

// A string made by SysAllocStringByteLen with an odd byte count reports the count rounded down;
// for example, 5 bytes gives 2 characters.
UINT SysStringLen(BSTR bstr) { return bstr == nullptr ? 0 : ByteCount(bstr) / sizeof(OLECHAR); }

UINT SysStringByteLen(BSTR bstr) { return bstr == nullptr ? 0 : ByteCount(bstr); }

// A zero-byte request still gets one byte, so a successful call never returns null.
void* CoTaskMemAlloc(std::size_t size) { return std::malloc(size == 0 ? 1 : size); }

void CoTaskMemFree(void* block) { std::free(block); }

// Zeroes every field as well as the type, so stale pointers never remain in the union.
void VariantInit(VARIANTARG* v) {
  std::memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
}

// Only BSTR and interface types own anything. Other types are just reset to VT_EMPTY.
HRESULT VariantClear(VARIANTARG* v) {
  if (v == nullptr) return E_INVALIDARG;
  switch (v->vt) {
    case VT_BSTR: SysFreeString(v->bstrVal); break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      if (v->punkVal != nullptr) v->punkVal->Release();
      break;
    default: break;
  }
  VariantInit(v);
  return S_OK;
}

// The copy is built first, so a failed string allocation leaves dst untouched. Taking the
// interface reference before clearing dst keeps an object alive when dst held the same one.
HRESULT VariantCopy(VARIANTARG* dst, const VARIANTARG* src) {
  if (dst == nullptr || src == nullptr) return E_INVALIDARG;
  if (dst == src) return S_OK;
  VARIANT copy = *src;
  if (src->vt == VT_BSTR && src->bstrVal != nullptr) {
    copy.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(src->bstrVal), SysStringByteLen(src->bstrVal));
    if (copy.bstrVal == nullptr) return E_OUTOFMEMORY;
  } else if ((src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) && src->punkVal != nullptr) {
    src->punkVal->AddRef();
  }
  VariantClear(dst);
  *dst = copy;
  return S_OK;
}

HRESULT CoInitializeEx(void* reserved, DWORD co_init) {
  if (reserved != nullptr) return E_INVALIDARG;
  // Only the apartment-threaded bit decides the kind; the other bits are ignored.
  const DWORD kind = ApartmentKind(co_init);
  if (t_apartment.count > 0) {
    if (t_apartment.kind != kind) return RPC_E_CHANGED_MODE;
    ++t_apartment.count;
    return S_FALSE;
  }
  t_apartment.kind = kind;
  t_apartment.count = 1;
  return S_OK;
}

HRESULT CoInitialize(void* reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

// Calls without a matching initialisation leave the count at 0 instead of going negative.
void CoUninitialize() {
  if (t_apartment.count > 0) --t_apartment.count;
}

// The new reference is taken before the old one is released, so setting the same object again
// keeps it alive.
HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info) {
  if (reserved != 0) return E_INVALIDARG;
  if (info != nullptr) info->AddRef();
  IErrorInfo* old = t_error.info;
  t_error.info = info;
  if (old != nullptr) old->Release();
  return S_OK;
}

HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** info) {
  // The output is nulled before the reserved check, so callers see null on every failure.
  if (info == nullptr) return E_INVALIDARG;
  *info = nullptr;
  if (reserved != 0) return E_INVALIDARG;
  if (t_error.info == nullptr) return S_FALSE;
  *info = t_error.info;  // the caller takes over the slot's reference
  t_error.info = nullptr;
  return S_OK;
}

HRESULT CreateErrorInfo(ICreateErrorInfo** info) {
  if (info == nullptr) return E_INVALIDARG;
  *info = new (std::nothrow) ErrorInfo();
  return *info == nullptr ? E_OUTOFMEMORY : S_OK;
}

HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid) {
  if (text == nullptr || clsid == nullptr) return E_INVALIDARG;
  const std::string narrow = Narrow(text);
  // 38 is the length of the braced GUID form; anything else is rejected before parsing.
  if (narrow.size() != 38 || !sb::com::ParseGuid(narrow, *clsid)) return CO_E_CLASSSTRING;
  return S_OK;
}

HRESULT CLSIDFromProgID(LPCOLESTR prog_id, CLSID* clsid) {
  if (prog_id == nullptr || clsid == nullptr) return E_INVALIDARG;
  // A leading brace means the text is a class string rather than a ProgID.
  if (prog_id[0] == u'{') return CLSIDFromString(prog_id, clsid);
  sb::com::ComponentEntry entry;
  std::string error;
  const HRESULT hr = sb::com::FindComponentByProgId(Narrow(prog_id), entry, &error);
  if (SUCCEEDED(hr)) *clsid = entry.clsid;
  // The registry problem is reported even when the lookup itself succeeded.
  if (!error.empty()) Warn("the component registry entry cannot be used: " + error);
  return hr;
}

// Returns the count written including the terminating zero, or 0 when out is null or too small;
// nothing is written in that case.
int StringFromGUID2(REFGUID guid, LPOLESTR out, int capacity) {
  const std::string text = sb::com::GuidToString(guid);
  if (out == nullptr || capacity < static_cast<int>(text.size()) + 1) return 0;
  for (std::size_t i = 0; i < text.size(); ++i) out[i] = static_cast<OLECHAR>(text[i]);
  out[text.size()] = 0;
  return static_cast<int>(text.size()) + 1;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD cls_context, void* server_info, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (server_info != nullptr) return E_INVALIDARG;
  // Refuses before any lookup when the thread has not joined an apartment.
  if (t_apartment.count == 0) return CO_E_NOTINITIALIZED;
  if ((cls_context & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
  sb::com::ComponentEntry entry;
  std::vector<std::string> skipped;
  const HRESULT found = sb::com::FindComponentByClsid(clsid, entry, &skipped);
  for (const auto& reason : skipped) Warn("a component registry entry was skipped: " + reason);
  if (FAILED(found)) return found;
  // A component that someone else can replace is not run: its code would act as this user.
  const auto unsafe = sb::com::UnsafeComponentPaths(entry, geteuid());
  for (const auto& path : unsafe) {
    Warn("the component " + entry.prog_id + " is not loaded: " + sb::com::DescribeUnsafePath(path));
  }
  if (!unsafe.empty()) return E_ACCESSDENIED;
  DllGetClassObjectFunction get_class_object = nullptr;
  const HRESULT loaded = LoadEntryPoint(entry.library, get_class_object);
  if (FAILED(loaded)) return loaded;
  // Calls into the component with the loader lock already released; only the load itself ran under
  // it.
  try {
    return get_class_object(clsid, riid, ppv);
  } catch (...) {
    return ServerFault(ppv);
  }
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD cls_context, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(clsid, cls_context, nullptr, __uuidof(IClassFactory), reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  // A factory reported as created but null is treated as unavailable rather than dereferenced.
  if (factory == nullptr) return CLASS_E_CLASSNOTAVAILABLE;
  try {
    hr = factory->CreateInstance(outer, riid, ppv);
  } catch (...) {
    hr = ServerFault(ppv);
  }
  // The factory reference is dropped whether creation succeeded, failed or threw.
  factory->Release();
  return hr;
}

HRESULT OleRun(IUnknown* unknown) {
  if (unknown == nullptr) return E_INVALIDARG;
  IRunnableObject* runnable = nullptr;
  // Objects without IRunnableObject count as already running, so S_OK is returned.
  if (FAILED(unknown->QueryInterface(__uuidof(IRunnableObject), reinterpret_cast<void**>(&runnable))) ||
      runnable == nullptr) {
    return S_OK;
  }
  HRESULT hr = S_OK;
  try {
    hr = runnable->Run(nullptr);
  } catch (...) {
    hr = RPC_E_SERVERFAULT;
  }
  runnable->Release();
  return hr;
}

}  // extern "C"
