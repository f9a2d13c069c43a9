// The COM support classes on POSIX systems.

#include <cstdio>
#include <cstring>
#include <string>

#include "com/com.h"
#include "platform/code_page_tables.h"
#include "platform/last_error.h"
#include "platform/system_message.h"
#include "platform/text_conversion.h"

// ---------------------------------------------------------------------------------------------
// _bstr_t

struct _bstr_t::Data {
  // Takes ownership of b, which may be null; the block then stands for a null string while still
  // carrying a reference count.
  explicit Data(BSTR b) noexcept : wstr(b) {}
  // Runs only when the last reference goes. It frees both the BSTR and the cached narrow text, so
  // anything returned by operator char* dies with the block.
  ~Data() {
    SysFreeString(wstr);
    delete[] str;
  }
  // Null for a block made from null input, by GetBSTR, or after Detach.
  BSTR wstr;
  char* str = nullptr;  // ANSI rendering, made on first request
  // Starts at 1 for the wrapper that creates the block; each copy adds one and each Release drops
  // one.
  std::atomic<long> refs{1};
};

namespace {

// Decodes narrow text up to its first zero byte with the ANSI code page, straight into a new
// BSTR: one output unit per byte, no intermediate copy (request texts can be tens of megabytes).
BSTR FromNarrow(const char* text) {
  // Null text gives a null BSTR, which NewData still wraps in a block, so the wrapper is non-null
  // but operator! reports true.
  if (text == nullptr) return nullptr;
  const std::size_t length = std::strlen(text);
  // Caps the length so the UINT cast cannot truncate and the doubled byte count stays within what
  // SysAllocStringLen accepts.
  if (length > 0x3FFFFFF0u) _com_issue_error(E_OUTOFMEMORY);
  // A null source leaves the characters unwritten, so WidenAnsi fills each unit directly and the
  // fresh memory is touched only once.
  BSTR result = SysAllocStringLen(nullptr, static_cast<UINT>(length));
  if (result == nullptr) _com_issue_error(E_OUTOFMEMORY);
  sb::platform::detail::WidenAnsi(reinterpret_cast<const unsigned char*>(text), length, result);
  return result;
}

// Null input yields a null BSTR. Otherwise the converted UTF-16 units are copied with their
// explicit count, so the result's length is the u16string's size.
BSTR FromWide(const wchar_t* text) {
  if (text == nullptr) return nullptr;
  const std::u16string units = sb::platform::Utf16FromWide(text);
  BSTR result = SysAllocStringLen(units.data(), static_cast<UINT>(units.size()));
  if (result == nullptr) _com_issue_error(E_OUTOFMEMORY);
  return result;
}

// Allocates with nothrow so a failure can free b before throwing; either the block owns the BSTR
// or it has been freed.
_bstr_t::Data* NewData(BSTR b) {
  auto* data = new (std::nothrow) _bstr_t::Data(b);
  if (data == nullptr) {
    SysFreeString(b);
    _com_issue_error(E_OUTOFMEMORY);
  }
  return data;
}

}  // namespace

// A relaxed increment is enough because the source already holds a reference that keeps the block
// alive.
_bstr_t::_bstr_t(const _bstr_t& other) noexcept : data_(other.data_) {
  if (data_ != nullptr) data_->refs.fetch_add(1, std::memory_order_relaxed);
}
// Leaves other without a block, so its destructor and later assignments touch nothing.
_bstr_t::_bstr_t(_bstr_t&& other) noexcept : data_(other.data_) { other.data_ = nullptr; }
_bstr_t::_bstr_t(const char* text) : data_(NewData(FromNarrow(text))) {}
_bstr_t::_bstr_t(const wchar_t* text) : data_(NewData(FromWide(text))) {}
_bstr_t::_bstr_t(const OLECHAR* text) {
  BSTR b = nullptr;
  if (text != nullptr) {
    b = SysAllocString(text);
    if (b == nullptr) _com_issue_error(E_OUTOFMEMORY);
  }
  data_ = NewData(b);
}
// With copy false the wrapper adopts bstr and frees it later. With copy true it duplicates by byte
// length, so embedded zeros and an odd byte count survive.
_bstr_t::_bstr_t(BSTR bstr, bool copy) {
  BSTR b = bstr;
  if (copy && bstr != nullptr) {
    b = SysAllocStringByteLen(reinterpret_cast<const char*>(bstr), SysStringByteLen(bstr));
    if (b == nullptr) _com_issue_error(E_OUTOFMEMORY);
  }
  data_ = NewData(b);
}
// Only VT_BSTR is accepted; any other type, including VT_EMPTY, throws DISP_E_TYPEMISMATCH rather
// than converting.
_bstr_t::_bstr_t(const _variant_t& value) {
  if (value.vt != VT_BSTR) _com_issue_error(DISP_E_TYPEMISMATCH);
  *this = _bstr_t(value.bstrVal, true);
}
_bstr_t::~_bstr_t() { Release(); }

