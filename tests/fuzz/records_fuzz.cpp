// Request bodies read into every record the API accepts, and re-encoded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.h"
#include "store/config.h"
#include "store/records.h"

namespace {

template <class T>
void RoundTrip(std::string_view input) {
  T record{};
  (void)qelva::json::DecodeFirstValue(input, record);
  // Whatever was read encodes, and reads back to the same text.
  auto text = qelva::json::Encode(record);
  if (!text) return;  // raw sample values may hold numbers the writer refuses
  T again{};
  if (!qelva::json::DecodeText(*text, again)) std::abort();
  if (qelva::json::Encode(again).value() != *text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  RoundTrip<qelva::Connection>(input);
  RoundTrip<qelva::Config>(input);
  RoundTrip<qelva::Comment>(input);
  RoundTrip<qelva::Schema>(input);
  qelva::json::Writer w;
  w.Raw(input);
  (void)std::move(w).Finish();
  return 0;
}
