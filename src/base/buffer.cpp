/*
 * Manages wiped_buffer storage: allocate reserves n + 1 zeroed bytes, reset wipes all of them
 * before freeing, and moves transfer the block, leaving the source empty.
 */
#include "base/buffer.h"

#include <cstdlib>
#include <cstring>

#include "base/wipe.h"

wiped_buffer::wiped_buffer(wiped_buffer&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

wiped_buffer& wiped_buffer::operator=(wiped_buffer&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

bool wiped_buffer::allocate(size_t n) {
  reset();
  size_t total = 0;
  // With n = SIZE_MAX, n + 1 would wrap to 0, so the buffer stays empty instead.
  if (__builtin_add_overflow(n, size_t{1}, &total)) return false;
  data_ = static_cast<char*>(calloc(total, 1));
  if (data_ == nullptr) return false;
  size_ = n;
  return true;
}

void wiped_buffer::reset() {
  if (data_ != nullptr) {
    secure_wipe(data_, size_ + 1);
    free(data_);
  }
  data_ = nullptr;
  size_ = 0;
}

void wiped_buffer::truncate(size_t n) {
  if (data_ == nullptr || n >= size_) return;
  // Only the tail is wiped, including data_[n], which then serves as the terminating NUL.
  secure_wipe(data_ + n, size_ - n);
  size_ = n;
}
