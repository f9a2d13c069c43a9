// _value_t: the runtime library's variant value.
//
// A one-pointer handle to a reference-counted payload (value/value_data.h) holding either one
// element or a sequence of elements of one element type. Copies share the payload; a handle
// copies a shared payload before it changes it (copy on write; the shared test is a plain read
// of the count). Reference counts change atomically, so handles sharing one payload may be copied
// and dropped in different threads; anything else about one handle or payload is unsynchronised.
//
// Strict access (as_*, assignment of an element to a non-empty value, equality and order) follows
// a fixed matrix of loss-free pairs and throws EBadCastException ("Bad cast", "From", "To")
// otherwise. Lenient conversions (to_*) parse text, truncate doubles and so on; see value.cpp.
//
// Choices where the data model leaves the result open:
//   - element(index) and scalar operations on an empty sequence throw
//     std::out_of_range("out of range") instead of touching memory that does not exist;
//   - element(index) and append(value) on an empty value throw EBadCastException from `void`;
//     append(value) of an empty argument to a non-empty value throws EBadCastException from `void`;
//   - to_dword of a double saturates: NaN and values below 0 give 0, values above 4294967295 give
//     4294967295;
//   - the double text form writes NaN as "nan" and infinities as "inf" / "-inf";
//   - the empty value equals only the empty value and orders before every other value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "value/value_data.h"

class _value_t {
  // The object element type that holds a SmartPtr<U>: cobject for const U, else object.
  template <class U>
  using ObjectHandle = std::conditional_t<std::is_const_v<U>, SmartPtr<const SmartPtrObj>, SmartPtr<SmartPtrObj>>;

 public:
  _value_t() noexcept = default;
  _value_t(const _value_t& other) noexcept : data_(other.data_mutable()) { _value_t_data::add_ref(data()); }
  _value_t(_value_t&& other) noexcept : data_(other.data_.exchange(nullptr, std::memory_order_acq_rel)) {}
  // Takes a new reference to `payload` (which may be null: the empty value).
  explicit _value_t(_value_t_data* payload) noexcept : data_(payload) { _value_t_data::add_ref(payload); }
  // Drops the payload's reference; a handle being destroyed is used by no one else, so no exchange.
  ~_value_t() { _value_t_data::drop_ref(data_.load(std::memory_order_relaxed)); }

  _value_t& operator=(const _value_t& other) noexcept { return reset(other.data_mutable()); }
  _value_t& operator=(_value_t&& other) noexcept {
    if (this != &other) {
      _value_t_data* taken = other.data_.exchange(nullptr, std::memory_order_acq_rel);
      _value_t_data::drop_ref(data_.exchange(taken, std::memory_order_acq_rel));
    }
    return *this;
  }

  // Construction from an element: a new single element.
  _value_t(const _time_t& v) : _value_t(make<_time_t>(v)) {}
  _value_t(const SmartPtr<const SmartPtrObj>& v) : _value_t(make<SmartPtr<const SmartPtrObj>>(v)) {}
  _value_t(const SmartPtr<SmartPtrObj>& v) : _value_t(make<SmartPtr<SmartPtrObj>>(v)) {}
  template <class U, class = std::enable_if_t<std::is_base_of_v<SmartPtrObj, std::remove_const_t<U>> &&
                                              !std::is_same_v<std::remove_const_t<U>, SmartPtrObj>>>
  _value_t(const SmartPtr<U>& v)
      : _value_t(make<ObjectHandle<U>>(v)) {}
  _value_t(const _bstr_t& v) : _value_t(make<_bstr_t>(v)) {}
  _value_t(const std::wstring& v) : _value_t(make<std::wstring>(v)) {}
  _value_t(std::wstring&& v) : _value_t(make<std::wstring>(std::move(v))) {}
  _value_t(std::wstring_view v) : _value_t(make<std::wstring>(std::wstring(v))) {}
  _value_t(const wchar_t* v) : _value_t(make<std::wstring>(std::wstring(v))) {}
  _value_t(const std::string& v) : _value_t(make<std::string>(v)) {}
  _value_t(std::string&& v) : _value_t(make<std::string>(std::move(v))) {}
  _value_t(std::string_view v) : _value_t(make<std::string>(std::string(v))) {}
  _value_t(const char* v) : _value_t(make<std::string>(std::string(v))) {}
  _value_t(double v) : _value_t(make<double>(v)) {}
  _value_t(bool v) : _value_t(make<bool>(v)) {}
  _value_t(std::int64_t v) : _value_t(make<std::int64_t>(v)) {}
  _value_t(DWORD v) : _value_t(make<DWORD>(v)) {}
  _value_t(int v) : _value_t(make<int>(v)) {}
  // Any other pointer would silently become a boolean.
  template <class P>
  _value_t(P*) = delete;

