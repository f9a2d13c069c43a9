#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "host/frame_buffer.h"

namespace sb::host {
namespace {

// The size of a huge page on x86-64 and most other systems; a mapping in whole ones of them can
// be backed by them.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t PageSize() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t RoundUp(std::size_t n, std::size_t unit) { return (n + unit - 1) / unit * unit; }

}  // namespace

bool TFrameBuffer::Reserve(std::size_t capacity, std::size_t limit) {
  if (capacity <= capacity_) return true;
  // Grow geometrically, so that a long frame is remapped only a few times, but never past what
  // the frame can hold.
  std::size_t target = std::min(std::max(capacity, 2 * capacity_), std::max(capacity, limit));
  const std::size_t whole_pages = RoundUp(std::max(capacity, limit), PageSize());
  target = std::min(RoundUp(target, kHugePage), whole_pages);
  void* block = nullptr;
  if (data_ == nullptr) {
    block = mmap(nullptr, target, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  } else {
    // The kernel moves the pages, not their contents.
    block = mremap(data_, capacity_, target, MREMAP_MAYMOVE);
  }
  if (block == MAP_FAILED) return false;
#ifdef MADV_HUGEPAGE
  (void)madvise(block, target, MADV_HUGEPAGE);
#endif
  data_ = static_cast<char*>(block);
  capacity_ = target;
  return true;
}

const char* TFrameBuffer::Discard(const char* begin, const char* end) noexcept {
  if (!Holds(begin) || end <= begin) return begin;
  const auto page = PageSize();
  const auto first = RoundUp(reinterpret_cast<std::uintptr_t>(begin), page);
  const auto last = reinterpret_cast<std::uintptr_t>(std::min<const char*>(end, data_ + capacity_)) / page * page;
  if (first < last) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
  return first < last ? reinterpret_cast<const char*>(last) : begin;
}

void TFrameBuffer::Clear() noexcept {
  if (data_ != nullptr) munmap(data_, capacity_);
  data_ = nullptr;
  capacity_ = 0;
  reserved_ = 0;
}

}  // namespace sb::host
