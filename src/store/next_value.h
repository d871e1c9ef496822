// One value of a file read piece by piece, taken whole: the stream reader hands it over
// raw and the DOM reader parses it, which checks it. Shared by the store's piecewise
// readers (the scans file, the comments file, a schema text).
//
// Thread-safe: the reader, parser and buffer belong to the caller's thread.
#pragma once

#include <string>

#include "base/error.h"
#include "json/json.h"
#include "json/stream_reader.h"

namespace qelva {

// The next value of `reader`, read into `raw` and parsed by `parser`; it lives until the
// parser's next use.
[[nodiscard]] inline Result<json::Value> ParseNextValue(json::StreamReader& reader,
                                                        json::Reparser& parser, std::string& raw) {
  raw.clear();
  if (auto s = reader.SkipValue(&raw); !s) return std::unexpected(s.error());
  return parser.Parse(raw);
}

}  // namespace qelva
