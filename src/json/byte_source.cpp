/*
 * Byte sources for the piecewise reader: a file read by position, a borrowed text consumed from
 * its front, and ReadAll, which drains any source into one string until a read returns zero bytes.
 */
#include "json/byte_source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"

namespace qelva::json {

Result<size_t> FileSource::Read(char* buf, size_t size) {
  for (;;) {
    // pread reads at the source's own offset and leaves the descriptor's shared position alone.
    const ssize_t n = ::pread(fd_, buf, size, static_cast<off_t>(offset_));
    if (n >= 0) {
      offset_ += static_cast<uint64_t>(n);
      return static_cast<size_t>(n);
    }
    // A read interrupted by a signal is retried.
    if (errno != EINTR) return Fail("read: " + SystemErrorText(errno), ErrorKind::kIo);
  }
}

Result<size_t> TextSource::Read(char* buf, size_t size) {
  const size_t n = std::min(size, text_.size());
  text_.copy(buf, n);
  text_.remove_prefix(n);
  return n;
}

Result<std::string> ReadAll(ByteSource& source) {
  std::string text;
  char part[16384];
  for (;;) {
    auto n = source.Read(part, sizeof part);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return text;
    text.append(part, *n);
  }
}

}  // namespace qelva::json