// The acquire-release decrement makes the thread that drops the last reference see every other
// thread's writes before it deletes. Nulling data_ makes a second call harmless.
void _bstr_t::Release() noexcept {
  if (data_ != nullptr && data_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete data_;
  data_ = nullptr;
}

// The new reference is taken before the old one is dropped, so assigning between two wrappers of
// one block never frees it in between.
_bstr_t& _bstr_t::operator=(const _bstr_t& other) noexcept {
  if (data_ != other.data_) {
    if (other.data_ != nullptr) other.data_->refs.fetch_add(1, std::memory_order_relaxed);
    Release();
    data_ = other.data_;
  }
  return *this;
}
// The self-check keeps self-move from releasing the block and then reading the nulled pointer
// back.
_bstr_t& _bstr_t::operator=(_bstr_t&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = other.data_;
    other.data_ = nullptr;
  }
  return *this;
}
_bstr_t& _bstr_t::operator=(const char* text) { return *this = _bstr_t(text); }
_bstr_t& _bstr_t::operator=(const wchar_t* text) { return *this = _bstr_t(text); }

// Builds a new joined block instead of growing in place, so other wrappers that shared the old
// block keep the old text.
_bstr_t& _bstr_t::operator+=(const _bstr_t& other) { return *this = *this + other; }

// Lengths come from the BSTR prefixes, so embedded zeros are copied. For example, "ab" + "c" gives
// a fresh 3-unit BSTR. A non-zero length implies the block and its BSTR exist.
_bstr_t _bstr_t::operator+(const _bstr_t& other) const {
  const UINT a = length();
  const UINT b = other.length();
  BSTR joined = SysAllocStringLen(nullptr, a + b);
  if (joined == nullptr) _com_issue_error(E_OUTOFMEMORY);
  if (a != 0) std::memcpy(joined, data_->wstr, a * sizeof(OLECHAR));
  if (b != 0) std::memcpy(joined + a, other.data_->wstr, b * sizeof(OLECHAR));
  return _bstr_t(NewData(joined));
}

_bstr_t::operator const OLECHAR*() const noexcept { return data_ != nullptr ? data_->wstr : nullptr; }
_bstr_t::operator OLECHAR*() const noexcept { return data_ != nullptr ? data_->wstr : nullptr; }

_bstr_t::operator const char*() const { return static_cast<char*>(*this); }
// The narrow text is built once per shared block and kept there. Every copy returns the same
// buffer, which lives until the last copy is released.
_bstr_t::operator char*() const {
  if (data_ == nullptr || data_->wstr == nullptr) return nullptr;
  if (data_->str == nullptr) {
    // Up to the first zero character.
    std::wstring wide;
    // Stops at the first zero unit, so text after an embedded zero is not converted.
    for (const OLECHAR* p = data_->wstr; *p != 0; ++p) wide.push_back(static_cast<wchar_t>(*p));
    std::string narrow;
    if (!sb::platform::TryWideToMultiByte(wide, sb::platform::kCodePageAnsi, narrow)) {
      // A conversion failure is reported as the thread's last error code wrapped as an HRESULT.
      _com_issue_error(HRESULT_FROM_WIN32(sb::platform::GetLastErrorCode()));
    }
    char* str = new (std::nothrow) char[narrow.size() + 1];
    if (str == nullptr) _com_issue_error(E_OUTOFMEMORY);
    // Copies the terminating zero as well, hence size plus one.
    std::memcpy(str, narrow.c_str(), narrow.size() + 1);
    data_->str = str;
  }
  return data_->str;
}

// True both for a wrapper with no block and for a block whose BSTR is null.
bool _bstr_t::operator!() const noexcept { return data_ == nullptr || data_->wstr == nullptr; }

// With copy false the returned pointer still belongs to the wrapper and must not be freed by the
// caller. With copy true the caller owns a byte-exact duplicate.
BSTR _bstr_t::copy(bool copy) const {
  if (data_ == nullptr || data_->wstr == nullptr) return nullptr;
  if (!copy) return data_->wstr;
  BSTR b = SysAllocStringByteLen(reinterpret_cast<const char*>(data_->wstr), SysStringByteLen(data_->wstr));
  if (b == nullptr) _com_issue_error(E_OUTOFMEMORY);
  return b;
}

