#include <windows.h>

#include <algorithm>
#include <cstdint>

#include "host/frame_buffer.h"

namespace sb::host {
namespace {

constexpr std::size_t kPage = 4096;

std::size_t RoundUp(std::size_t n, std::size_t unit) { return (n + unit - 1) / unit * unit; }

}  // namespace

bool TFrameBuffer::Reserve(std::size_t capacity, std::size_t limit) {
  if (capacity <= capacity_) return true;
  const std::size_t most = RoundUp(std::max(capacity, limit), kPage);
  if (data_ == nullptr) {
    // The address space of the whole frame is set aside at once (it costs no memory), so that
    // the buffer grows in place; memory is committed as the text arrives.
    void* block = VirtualAlloc(nullptr, most, MEM_RESERVE, PAGE_NOACCESS);
    if (block == nullptr) return false;
    data_ = static_cast<char*>(block);
    reserved_ = most;
  }
  if (capacity > reserved_) return false;
  const std::size_t target = std::min(RoundUp(std::max(capacity, 2 * capacity_), kPage), reserved_);
  if (VirtualAlloc(data_ + capacity_, target - capacity_, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
    if (capacity_ == 0) Clear();
    return false;
  }
  capacity_ = target;
  return true;
}

const char* TFrameBuffer::Discard(const char* begin, const char* end) noexcept {
  if (!Holds(begin) || end <= begin) return begin;
  const auto first = RoundUp(reinterpret_cast<std::uintptr_t>(begin), kPage);
  const auto last = reinterpret_cast<std::uintptr_t>(std::min<const char*>(end, data_ + capacity_)) / kPage * kPage;
  if (first < last) (void)VirtualFree(reinterpret_cast<void*>(first), last - first, MEM_DECOMMIT);
  return first < last ? reinterpret_cast<const char*>(last) : begin;
}

void TFrameBuffer::Clear() noexcept {
  if (data_ != nullptr) VirtualFree(data_, 0, MEM_RELEASE);
  data_ = nullptr;
  capacity_ = 0;
  reserved_ = 0;
}

}  // namespace sb::host