  // Sequences from a counted array and from standard containers, in their iteration order.
  template <class T>
  _value_t(std::size_t count, const T* items) : _value_t(make_sequence<T>(items, items + count)) {}
  template <class T>
  _value_t(const std::vector<T>& items) : _value_t(make_sequence<T>(items.begin(), items.end())) {}
  template <class T>
  _value_t(const std::list<T>& items) : _value_t(make_sequence<T>(items.begin(), items.end())) {}
  template <class T>
  _value_t(const std::set<T>& items) : _value_t(make_sequence<T>(items.begin(), items.end())) {}
  template <class T>
  _value_t& operator=(const std::vector<T>& items) { return *this = _value_t(items); }
  template <class T>
  _value_t& operator=(const std::list<T>& items) { return *this = _value_t(items); }
  template <class T>
  _value_t& operator=(const std::set<T>& items) { return *this = _value_t(items); }
  template <class T>
  _value_t& assign(std::size_t count, const T* items) { return *this = _value_t(count, items); }

  // Assignment of an element: an empty value becomes a single element; otherwise the payload keeps
  // its element type and converts (strict assign matrix) or throws Bad cast. A sequence overwrites
  // its first element.
  _value_t& operator=(const _time_t& v) { return assign_element(v); }
  _value_t& operator=(const SmartPtr<const SmartPtrObj>& v) { return assign_element(v); }
  _value_t& operator=(const SmartPtr<SmartPtrObj>& v) { return assign_element(v); }
  template <class U, class = std::enable_if_t<std::is_base_of_v<SmartPtrObj, std::remove_const_t<U>> &&
                                              !std::is_same_v<std::remove_const_t<U>, SmartPtrObj>>>
  _value_t& operator=(const SmartPtr<U>& v) {
    return assign_element(ObjectHandle<U>(v));
  }
  _value_t& operator=(const _bstr_t& v) { return assign_element(v); }
  _value_t& operator=(const std::wstring& v) { return assign_element(v); }
  _value_t& operator=(std::wstring_view v) { return assign_element(std::wstring(v)); }
  _value_t& operator=(const wchar_t* v) { return assign_element(std::wstring(v)); }
  _value_t& operator=(const std::string& v) { return assign_element(v); }
  _value_t& operator=(std::string_view v) { return assign_element(std::string(v)); }
  _value_t& operator=(const char* v) { return assign_element(std::string(v)); }
  _value_t& operator=(double v) { return assign_element(v); }
  _value_t& operator=(bool v) { return assign_element(v); }
  _value_t& operator=(std::int64_t v) { return assign_element(v); }
  _value_t& operator=(DWORD v) { return assign_element(v); }
  _value_t& operator=(int v) { return assign_element(v); }
  template <class P>
  _value_t& operator=(P*) = delete;

  // Strict access: the payload's strict getter; Bad cast from `void` for the empty value.
  _time_t as_time() const { return strict<_time_t>(); }
  _bstr_t as_bstr() const { return strict<_bstr_t>(); }
  std::wstring as_wstring() const { return strict<std::wstring>(); }
  std::string as_string() const { return strict<std::string>(); }
  double as_double() const { return strict<double>(); }
  bool as_bool() const { return strict<bool>(); }
  std::int64_t as_int64() const { return strict<std::int64_t>(); }
  DWORD as_dword() const { return strict<DWORD>(); }
  int as_int() const { return strict<int>(); }

  // Lenient conversions. Each refuses the empty value with Bad cast from `void` to its result type,
  // then chooses a rule by type code; a sequence converts through its first element, except in
  // to_string, which writes "{a,b,c}". Text is read as the narrow string: integers as leading
  // blanks, an optional sign and decimal digits (no digits: 0; beyond the range: the nearest
  // limit; to_dword negates modulo 2^32 and gives 4294967295 on overflow), to_bool as "true" in any
  // letter case or a non-zero integer, to_double as a decimal floating-point number. Doubles
  // truncate toward zero to 32 bits (out of range or NaN: -2147483648; to_int64 goes through the
  // same 32-bit step; to_dword saturates). Times give their second count; to_time reads an int or
  // dword as signed 32-bit seconds and a double as a UTC OLE date (0.0: the invalid time). Text
  // forms: integers in decimal, doubles as FormatDouble, booleans "true"/"false", times as
  // _time_t::text, objects as describe() or "<null>". Other pairs use the strict getter.
  std::string to_string() const;
  std::wstring to_wstring() const;
  _bstr_t to_bstr() const;
  int to_int() const;
  std::int64_t to_int64() const;
  DWORD to_dword() const;
  bool to_bool() const;
  double to_double() const;
  _time_t to_time() const;
  _variant_t to_variant() const;

