// Memory for the text of one large request frame.
//
// A large frame gets memory of its own from the system (on Linux advised to be backed by huge
// pages, since touching fresh memory page by page is what a large frame costs most), grown in
// place as the text arrives: what was read is never copied to a larger block. Long texts of the
// parsed request stay where they were read (see framing.h), so the buffer lives as long as the
// request; parts of it can be given back earlier, once a text in them has been handed on.
#pragma once

#include <cstddef>

namespace sb::host {

class TFrameBuffer {
 public:
  TFrameBuffer() noexcept = default;
  ~TFrameBuffer() { Clear(); }
  TFrameBuffer(TFrameBuffer&& other) noexcept;
  TFrameBuffer& operator=(TFrameBuffer&& other) noexcept;
  TFrameBuffer(const TFrameBuffer&) = delete;
  TFrameBuffer& operator=(const TFrameBuffer&) = delete;

  // Makes room for at least `capacity` bytes, keeping the bytes held so far. `limit` is the most
  // the buffer will ever be asked to hold (the frame's length): memory is set aside for no more
  // than that. False when the memory cannot be had; the buffer is unchanged then.
  [[nodiscard]] bool Reserve(std::size_t capacity, std::size_t limit);

  char* data() const noexcept { return data_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return data_ == nullptr; }
  // Whether `p` points into the buffer.
  bool Holds(const char* p) const noexcept { return data_ != nullptr && p >= data_ && p < data_ + capacity_; }

  // Gives back the memory of the whole pages that lie inside [begin, end), a range in the buffer.
  // Their bytes must not be read again. Returns where the next range to give back may start: the
  // start of the page that holds `end` (or `begin` when no page was given back).
  const char* Discard(const char* begin, const char* end) noexcept;

  // Gives all the memory back.
  void Clear() noexcept;

 private:
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t reserved_ = 0;  // Windows: address space set aside for the frame
};

}  // namespace sb::host
