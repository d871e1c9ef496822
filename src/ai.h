// The chat-completion client that proposes a short Chinese meaning for every column.
//
// Thread-safe: an aiClient is immutable once built; the settings endpoint replaces the
// current client whole, and a scan keeps the client it took to its end.
#pragma once

#include <map>
#include <string>

#include "error.h"
#include "records.h"
#include "store.h"

namespace qelva {

struct aiClient {
  std::string APIKey;   // bearer token; empty means inference is not configured
  std::string BaseURL;  // "/v1/chat/completions" is appended as it stands
  std::string Model;
  std::string Prompt;   // the system message
};

}  // namespace qelva
