/*
 * Keeps a secret in one heap buffer of kCapacity plus one bytes, zeroed when made, cleared and
 * destroyed; WipeMemory writes each byte through a volatile pointer, then a signal fence.
 */
#include "services/consent/secret.h"

#include <atomic>
#include <cstring>

namespace sb::consent {

void WipeMemory(void* data, std::size_t size) noexcept {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

SecretText::SecretText() : data_(new char[kCapacity + 1]) { WipeMemory(data_.get(), kCapacity + 1); }

SecretText::~SecretText() { WipeMemory(data_.get(), kCapacity + 1); }

bool SecretText::Append(const char* data, std::size_t size) noexcept {
  // Written as a subtraction so size_ + size cannot overflow; size_ never passes kCapacity, so the
  // difference never wraps.
  if (size > kCapacity - size_) return false;
  std::memcpy(data_.get() + size_, data, size);
  size_ += size;
  data_[size_] = '\0';
  return true;
}

void SecretText::Clear() noexcept {
  WipeMemory(data_.get(), kCapacity + 1);
  size_ = 0;
}

}  // namespace sb::consent
