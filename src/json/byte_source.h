// Where a piecewise JSON reader's bytes come from: an open file read with pread, a text held
// elsewhere, or nothing at all.
//
// Thread-safe: a source belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qelva::json {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `size` next bytes into `buf`; 0 at the end of the text.
  [[nodiscard]] virtual Result<size_t> Read(char* buf, size_t size) = 0;
};

// The bytes of an open file from `offset` on, read with pread: several sources can share
// one descriptor. The descriptor must outlive the source.
class FileSource final : public ByteSource {
 public:
  FileSource(int fd, uint64_t offset) : fd_(fd), offset_(offset) {}
  Result<size_t> Read(char* buf, size_t size) override;

 private:
  int fd_;
  uint64_t offset_;
};

// No bytes at all.
class EmptySource final : public ByteSource {
 public:
  Result<size_t> Read(char*, size_t) override { return 0; }
};

// The bytes of a text held elsewhere, which must outlive the source.
class TextSource final : public ByteSource {
 public:
  explicit TextSource(std::string_view text) : text_(text) {}
  Result<size_t> Read(char* buf, size_t size) override;

 private:
  std::string_view text_;
};

// Everything left in `source`.
[[nodiscard]] Result<std::string> ReadAll(ByteSource& source);

}  // namespace qelva::json
