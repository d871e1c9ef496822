// A growable byte buffer in an anonymous memory mapping of its own. Growing moves pages
// instead of copying bytes (mremap), and dropping the buffer gives its memory back to the
// system at once, whatever the allocator would keep for later: for large, short-lived
// tables that should not raise a long-running process's resident size for good.
//
// Thread-safe: a buffer belongs to one thread. Out of memory throws std::bad_alloc, as the
// standard containers do.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

namespace qelva {

class PageBuffer final {
 public:
  PageBuffer() = default;
  // `size` zero bytes.
  explicit PageBuffer(size_t size);
  PageBuffer(PageBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer();

  char* data() { return data_; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }

  void Append(std::string_view bytes);

 private:
  void Reserve(size_t capacity);

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;  // bytes mapped
};

}  // namespace qelva