unsigned int _bstr_t::length() const noexcept { return data_ != nullptr ? SysStringLen(data_->wstr) : 0; }

void _bstr_t::Assign(BSTR bstr) { *this = _bstr_t(bstr, true); }

// Creates an empty block when there is none so that a reference can be returned. Writing through
// it changes the string for every wrapper sharing the block.
BSTR& _bstr_t::GetBSTR() {
  if (data_ == nullptr) data_ = NewData(nullptr);
  return data_->wstr;
}

// Attach(nullptr) drops the current string and makes a new, unshared block, so a callee writing
// through the address cannot change other copies.
BSTR* _bstr_t::GetAddress() {
  Attach(nullptr);
  return &data_->wstr;
}

// Adopts bstr without copying; the previous block loses one reference.
void _bstr_t::Attach(BSTR bstr) {
  Release();
  data_ = NewData(bstr);
}

// Refuses with E_POINTER while other wrappers share the block, since taking the BSTR would pull it
// from under them. Nulling wstr before Release keeps the block destructor from freeing the
// returned string.
BSTR _bstr_t::Detach() {
  if (data_ == nullptr) return nullptr;
  if (data_->refs.load(std::memory_order_acquire) != 1) _com_issue_error(E_POINTER);
  BSTR b = data_->wstr;
  data_->wstr = nullptr;
  Release();
  return b;
}

// Compares code units numerically, not by locale. For example, "ab" against "abc" matches for 2
// units, then the shorter one gives -1. Two null or empty strings compare equal.
int _bstr_t::Compare(const _bstr_t& other) const noexcept {
  const UINT a = length();
  const UINT b = other.length();
  const UINT n = a < b ? a : b;
  for (UINT i = 0; i < n; ++i) {
    const OLECHAR x = data_->wstr[i];
    const OLECHAR y = other.data_->wstr[i];
    if (x != y) return x < y ? -1 : 1;
  }
  return a == b ? 0 : (a < b ? -1 : 1);
}

// ---------------------------------------------------------------------------------------------
// _variant_t

_variant_t::_variant_t() noexcept { VariantInit(this); }
// VariantInit first so that VariantCopy, which clears the destination, sees VT_EMPTY. Only a
// failed string copy makes it fail.
_variant_t::_variant_t(const VARIANT& other) {
  VariantInit(this);
  if (FAILED(VariantCopy(this, &other))) _com_issue_error(E_OUTOFMEMORY);
}
_variant_t::_variant_t(const _variant_t& other) : _variant_t(static_cast<const VARIANT&>(other)) {}
// Takes the raw bits, then empties other so its destructor neither frees the BSTR nor releases the
// interface.
_variant_t::_variant_t(_variant_t&& other) noexcept : tagVARIANT(other) { VariantInit(&other); }
// Only VT_BOOL is honoured as an alternative type. A non-zero value becomes VARIANT_TRUE, and any
// other requested type falls back to VT_I2.
_variant_t::_variant_t(short value, VARTYPE type) {
  VariantInit(this);
  if (type == VT_BOOL) {
    vt = VT_BOOL;
    boolVal = value != 0 ? VARIANT_TRUE : VARIANT_FALSE;
  } else {
    vt = VT_I2;
    iVal = value;
  }
}
_variant_t::_variant_t(int value, VARTYPE type) {
  VariantInit(this);
  // Types other than VT_I4 and VT_ERROR become VT_INT; for example, passing VT_I2 still stores
  // VT_INT.
  vt = (type == VT_I4 || type == VT_ERROR) ? type : static_cast<VARTYPE>(VT_INT);
  intVal = value;
}
_variant_t::_variant_t(unsigned int value, VARTYPE type) {
  VariantInit(this);
  vt = type == VT_UI4 ? static_cast<VARTYPE>(VT_UI4) : static_cast<VARTYPE>(VT_UINT);
  uintVal = value;
}
_variant_t::_variant_t(float value) {
  VariantInit(this);
  vt = VT_R4;
  fltVal = value;
}
_variant_t::_variant_t(double value, VARTYPE type) {
  VariantInit(this);
  vt = type == VT_DATE ? static_cast<VARTYPE>(VT_DATE) : static_cast<VARTYPE>(VT_R8);
  dblVal = value;
}
_variant_t::_variant_t(const _bstr_t& value) {
  VariantInit(this);
  vt = VT_BSTR;
  // copy() yields a new BSTR owned by this variant, or null when value holds no string.
  bstrVal = value.copy();
}
_variant_t::_variant_t(const wchar_t* value) : _variant_t(_bstr_t(value)) {}
_variant_t::_variant_t(const char* value) : _variant_t(_bstr_t(value)) {}
// With add_ref false the variant adopts the caller's reference and releases it on Clear or
// destruction.
_variant_t::_variant_t(IUnknown* value, bool add_ref) {
  VariantInit(this);
  vt = VT_UNKNOWN;
  punkVal = value;
  if (add_ref && value != nullptr) value->AddRef();
}
_variant_t::_variant_t(IDispatch* value, bool add_ref) {
  VariantInit(this);
  vt = VT_DISPATCH;
  pdispVal = value;
  if (add_ref && value != nullptr) value->AddRef();
}
_variant_t::_variant_t(bool value) {
  VariantInit(this);
  vt = VT_BOOL;
  boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}
