/*
 * Keeps bytes in a private anonymous mapping. Reserve creates it with mmap and grows it with
 * mremap, which may move it, so pointers taken from data() do not survive growth. Append doubles
 * the capacity when needed, and the destructor and move assignment unmap what the buffer holds.
 */
#include "base/page_buffer.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include <sys/mman.h>

namespace qelva {
namespace {

size_t PageRounded(size_t n) {
  static const size_t kPageSize = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192, and 0 stays 0.
  return (n + kPageSize - 1) / kPageSize * kPageSize;
}

}  // namespace

PageBuffer::PageBuffer(size_t size) {
  Reserve(size);
  size_ = size;  // fresh anonymous pages read as zeros
}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

PageBuffer::~PageBuffer() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
}

void PageBuffer::Reserve(size_t capacity) {
  // A request of zero on an empty buffer returns here, so no zero-length mapping is ever
  // attempted.
  if (capacity <= capacity_) return;
  const size_t mapped = PageRounded(capacity);
  void* p = data_ == nullptr ? ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                             : ::mremap(data_, capacity_, mapped, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
  capacity_ = mapped;
}

void PageBuffer::Append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (size_ + bytes.size() > capacity_) {
    // Growth is at least double the current capacity, and never less than 64 KiB: a first 10-byte
    // append maps 65536 bytes.
    Reserve(std::max({size_ + bytes.size(), 2 * capacity_, size_t{64} << 10}));
  }
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

}  // namespace qelva
