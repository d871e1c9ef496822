// Text packed to travel inside a page: gzip-compressed, then base64, so that a large
// document costs the browser a few megabytes to read instead of tens, and the packed text
// holds no character that could end a script element ("<" never appears in base64).
// The page unpacks it with the browser's DecompressionStream('gzip').
//
//   PackedText packed;
//   if (auto s = packed.Add(entry); !s) return s;   // as often as needed
//   Result<std::string> base64 = std::move(packed).Finish();
//
// Thread-safe: one object per thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qelva {

class PackedText final {
 public:
  PackedText();
  ~PackedText();
  PackedText(const PackedText&) = delete;
  PackedText& operator=(const PackedText&) = delete;

  // Compresses `text` after what was added before. Fails only when zlib runs out of
  // memory; the object is then of no further use.
  [[nodiscard]] Status Add(std::string_view text);

  // How many bytes were added so far, unpacked: the offset the next Add starts at.
  size_t size() const { return added_; }

  // The gzip stream of everything added, as base64 (RFC 4648, padded, no line breaks).
  [[nodiscard]] Result<std::string> Finish() &&;

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;  // null once initialisation failed
  std::string compressed_;
  size_t added_ = 0;
};

// `bytes` as base64 (RFC 4648, padded, no line breaks).
std::string Base64(std::string_view bytes);

}  // namespace qelva
