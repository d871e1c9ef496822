// A byte source that hands its text over one byte per read, so that every value a reader
// takes from it crosses buffer refills.
#pragma once

#include <string_view>

#include "json/stream_reader.h"

namespace qelva::testing {

class DripSource final : public json::ByteSource {
 public:
  explicit DripSource(std::string_view text) : text_(text) {}
  Result<size_t> Read(char* buf, size_t size) override {
    if (text_.empty() || size == 0) return 0;
    buf[0] = text_[0];
    text_.remove_prefix(1);
    return 1;
  }

 private:
  std::string_view text_;
};

}  // namespace qelva::testing
