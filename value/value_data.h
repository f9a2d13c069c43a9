// Payload layer of _value_t: the abstract base _value_t_data and its four storage kinds.
//
// Element types, in the order every group of eleven operations uses:
//   time (_time_t), cobject (SmartPtr<const SmartPtrObj>), object (SmartPtr<SmartPtrObj>),
//   bstr (_bstr_t), wstring (std::wstring, UTF-16 code units), string (std::string, ANSI code
//   page bytes), double, bool, int64 (std::int64_t), dword (DWORD), int.
// Type codes are the COM VARTYPE numbers: 7, 13, 13, 8, 8, 8, 5, 11, 20, 19, 22 (0 = empty value).
//
// Storage kinds over an element type T, each deriving directly from _value_t_data:
//   _value_t_data_t<T>   owns one element;
//   _value_t_pdata_t<T>  writable view of an element owned by another payload;
//   _value_t_pcdata_t<T> read-only view: every write is refused with Bad cast;
//   _value_t_cont_t<T>   owns a contiguous sequence (booleans one byte each).
// Views hold no reference to the payload that owns their element: they become invalid when that
// payload is destroyed or its sequence grows.
//
// Every operation that an element type or kind does not support falls back to the base
// implementation, which throws EBadCastException naming the source and the target type.
//
// Limits the data model leaves open, as handled here:
//   - a scalar operation (get_*, assign_*, equals, less) on an empty sequence throws
//     std::out_of_range("out of range");
//   - get_cdata/get_data on a sequence with an index outside 0..size-1 throws
//     std::out_of_range("out of range") (the check is cheap, so release builds keep it too).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "com/com.h"
#include "platform/win_time.h"
#include "value/smart_ptr.h"
#include "value/time.h"

// X(suffix, element type), in slot order.
#define SB_VALUE_ELEMENT_TYPES(X)          \
  X(time, _time_t)                         \
  X(cobject, SmartPtr<const SmartPtrObj>)  \
  X(object, SmartPtr<SmartPtrObj>)         \
  X(bstr, _bstr_t)                         \
  X(wstring, std::wstring)                 \
  X(string, std::string)                   \
  X(double, double)                        \
  X(bool, bool)                            \
  X(int64, std::int64_t)                   \
  X(dword, DWORD)                          \
  X(int, int)

class _value_t;

