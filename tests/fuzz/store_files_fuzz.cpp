// The store's file decoders: connections, scans and comments files.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "store/records.h"
#include "store/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The same bytes are decoded as each kind of stored file. Decode failures are ignored; only a
  // crash inside a decoder or encoder counts.
  std::vector<qelva::Connection> conns;
  (void)qelva::json::DecodeText(input, conns);
  (void)qelva::json::Encode(conns, qelva::json::Style::kIndented);
  std::vector<qelva::ScanRecord> scans;
  (void)qelva::json::DecodeText(input, scans);
  // A scan's SchemaJSON is a text of its own, decoded separately as a Schema.
  for (const auto& s : scans) {
    qelva::Schema schema;
    (void)qelva::json::DecodeText(s.SchemaJSON, schema);
  }
  qelva::CommentMap comments;
  (void)qelva::json::DecodeText(input, comments);
  (void)qelva::json::Encode(comments, qelva::json::Style::kIndented);
  return 0;
}
