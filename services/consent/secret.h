// Secrets typed by the user (a token PIN): held in one fixed buffer that is overwritten before it
// is released, never copied, never grown (growing would leave the old buffer behind).
#pragma once

#include <cstddef>
#include <memory>

namespace sb::consent {

// Overwrites `size` bytes at `data` in a way the compiler does not remove.
void WipeMemory(void* data, std::size_t size) noexcept;

class SecretText {
 public:
  static constexpr std::size_t kCapacity = 256;

  SecretText();
  ~SecretText();
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  // False (and nothing appended) when the text would pass kCapacity.
  [[nodiscard]] bool Append(const char* data, std::size_t size) noexcept;
  [[nodiscard]] bool Append(char c) noexcept { return Append(&c, 1); }
  void Clear() noexcept;

  // Always terminated by a zero byte.
  const char* c_str() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

}  // namespace sb::consent