namespace sb::value::detail {

[[noreturn]] void ThrowBadCast(const std::type_info& from, const std::type_info& to);
[[noreturn]] void ThrowOutOfRange();

template <class T>
inline constexpr bool kIsElement = false;
#define SB_VALUE_IS_ELEMENT(name, T) \
  template <>                        \
  inline constexpr bool kIsElement<T> = true;
SB_VALUE_ELEMENT_TYPES(SB_VALUE_IS_ELEMENT)
#undef SB_VALUE_IS_ELEMENT

template <class T>
inline constexpr bool kIsText =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::wstring> || std::is_same_v<T, _bstr_t>;
template <class T>
inline constexpr bool kIsObject =
    std::is_same_v<T, SmartPtr<SmartPtrObj>> || std::is_same_v<T, SmartPtr<const SmartPtrObj>>;
template <class T>
inline constexpr bool kIs32 = std::is_same_v<T, int> || std::is_same_v<T, DWORD>;

template <class T>
constexpr std::int32_t TypeCode() noexcept {
  if constexpr (std::is_same_v<T, _time_t>) return 7;
  else if constexpr (kIsObject<T>) return 13;
  else if constexpr (kIsText<T>) return 8;
  else if constexpr (std::is_same_v<T, double>) return 5;
  else if constexpr (std::is_same_v<T, bool>) return 11;
  else if constexpr (std::is_same_v<T, std::int64_t>) return 20;
  else if constexpr (std::is_same_v<T, DWORD>) return 19;
  else return 22;
}

// Strict get matrix: may a payload of element type From answer get_To?
template <class To, class From>
constexpr bool CanGet() noexcept {
  if constexpr (std::is_same_v<To, From>) return true;
  else if constexpr (std::is_same_v<From, int>)
    return kIs32<To> || std::is_same_v<To, std::int64_t> || std::is_same_v<To, double>;
  else if constexpr (std::is_same_v<From, DWORD>) return kIs32<To> || std::is_same_v<To, std::int64_t>;
  else if constexpr (std::is_same_v<From, bool>) return kIs32<To>;
  else if constexpr (kIsText<From>) return kIsText<To>;
  else if constexpr (std::is_same_v<From, SmartPtr<SmartPtrObj>>)
    return std::is_same_v<To, SmartPtr<const SmartPtrObj>>;
  else return false;
}

// Strict assign matrix: may a payload of element type To store a value of type From?
template <class To, class From>
constexpr bool CanAssign() noexcept {
  if constexpr (std::is_same_v<To, From>) return true;
  else if constexpr (kIs32<To>) return kIs32<From> || std::is_same_v<From, bool>;
  else if constexpr (std::is_same_v<To, std::int64_t>) return kIs32<From>;
  else if constexpr (std::is_same_v<To, double>) return std::is_same_v<From, int>;
  else if constexpr (kIsText<To>) return kIsText<From>;
  else if constexpr (std::is_same_v<To, SmartPtr<const SmartPtrObj>>)
    return std::is_same_v<From, SmartPtr<SmartPtrObj>>;
  else return false;
}

// Text conversions between the string element types through the ANSI code page.
std::wstring NarrowToWide(const std::string& text);
std::string WideToNarrow(const std::wstring& text);

// Narrow and wide strings convert over their whole length (zero characters kept). A narrow string
// becomes a _bstr_t up to its first zero byte (the COM support class's conversion); a wide string
// becomes a BSTR of exactly its code units. A _bstr_t gives its ANSI rendering (at most as many
// bytes as it has characters, never more than the rendering holds) or all its code units; a null
// _bstr_t gives the empty string.
std::wstring ConvertText(const std::string& v, const std::wstring*);
std::string ConvertText(const std::wstring& v, const std::string*);
_bstr_t ConvertText(const std::string& v, const _bstr_t*);
_bstr_t ConvertText(const std::wstring& v, const _bstr_t*);
std::string ConvertText(const _bstr_t& v, const std::string*);
std::wstring ConvertText(const _bstr_t& v, const std::wstring*);

// The conversion of one allowed pair of either matrix.
template <class To, class From>
To Convert(const From& v) {
  if constexpr (std::is_same_v<To, From>) return v;
  else if constexpr (std::is_same_v<From, bool>) return static_cast<To>(v ? 1 : 0);
  else if constexpr (std::is_arithmetic_v<To> && std::is_arithmetic_v<From>) return static_cast<To>(v);
  else if constexpr (kIsObject<To>) return To(v);
  else return ConvertText(v, static_cast<const To*>(nullptr));
}

// COM strings compare by all their units (zero units included); a null string equals an empty one.
// (The platform's own _bstr_t comparison may stop at a zero unit or set null apart.)
inline int CompareBstr(const _bstr_t& a, const _bstr_t& b) {
  const unsigned la = a.length();
  const unsigned lb = b.length();
  const OLECHAR* pa = static_cast<const OLECHAR*>(a);
  const OLECHAR* pb = static_cast<const OLECHAR*>(b);
  for (unsigned i = 0; i < la && i < lb; ++i) {
    if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
  }
  return la == lb ? 0 : (la < lb ? -1 : 1);
}

template <class T>
bool ElementLess(const T& a, const T& b) {
  if constexpr (kIsObject<T>) return std::less<const void*>()(a.get(), b.get());
  else if constexpr (std::is_same_v<T, _bstr_t>) return CompareBstr(a, b) < 0;
  else return a < b;
}

template <class T>
bool ElementEqual(const T& a, const T& b) {
  if constexpr (kIsObject<T>) return a.get() == b.get();
  else if constexpr (std::is_same_v<T, _bstr_t>) return CompareBstr(a, b) == 0;
  else return a == b;
}

// Contiguous booleans, one byte each, so that a pointer to the first and to every single element
// exists (std::vector<bool> packs bits). The buffer is allocated even when empty.
class BoolVector {
 public:
  BoolVector() : items_(new bool[4]), capacity_(4) {}
  BoolVector(const BoolVector& other) : items_(new bool[std::max<std::size_t>(other.size_, 4)]),
                                        size_(other.size_), capacity_(std::max<std::size_t>(other.size_, 4)) {
    std::copy(other.data(), other.data() + other.size_, items_.get());
  }
  BoolVector& operator=(const BoolVector& other) {
    BoolVector copy(other);
    std::swap(items_, copy.items_);
    std::swap(size_, copy.size_);
    std::swap(capacity_, copy.capacity_);
    return *this;
  }
  template <class It>
  BoolVector(It first, It last) : BoolVector() {
    for (; first != last; ++first) push_back(static_cast<bool>(*first));
  }

