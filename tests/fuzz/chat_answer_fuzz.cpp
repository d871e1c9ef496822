// The chat-completion answer reader: any body becomes meanings or an error text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "scan/ai_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  (void)qelva::ReadChatAnswer(200, body);
  return 0;
}