  // Appending: an empty value becomes a single element; a single element first becomes a
  // one-element sequence. Typed appends never convert (Bad cast for another element type).
  _value_t& append(const _time_t& v) { return append_element(v); }
  _value_t& append(const SmartPtr<const SmartPtrObj>& v) { return append_element(v); }
  _value_t& append(const SmartPtr<SmartPtrObj>& v) { return append_element(v); }
  template <class U, class = std::enable_if_t<std::is_base_of_v<SmartPtrObj, std::remove_const_t<U>> &&
                                              !std::is_same_v<std::remove_const_t<U>, SmartPtrObj>>>
  _value_t& append(const SmartPtr<U>& v) {
    return append_element(ObjectHandle<U>(v));
  }
  _value_t& append(const _bstr_t& v) { return append_element(v); }
  _value_t& append(const std::wstring& v) { return append_element(v); }
  _value_t& append(const wchar_t* v) { return append_element(std::wstring(v)); }
  _value_t& append(const std::string& v) { return append_element(v); }
  _value_t& append(const char* v) { return append_element(std::string(v)); }
  _value_t& append(double v) { return append_element(v); }
  _value_t& append(bool v) { return append_element(v); }
  _value_t& append(std::int64_t v) { return append_element(v); }
  _value_t& append(DWORD v) { return append_element(v); }
  _value_t& append(int v) { return append_element(v); }
  // Appends the argument read with the sequence's strict getter; an empty value becomes a copy of
  // the argument's payload.
  _value_t& append(const _value_t& value);

  // Element views. The const form is read-only; the other writes into this payload without
  // detaching it first. Views become invalid when the payload is destroyed or its sequence grows.
  _value_t element(int index) const;
  _value_t element(int index);

  std::uint32_t size() const noexcept { return data() == nullptr ? 0 : data()->size(); }
  bool is_container() const noexcept { return data() != nullptr && data()->is_container(); }
  bool empty() const noexcept { return data() == nullptr; }
  const std::type_info& type() const noexcept { return data() == nullptr ? typeid(void) : data()->type(); }
  std::int32_t type_code() const noexcept { return data() == nullptr ? 0 : data()->type_code(); }

  // Conversions to standard containers of exactly the element type (Bad cast otherwise); the empty
  // value gives an empty container, a single element a container of one.
  template <class T>
  std::vector<T> to_vector() const { return collect<std::vector<T>, T>(); }
  template <class T>
  std::list<T> to_list() const { return collect<std::list<T>, T>(); }
  template <class T>
  std::set<T> to_set() const { return collect<std::set<T>, T>(); }
  template <class T>
  explicit operator std::vector<T>() const { return to_vector<T>(); }
  template <class T>
  explicit operator std::list<T>() const { return to_list<T>(); }
  template <class T>
  explicit operator std::set<T>() const { return to_set<T>(); }

  // Payload equality and order (strict; Bad cast for pairs the matrix does not convert).
  bool equals(const _value_t& other) const;
  bool less(const _value_t& other) const;
  friend bool operator==(const _value_t& a, const _value_t& b) { return a.equals(b); }
  friend bool operator<(const _value_t& a, const _value_t& b) { return a.less(b); }

  const _value_t_data* data() const noexcept { return data_.load(std::memory_order_relaxed); }

  // Replaces a shared payload by its clone (copy on write).
  void detach();

 private:
  template <class T, class V>
  static _value_t_data* make(V&& v) {
    return new _value_t_data_t<T>(std::forward<V>(v));
  }
  template <class T, class It>
  static _value_t_data* make_sequence(It first, It last) {
    static_assert(sb::value::detail::kIsElement<T>, "not an element type of _value_t");
    return new _value_t_cont_t<T>(first, last);
  }
  _value_t_data* data_mutable() const noexcept { return data_.load(std::memory_order_relaxed); }
  _value_t& reset(_value_t_data* payload) noexcept {
    _value_t_data::add_ref(payload);
    _value_t_data::drop_ref(data_.exchange(payload, std::memory_order_acq_rel));
    return *this;
  }
  template <class T>
  T strict() const {
    if (data() == nullptr) sb::value::detail::ThrowBadCast(typeid(void), typeid(T));
    return sb::value::detail::Get<T>(*data(), 0);
  }
  template <class T>
  _value_t& assign_element(const T& v) {
    if (data() == nullptr) return reset(make<T>(v));
    detach();
    sb::value::detail::Assign<T>(*data_mutable(), v);
    return *this;
  }
  template <class T>
  _value_t& append_element(const T& v) {
    if (data() == nullptr) return reset(make<T>(v));
    if (!data()->is_container()) {
      reset(data()->make_container());
    } else {
      detach();
    }
    sb::value::detail::Append<T>(*data_mutable(), v);
    return *this;
  }
  template <class C, class T>
  C collect() const {
    static_assert(sb::value::detail::kIsElement<T>, "not an element type of _value_t");
    const std::uint32_t n = size();
    if (n == 0) return C();
    const T* items = sb::value::detail::Ref<T>(*data(), 0);
    return C(items, items + n);
  }

  std::atomic<_value_t_data*> data_{nullptr};
};

inline const _value_t_data* sb::value::detail::PayloadOf(const _value_t& value) noexcept { return value.data(); }

namespace sb {
// Seven-digit text form of a double: fixed notation for decimal exponents -1..6, otherwise one
// digit, the point, six digits and a three-digit exponent ("1.234568e+007"); trailing zeros after
// the point removed, the point itself kept ("100.", "5.e-002"). Always uses '.' as the point.
std::string FormatDouble(double v);
}  // namespace sb