  void push_back(bool v) {
    if (size_ == capacity_) {
      std::unique_ptr<bool[]> grown(new bool[capacity_ * 2]);
      std::copy(data(), data() + size_, grown.get());
      items_ = std::move(grown);
      capacity_ *= 2;
    }
    items_[size_++] = v;
  }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  bool* data() noexcept { return items_.get(); }
  const bool* data() const noexcept { return items_.get(); }
  bool& operator[](std::size_t i) noexcept { return items_[i]; }
  const bool& operator[](std::size_t i) const noexcept { return items_[i]; }

 private:
  std::unique_ptr<bool[]> items_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

template <class T>
using SequenceStorage = std::conditional_t<std::is_same_v<T, bool>, BoolVector, std::vector<T>>;

}  // namespace sb::value::detail

class _value_t_data {
 public:
  _value_t_data() noexcept = default;
  _value_t_data(const _value_t_data&) = delete;
  _value_t_data& operator=(const _value_t_data&) = delete;

  // Virtual operations in slot order (57 slots).
  virtual ~_value_t_data();                                              // slot 0
  virtual const std::type_info& type() const noexcept = 0;              // 1
  virtual _value_t_data* clone() const = 0;                             // 2
  virtual _value_t_data* make_container() const = 0;                    // 3
  virtual bool equals(const _value_t_data& other) const = 0;            // 4
  virtual bool less(const _value_t_data& other) const = 0;              // 5
  virtual std::uint32_t size() const noexcept;                          // 6
  virtual bool is_container() const noexcept;                           // 7
  virtual bool is_object() const noexcept;                              // 8
#define SB_VALUE_DECLARE_GET(name, T) virtual T get_##name(int index) const;
  SB_VALUE_ELEMENT_TYPES(SB_VALUE_DECLARE_GET)                          // 9-19
#undef SB_VALUE_DECLARE_GET
  virtual _value_t_data* get_cdata(int index) const;                    // 20
  virtual _value_t_data* get_data(int index);                           // 21
#define SB_VALUE_DECLARE_APPEND(name, T) virtual void append_##name(const T& v);
  SB_VALUE_ELEMENT_TYPES(SB_VALUE_DECLARE_APPEND)                       // 22-32
#undef SB_VALUE_DECLARE_APPEND
  virtual void append_value(const _value_t& value);                     // 33
  virtual std::int32_t type_code() const noexcept = 0;                  // 34
#define SB_VALUE_DECLARE_ASSIGN(name, T) virtual void assign_##name(const T& v);
  SB_VALUE_ELEMENT_TYPES(SB_VALUE_DECLARE_ASSIGN)                       // 35-45
#undef SB_VALUE_DECLARE_ASSIGN
#define SB_VALUE_DECLARE_REF(name, T) virtual const T* ref_##name(int index) const;
  SB_VALUE_ELEMENT_TYPES(SB_VALUE_DECLARE_REF)                          // 46-56
#undef SB_VALUE_DECLARE_REF

