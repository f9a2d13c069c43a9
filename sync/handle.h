// THandle owns one system handle and closes it.
//
// The empty value is the all-bits-set handle (InvalidValue()); a null handle counts as empty too.
// Code that creates a system object sets the handle empty first, so that a failed creation leaves
// nothing to close. On Linux a handle points to an sb::platform::KernelObject and closing it
// deletes that object.
#pragma once

#include <cstdint>

class THandle {
 public:
  using native_type = void*;

  static native_type InvalidValue() noexcept {
    return reinterpret_cast<native_type>(~std::uintptr_t{0});
  }

  THandle() noexcept : handle_(InvalidValue()) {}
  explicit THandle(native_type handle) noexcept : handle_(handle) {}
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  // Closes the handle. A failure to close cannot be reported from a destructor and is ignored.
  ~THandle();

  native_type Get() const noexcept { return handle_; }
  bool IsEmpty() const noexcept { return handle_ == nullptr || handle_ == InvalidValue(); }
  // Replaces the stored handle without closing the previous one.
  void Attach(native_type handle) noexcept { handle_ = handle; }

  // Closes a non-empty handle and makes it empty. On failure throws ESystemException with the
  // system's code and keeps the handle. Closing an empty handle does nothing.
  void Close();

 protected:
  native_type handle_;
};
