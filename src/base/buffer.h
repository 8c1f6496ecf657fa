#pragma once
// Heap bytes that are overwritten with zeros before they are freed, so that file
// contents, network answers and settings never outlive their use in memory.
// The buffer always holds size() + 1 bytes, the last one NUL.
#include <cstddef>

class wiped_buffer {
 public:
  wiped_buffer() = default;
  wiped_buffer(const wiped_buffer&) = delete;
  wiped_buffer& operator=(const wiped_buffer&) = delete;
  wiped_buffer(wiped_buffer&& other) noexcept;
  wiped_buffer& operator=(wiped_buffer&& other) noexcept;
  ~wiped_buffer() { reset(); }

  // Replaces the contents with n + 1 zero bytes; false when the allocation fails
  // or n + 1 overflows (the buffer is then empty).
  [[nodiscard]] bool allocate(size_t n);
  // Wipes and frees; afterwards data() is null and size() 0.
  void reset();
  // Shortens the visible length (the bytes beyond are zeroed); n <= size().
  void truncate(size_t n);

  char* data() { return data_; }
  const char* data() const { return data_; }
  const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(data_); }
  size_t size() const { return size_; }
  bool empty() const { return data_ == nullptr; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
};
