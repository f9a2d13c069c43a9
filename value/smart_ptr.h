// Intrusive reference counting for shared heap objects.
//
// SmartPtrObj keeps its own reference count; SmartPtr<T> is a one-pointer handle that adds a
// reference when it takes an object and drops one when it lets go. The last handle to let go
// deletes the object through its virtual destructor. A new object starts with count 0 and is
// owned by nobody until the first handle takes it.
//
// Counts change only by atomic operations, so handles to one object may be copied and released
// concurrently. One handle must not be assigned in one thread while another thread reads it.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

class SmartPtrObj {
 public:
  SmartPtrObj() noexcept = default;
  // A copy is a new object: it starts unowned, whatever the count of the source.
  SmartPtrObj(const SmartPtrObj&) noexcept {}
  SmartPtrObj& operator=(const SmartPtrObj&) noexcept { return *this; }
  virtual ~SmartPtrObj() = default;

  // Run-time type name of the most-derived class, " {0x", the address of this SmartPtrObj part in
  // lower-case hexadecimal without leading zeros, and "}". On Linux the type name is demangled.
  virtual std::string describe() const;

  // Counting primitives (also usable on a null pointer). Drop deletes the object at count 0.
  static void add_ref(const SmartPtrObj* object) noexcept {
    if (object != nullptr) object->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  static void drop_ref(const SmartPtrObj* object) noexcept {
    if (object != nullptr && object->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete object;
  }

  // Current number of handles (a snapshot; for diagnostics and tests).
  std::int32_t ref_count() const noexcept { return refs_.load(std::memory_order_relaxed); }

 private:
  mutable std::atomic<std::int32_t> refs_{0};
};

template <class T>
class SmartPtr {
  static_assert(std::is_base_of_v<SmartPtrObj, std::remove_cv_t<T>>,
                "SmartPtr holds SmartPtrObj and classes derived from it");

 public:
  using element_type = T;

  SmartPtr() noexcept = default;
  SmartPtr(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor)
  SmartPtr(T* object) noexcept : ptr_(object) { add(object); }  // NOLINT(google-explicit-constructor)
  SmartPtr(const SmartPtr& other) noexcept : ptr_(other.get()) { add(ptr_.load(std::memory_order_relaxed)); }
  SmartPtr(SmartPtr&& other) noexcept : ptr_(other.ptr_.exchange(nullptr, std::memory_order_acq_rel)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  SmartPtr(const SmartPtr<U>& other) noexcept : ptr_(other.get()) {  // NOLINT(google-explicit-constructor)
    add(ptr_.load(std::memory_order_relaxed));
  }
  ~SmartPtr() { reset(); }

  // Adds the new reference, exchanges the pointer, then drops the old reference: self-assignment
  // and assignment between handles of one object never let the count reach 0 in between.
  SmartPtr& operator=(const SmartPtr& other) noexcept { return assign(other.get()); }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  SmartPtr& operator=(const SmartPtr<U>& other) noexcept {
    return assign(other.get());
  }
  SmartPtr& operator=(T* object) noexcept { return assign(object); }
  SmartPtr& operator=(SmartPtr&& other) noexcept {
    if (this != &other) {
      T* taken = other.ptr_.exchange(nullptr, std::memory_order_acq_rel);
      drop(ptr_.exchange(taken, std::memory_order_acq_rel));
    }
    return *this;
  }

  // Empties the handle before dropping the reference, so a destructor that reaches this handle
  // again finds it already empty.
  void reset() noexcept { drop(ptr_.exchange(nullptr, std::memory_order_acq_rel)); }

  T* get() const noexcept { return ptr_.load(std::memory_order_relaxed); }
  T* operator->() const noexcept { return get(); }
  T& operator*() const noexcept { return *get(); }
  explicit operator bool() const noexcept { return get() != nullptr; }

  friend bool operator==(const SmartPtr& a, const SmartPtr& b) noexcept { return a.get() == b.get(); }
  // Handles order by the address they hold (a total order), so they can be keys of
  // ordered containers.
  friend std::strong_ordering operator<=>(const SmartPtr& a, const SmartPtr& b) noexcept {
    return std::compare_three_way()(a.get(), b.get());
  }

 private:
  static void add(T* object) noexcept { SmartPtrObj::add_ref(static_cast<const SmartPtrObj*>(object)); }
  static void drop(T* object) noexcept { SmartPtrObj::drop_ref(static_cast<const SmartPtrObj*>(object)); }
  SmartPtr& assign(T* object) noexcept {
    add(object);
    drop(ptr_.exchange(object, std::memory_order_acq_rel));
    return *this;
  }

  std::atomic<T*> ptr_{nullptr};
};

namespace sb {
// Human-readable form of a run-time type name (demangled where the platform mangles).
std::string TypeName(const std::type_info& type);
}  // namespace sb
