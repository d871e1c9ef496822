// The Retry-After reader: any header value becomes a bounded wait or none.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "scan/retry_after.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  if (auto wait = qelva::ParseRetryAfter(value, now)) {
    if (*wait < std::chrono::milliseconds::zero() || *wait > std::chrono::hours(24)) std::abort();
  }
  return 0;
}