  // Counting primitives (Part of every handle's contract; null-safe).
  static void add_ref(const _value_t_data* payload) noexcept {
    if (payload != nullptr) payload->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  static void drop_ref(const _value_t_data* payload) noexcept {
    if (payload != nullptr && payload->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete payload;
  }
  std::int32_t ref_count() const noexcept { return refs_.load(std::memory_order_relaxed); }

 private:
  mutable std::atomic<std::int32_t> refs_{0};
};

namespace sb::value::detail {

// Typed access to the virtual groups by element type.
template <class T>
T Get(const _value_t_data& payload, int index);
template <class T>
const T* Ref(const _value_t_data& payload, int index);
template <class T>
void Assign(_value_t_data& payload, const T& v);
template <class T>
void Append(_value_t_data& payload, const T& v);
#define SB_VALUE_TYPED_ACCESS(name, T)                                                                        \
  template <>                                                                                                 \
  inline T Get<T>(const _value_t_data& payload, int index) { return payload.get_##name(index); }              \
  template <>                                                                                                 \
  inline const T* Ref<T>(const _value_t_data& payload, int index) { return payload.ref_##name(index); }       \
  template <>                                                                                                 \
  inline void Assign<T>(_value_t_data & payload, const T& v) { payload.assign_##name(v); }                    \
  template <>                                                                                                 \
  inline void Append<T>(_value_t_data & payload, const T& v) { payload.append_##name(v); }
SB_VALUE_ELEMENT_TYPES(SB_VALUE_TYPED_ACCESS)
#undef SB_VALUE_TYPED_ACCESS

const _value_t_data* PayloadOf(const _value_t& value) noexcept;

}  // namespace sb::value::detail

// Overrides shared by the storage kinds, written in terms of the kind's first() element.
#define SB_VALUE_GET_OVERRIDE(name, U)                                                    \
  U get_##name(int index) const override {                                                \
    if constexpr (sb::value::detail::CanGet<U, T>()) {                                     \
      return sb::value::detail::Convert<U>(first());                                       \
    } else {                                                                              \
      return _value_t_data::get_##name(index);                                            \
    }                                                                                     \
  }
#define SB_VALUE_REF_OVERRIDE(name, U)                                                    \
  const U* ref_##name(int index) const override {                                         \
    if constexpr (std::is_same_v<U, T>) {                                                 \
      return first_ptr();                                                                 \
    } else {                                                                              \
      return _value_t_data::ref_##name(index);                                            \
    }                                                                                     \
  }
#define SB_VALUE_ASSIGN_OVERRIDE(name, U)                                                 \
  void assign_##name(const U& v) override {                                               \
    if constexpr (sb::value::detail::CanAssign<T, U>()) {                                  \
      T converted = sb::value::detail::Convert<T>(v);                                      \
      first_mutable() = std::move(converted);                                             \
    } else {                                                                              \
      _value_t_data::assign_##name(v);                                                    \
    }                                                                                     \
  }
#define SB_VALUE_COMMON_OVERRIDES                                                          \
  const std::type_info& type() const noexcept override { return typeid(T); }              \
  std::int32_t type_code() const noexcept override { return sb::value::detail::TypeCode<T>(); } \
  bool is_object() const noexcept override { return sb::value::detail::kIsObject<T>; }     \
  SB_VALUE_ELEMENT_TYPES(SB_VALUE_GET_OVERRIDE)                                           \
  SB_VALUE_ELEMENT_TYPES(SB_VALUE_REF_OVERRIDE)
// Equality and order of a single element against another payload read with the strict getter.
#define SB_VALUE_SCALAR_COMPARE                                                                  \
  bool equals(const _value_t_data& other) const override {                                       \
    if (other.size() != 1) return false;                                                        \
    return sb::value::detail::ElementEqual(first(), sb::value::detail::Get<T>(other, 0));          \
  }                                                                                              \
  bool less(const _value_t_data& other) const override {                                         \
    return sb::value::detail::ElementLess(first(), sb::value::detail::Get<T>(other, 0));           \
  }

template <class T>
class _value_t_pdata_t;
template <class T>
class _value_t_pcdata_t;
template <class T>
class _value_t_cont_t;

template <class T>
class _value_t_data_t final : public _value_t_data {
 public:
  explicit _value_t_data_t(const T& v) : value_(v) {}
  explicit _value_t_data_t(T&& v) noexcept(std::is_nothrow_move_constructible_v<T>) : value_(std::move(v)) {}

  _value_t_data* clone() const override { return new _value_t_data_t<T>(value_); }
  _value_t_data* make_container() const override { return new _value_t_cont_t<T>(&value_, 1); }
  _value_t_data* get_cdata(int index) const override;
  _value_t_data* get_data(int index) override;
  SB_VALUE_COMMON_OVERRIDES
  SB_VALUE_ELEMENT_TYPES(SB_VALUE_ASSIGN_OVERRIDE)
  SB_VALUE_SCALAR_COMPARE

 private:
  const T& first() const noexcept { return value_; }
  T& first_mutable() noexcept { return value_; }
  const T* first_ptr() const noexcept { return &value_; }

  T value_;
};

template <class T>
class _value_t_pdata_t final : public _value_t_data {
 public:
  explicit _value_t_pdata_t(T* element) noexcept : element_(element) {}

  _value_t_data* clone() const override { return new _value_t_data_t<T>(*element_); }
  _value_t_data* make_container() const override { return new _value_t_cont_t<T>(element_, 1); }
  _value_t_data* get_cdata(int index) const override;
  _value_t_data* get_data(int index) override;
  SB_VALUE_COMMON_OVERRIDES
  SB_VALUE_ELEMENT_TYPES(SB_VALUE_ASSIGN_OVERRIDE)
  SB_VALUE_SCALAR_COMPARE

 private:
  const T& first() const noexcept { return *element_; }
  T& first_mutable() noexcept { return *element_; }
  const T* first_ptr() const noexcept { return element_; }

  T* element_;
};

template <class T>
class _value_t_pcdata_t final : public _value_t_data {
 public:
  explicit _value_t_pcdata_t(const T* element) noexcept : element_(element) {}

  _value_t_data* clone() const override { return new _value_t_data_t<T>(*element_); }
  _value_t_data* make_container() const override { return new _value_t_cont_t<T>(element_, 1); }
  _value_t_data* get_cdata(int index) const override;
  SB_VALUE_COMMON_OVERRIDES
  SB_VALUE_SCALAR_COMPARE

 private:
  const T& first() const noexcept { return *element_; }
  const T* first_ptr() const noexcept { return element_; }

  const T* element_;
};

template <class T>
class _value_t_cont_t final : public _value_t_data {
 public:
  using Storage = sb::value::detail::SequenceStorage<T>;

  _value_t_cont_t() = default;
  explicit _value_t_cont_t(const Storage& items) : items_(items) {}
  _value_t_cont_t(const T* items, std::size_t count) : items_(items, items + count) {}
  template <class It>
  _value_t_cont_t(It first, It last) : items_(first, last) {}

  _value_t_data* clone() const override { return new _value_t_cont_t<T>(items_); }
  _value_t_data* make_container() const override { return clone(); }
  std::uint32_t size() const noexcept override { return static_cast<std::uint32_t>(items_.size()); }
  bool is_container() const noexcept override { return true; }
  _value_t_data* get_cdata(int index) const override {
    check_index(index);
    return new _value_t_pcdata_t<T>(items_.data() + index);
  }
  _value_t_data* get_data(int index) override {
    check_index(index);
    return new _value_t_pdata_t<T>(items_.data() + index);
  }
  void append_value(const _value_t& value) override {
    const _value_t_data* payload = sb::value::detail::PayloadOf(value);
    if (payload == nullptr) sb::value::detail::ThrowBadCast(typeid(void), typeid(T));
    items_.push_back(sb::value::detail::Get<T>(*payload, 0));
  }
#define SB_VALUE_APPEND_OVERRIDE(name, U)      \
  void append_##name(const U& v) override {    \
    if constexpr (std::is_same_v<U, T>) {      \
      items_.push_back(v);                    \
    } else {                                   \
      _value_t_data::append_##name(v);         \
    }                                          \
  }
  SB_VALUE_ELEMENT_TYPES(SB_VALUE_APPEND_OVERRIDE)
#undef SB_VALUE_APPEND_OVERRIDE
  SB_VALUE_COMMON_OVERRIDES
  SB_VALUE_ELEMENT_TYPES(SB_VALUE_ASSIGN_OVERRIDE)

  bool equals(const _value_t_data& other) const override {
    if (other.size() != size()) return false;
    const T* theirs = sb::value::detail::Ref<T>(other, 0);
    for (std::size_t i = 0; i < items_.size(); ++i)
      if (!sb::value::detail::ElementEqual<T>(items_[i], theirs[i])) return false;
    return true;
  }
  bool less(const _value_t_data& other) const override {
    const T* theirs = sb::value::detail::Ref<T>(other, 0);
    const std::size_t n = other.size();
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (i == n) return false;  // other is a proper prefix
      if (sb::value::detail::ElementLess<T>(items_[i], theirs[i])) return true;
      if (sb::value::detail::ElementLess<T>(theirs[i], items_[i])) return false;
    }
    return items_.size() < n;
  }

  const Storage& items() const noexcept { return items_; }

 private:
  void check_index(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= items_.size()) sb::value::detail::ThrowOutOfRange();
  }
  const T& first() const {
    if (items_.empty()) sb::value::detail::ThrowOutOfRange();
    return items_[0];
  }
  T& first_mutable() {
    if (items_.empty()) sb::value::detail::ThrowOutOfRange();
    return items_[0];
  }
  const T* first_ptr() const noexcept { return items_.empty() && !std::is_same_v<T, bool> ? nullptr : items_.data(); }

