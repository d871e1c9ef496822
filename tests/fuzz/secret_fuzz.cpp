// Opening protected secrets: anything that cannot be opened comes back unchanged, and
// every protected text opens to what was protected.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "store/secrets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const qelva::SecretKey key = qelva::SecretKey::FromSecret("fuzz");
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string opened = qelva::decryptPassword(key, input);
  if (!input.starts_with("enc:") && opened != input) std::abort();
  auto sealed = qelva::encryptPassword(key, input);
  if (!sealed || qelva::decryptPassword(key, *sealed) != input) std::abort();
  return 0;
}