_variant_t::_variant_t(BYTE value) {
  VariantInit(this);
  vt = VT_UI1;
  bVal = value;
}
_variant_t::_variant_t(long long value) {
  VariantInit(this);
  vt = VT_I8;
  llVal = value;
}
_variant_t::_variant_t(unsigned long long value) {
  VariantInit(this);
  vt = VT_UI8;
  ullVal = value;
}
_variant_t::~_variant_t() { VariantClear(this); }

// VariantCopy duplicates the source before clearing this variant, so a failed copy leaves the old
// contents in place.
_variant_t& _variant_t::operator=(const _variant_t& other) {
  if (this != &other && FAILED(VariantCopy(this, &other))) _com_issue_error(E_OUTOFMEMORY);
  return *this;
}
_variant_t& _variant_t::operator=(_variant_t&& other) noexcept {
  if (this != &other) {
    VariantClear(this);
    static_cast<tagVARIANT&>(*this) = other;
    VariantInit(&other);
  }
  return *this;
}

void _variant_t::Clear() { VariantClear(this); }

// Takes over whatever source owned and resets source to VT_EMPTY, so the value is released only
// once.
void _variant_t::Attach(VARIANT& source) {
  VariantClear(this);
  static_cast<tagVARIANT&>(*this) = source;
  VariantInit(&source);
}

// The caller receives ownership of the returned contents; this variant becomes VT_EMPTY.
VARIANT _variant_t::Detach() {
  VARIANT result = *this;
  VariantInit(this);
  return result;
}

// Different types are never equal, even when the values would convert to each other.
bool _variant_t::operator==(const _variant_t& other) const noexcept {
  if (vt != other.vt) return false;
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL: return true;
    case VT_I2:
    case VT_UI2: return iVal == other.iVal;
    case VT_BOOL: return boolVal == other.boolVal;
    case VT_I1:
    case VT_UI1: return bVal == other.bVal;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    // These types share the same 4-byte storage, so comparing lVal covers each of them.
    case VT_ERROR: return lVal == other.lVal;
    case VT_R4: return fltVal == other.fltVal;
    case VT_R8:
    case VT_DATE: return dblVal == other.dblVal;
    case VT_I8:
    case VT_UI8: return llVal == other.llVal;
    case VT_BSTR: {
      const UINT a = SysStringByteLen(bstrVal);
      // A null BSTR has byte length 0, so it equals an empty string. The byte compare includes any
      // embedded zeros.
      return a == SysStringByteLen(other.bstrVal) && (a == 0 || std::memcmp(bstrVal, other.bstrVal, a) == 0);
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: return punkVal == other.punkVal;
    // Types not listed, including arrays and by-reference values, compare unequal even to
    // themselves.
    default: return false;
  }
}

// ---------------------------------------------------------------------------------------------
// _com_error

_com_error::_com_error(HRESULT hr, IErrorInfo* info, bool add_ref) noexcept : hr_(hr), info_(info) {
  // With add_ref false the error adopts the caller's reference on info.
  if (info_ != nullptr && add_ref) info_->AddRef();
}
_com_error::_com_error(const _com_error& other) noexcept : hr_(other.hr_), info_(other.info_) {
  if (info_ != nullptr) info_->AddRef();
}
// Takes the new reference before dropping the old one and clears the cached message so it is
// rebuilt for the new code.
_com_error& _com_error::operator=(const _com_error& other) noexcept {
  if (this != &other) {
    if (other.info_ != nullptr) other.info_->AddRef();
    if (info_ != nullptr) info_->Release();
    hr_ = other.hr_;
    info_ = other.info_;
    message_.clear();
    message_ready_ = false;
  }
  return *this;
}
_com_error::~_com_error() {
  if (info_ != nullptr) info_->Release();
}

