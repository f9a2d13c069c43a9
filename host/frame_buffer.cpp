/*
 * Moves a frame buffer's memory from one object to another, leaving the source empty so that its
 * destructor gives nothing back.
 */
#include "host/frame_buffer.h"

#include <utility>

namespace sb::host {

TFrameBuffer::TFrameBuffer(TFrameBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      reserved_(std::exchange(other.reserved_, 0)) {}

TFrameBuffer& TFrameBuffer::operator=(TFrameBuffer&& other) noexcept {
  if (this != &other) {
    // The memory held before is given back first; otherwise it would stay mapped with nothing left
    // to free it.
    Clear();
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    reserved_ = std::exchange(other.reserved_, 0);
  }
  return *this;
}

}  // namespace sb::host
