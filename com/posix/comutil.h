// The COM support classes _bstr_t and _variant_t.
#pragma once

#include <atomic>
#include <cstddef>

#include "com/posix/com_types.h"
#include "com/posix/ole_api.h"

class _variant_t;

// A reference-counted wrapper of a BSTR. Copies share one block (copying adds a reference inside
// the wrapper); a null _bstr_t behaves as an empty string.
//
// Narrow text is converted with the ANSI code page: from narrow text up to its first zero byte,
// to narrow text up to the first zero character. Conversion failures raise _com_error.
class _bstr_t {
 public:
  _bstr_t() noexcept = default;
  _bstr_t(const _bstr_t& other) noexcept;
  _bstr_t(_bstr_t&& other) noexcept;
  _bstr_t(const char* text);
  _bstr_t(const wchar_t* text);
  _bstr_t(const OLECHAR* text);
  _bstr_t(BSTR bstr, bool copy);
  _bstr_t(const _variant_t& value);
  ~_bstr_t();

  _bstr_t& operator=(const _bstr_t& other) noexcept;
  _bstr_t& operator=(_bstr_t&& other) noexcept;
  _bstr_t& operator=(const char* text);
  _bstr_t& operator=(const wchar_t* text);

  _bstr_t& operator+=(const _bstr_t& other);
  _bstr_t operator+(const _bstr_t& other) const;

  operator const OLECHAR*() const noexcept;
  operator OLECHAR*() const noexcept;
  // The text in the ANSI code page, converted once and kept with the shared block.
  operator const char*() const;
  operator char*() const;

  bool operator!() const noexcept;
  bool operator==(const _bstr_t& other) const noexcept { return Compare(other) == 0; }
  bool operator!=(const _bstr_t& other) const noexcept { return Compare(other) != 0; }
  bool operator<(const _bstr_t& other) const noexcept { return Compare(other) < 0; }
  bool operator>(const _bstr_t& other) const noexcept { return Compare(other) > 0; }
  bool operator<=(const _bstr_t& other) const noexcept { return Compare(other) <= 0; }
  bool operator>=(const _bstr_t& other) const noexcept { return Compare(other) >= 0; }

  BSTR copy(bool copy = true) const;
  unsigned int length() const noexcept;
  void Assign(BSTR bstr);
  BSTR& GetBSTR();
  BSTR* GetAddress();
  void Attach(BSTR bstr);
  BSTR Detach();

  // Three-way comparison by UTF-16 code units; a shorter prefix orders first.
  int Compare(const _bstr_t& other) const noexcept;

  struct Data;  // the shared block: the BSTR, its cached ANSI text and the reference count

 private:
  explicit _bstr_t(Data* data) noexcept : data_(data) {}
  void Release() noexcept;

  Data* data_ = nullptr;
};

// A VARIANT that owns what it holds.
class _variant_t : public tagVARIANT {
 public:
  _variant_t() noexcept;
  _variant_t(const VARIANT& other);
  _variant_t(const _variant_t& other);
  _variant_t(_variant_t&& other) noexcept;
  _variant_t(short value, VARTYPE vt = VT_I2);
  _variant_t(int value, VARTYPE vt = VT_INT);       // VT_INT, VT_I4 or VT_ERROR
  _variant_t(unsigned int value, VARTYPE vt = VT_UINT);  // VT_UINT or VT_UI4
  _variant_t(float value);
  _variant_t(double value, VARTYPE vt = VT_R8);     // VT_R8 or VT_DATE
  _variant_t(const _bstr_t& value);
  _variant_t(const wchar_t* value);
  _variant_t(const char* value);
  _variant_t(IUnknown* value, bool add_ref = true);
  _variant_t(IDispatch* value, bool add_ref = true);
  _variant_t(bool value);
  _variant_t(BYTE value);
  _variant_t(long long value);
  _variant_t(unsigned long long value);
  ~_variant_t();

  _variant_t& operator=(const _variant_t& other);
  _variant_t& operator=(_variant_t&& other) noexcept;

  void Clear();
  void Attach(VARIANT& source);
  VARIANT Detach();

  // Equal when type and value are equal (strings by content, interfaces by pointer).
  bool operator==(const _variant_t& other) const noexcept;
  bool operator!=(const _variant_t& other) const noexcept { return !(*this == other); }
};