WORD _com_error::WCode() const noexcept { return HRESULTToWCode(hr_); }

// Hands out an extra reference that the caller must release.
IErrorInfo* _com_error::ErrorInfo() const noexcept {
  if (info_ != nullptr) info_->AddRef();
  return info_;
}

namespace {
// The getter's BSTR is adopted without copying. A missing info object or a failed call gives a
// null _bstr_t.
template <typename Getter>
_bstr_t FromInfo(IErrorInfo* info, Getter getter) {
  BSTR text = nullptr;
  if (info != nullptr && SUCCEEDED(getter(info, &text))) return _bstr_t(text, false);
  return _bstr_t();
}
}  // namespace

_bstr_t _com_error::Description() const {
  return FromInfo(info_, [](IErrorInfo* i, BSTR* b) { return i->GetDescription(b); });
}
_bstr_t _com_error::Source() const {
  return FromInfo(info_, [](IErrorInfo* i, BSTR* b) { return i->GetSource(b); });
}
_bstr_t _com_error::HelpFile() const {
  return FromInfo(info_, [](IErrorInfo* i, BSTR* b) { return i->GetHelpFile(b); });
}
DWORD _com_error::HelpContext() const {
  DWORD context = 0;
  if (info_ != nullptr) info_->GetHelpContext(&context);
  return context;
}
::GUID _com_error::GUID() const {
  ::GUID guid{};
  if (info_ != nullptr) info_->GetGUID(&guid);
  return guid;
}

// The message is built on the first call and cached in the error object. The pointer stays valid
// until the error is assigned or destroyed.
const wchar_t* _com_error::ErrorMessage() const {
  if (!message_ready_) {
    const auto code = static_cast<std::uint32_t>(hr_);
    std::wstring text = sb::platform::SystemMessage(code);
    if (!text.empty()) {
      // Strips a trailing line break, LF or CRLF, from the system text.
      if (text.back() == L'\n') text.pop_back();
      if (!text.empty() && text.back() == L'\r') text.pop_back();
    } else {
      char buffer[32];
      // For example, 0x80040205 gives "IDispatch error #5". Exactly 0x80040200 gives 0, which
      // falls to the unknown-error form.
      const std::uint32_t dispatch_number = code - 0x80040200u;
      if (code >= 0x80040200u && code <= 0x8004FFFFu && dispatch_number != 0) {
        std::snprintf(buffer, sizeof buffer, "IDispatch error #%d", static_cast<int>(dispatch_number));
      } else {
        // For example, a code with no system text, such as 0x80004005, prints as "Unknown error
        // 0x80004005".
        std::snprintf(buffer, sizeof buffer, "Unknown error 0x%0X", code);
      }
      // Widens byte by byte; the formatted text is plain ASCII.
      text.assign(buffer, buffer + std::strlen(buffer));
    }
    message_ = std::move(text);
    message_ready_ = true;
  }
  return message_.c_str();
}

HRESULT _com_error::WCodeToHRESULT(WORD code) noexcept {
  // Maps a code of 5 to 0x80040205; codes from 0xFE00 up all collapse to 0x8004FFFF.
  return code >= 0xFE00 ? static_cast<HRESULT>(0x8004FFFFu) : static_cast<HRESULT>(0x80040200u + code);
}

WORD _com_error::HRESULTToWCode(HRESULT hr) noexcept {
  const auto code = static_cast<std::uint32_t>(hr);
  // Inverse of WCodeToHRESULT within the range: 0x80040205 gives 5, and anything outside the range
  // gives 0.
  return (code >= 0x80040200u && code <= 0x8004FFFFu) ? static_cast<WORD>(code - 0x80040200u) : 0;
}

void _com_issue_error(HRESULT hr) { throw _com_error(hr); }

// Takes the thread's error information only when the object states that it supports error
// information for riid. GetErrorInfo hands over its reference, and passing add_ref false lets the
// exception adopt it.
void _com_issue_errorex(HRESULT hr, IUnknown* unknown, REFIID riid) {
  IErrorInfo* info = nullptr;
  if (unknown != nullptr) {
    ISupportErrorInfo* support = nullptr;
    if (SUCCEEDED(unknown->QueryInterface(__uuidof(ISupportErrorInfo), reinterpret_cast<void**>(&support))) &&
        support != nullptr) {
      if (support->InterfaceSupportsErrorInfo(riid) == S_OK && GetErrorInfo(0, &info) != S_OK) info = nullptr;
      support->Release();
    }
  }
  throw _com_error(hr, info, false);
}