  Storage items_;
};

template <class T>
_value_t_data* _value_t_data_t<T>::get_cdata(int index) const {
  if (index != 0) sb::value::detail::ThrowOutOfRange();
  return new _value_t_pcdata_t<T>(&value_);
}
template <class T>
_value_t_data* _value_t_data_t<T>::get_data(int index) {
  if (index != 0) sb::value::detail::ThrowOutOfRange();
  return new _value_t_pdata_t<T>(&value_);
}
template <class T>
_value_t_data* _value_t_pdata_t<T>::get_cdata(int index) const {
  if (index != 0) sb::value::detail::ThrowOutOfRange();
  return new _value_t_pcdata_t<T>(element_);
}
template <class T>
_value_t_data* _value_t_pdata_t<T>::get_data(int index) {
  if (index != 0) sb::value::detail::ThrowOutOfRange();
  return new _value_t_pdata_t<T>(element_);
}
template <class T>
_value_t_data* _value_t_pcdata_t<T>::get_cdata(int index) const {
  if (index != 0) sb::value::detail::ThrowOutOfRange();
  return new _value_t_pcdata_t<T>(element_);
}

#undef SB_VALUE_GET_OVERRIDE
#undef SB_VALUE_REF_OVERRIDE
#undef SB_VALUE_ASSIGN_OVERRIDE
#undef SB_VALUE_COMMON_OVERRIDES
#undef SB_VALUE_SCALAR_COMPARE

// The 44 payload classes are instantiated once, in the library.
#define SB_VALUE_EXTERN_TEMPLATES(name, T)        \
  extern template class _value_t_data_t<T>;       \
  extern template class _value_t_pdata_t<T>;      \
  extern template class _value_t_pcdata_t<T>;     \
  extern template class _value_t_cont_t<T>;
SB_VALUE_ELEMENT_TYPES(SB_VALUE_EXTERN_TEMPLATES)
#undef SB_VALUE_EXTERN_TEMPLATES
