// Protection of stored secrets (connection passwords, the AI key).
//
// A protected secret is "enc:" followed by lowercase hex of a 12-byte random nonce, the
// AES-256-GCM ciphertext and the 16-byte tag, under one key derived from QELVA_SECRET.
// Opening is forgiving: anything that is not a protected form this key can open comes
// back unchanged, so plain values in older or hand-edited files keep working.
//
// Thread-safe: no shared state; a SecretKey is an immutable value once built.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qelva {

struct SecretKey {
  std::array<unsigned char, 32> bytes{};

  // SHA-256 of `secret` taken byte for byte; of the fallback pass phrase when empty.
  static SecretKey FromSecret(std::string_view secret);
  // FromSecret of ReadEnvironment().secret (QELVA_SECRET; unset counts as empty).
  static SecretKey FromEnvironment();
};

// The protected form of `text`; the empty text stays empty. Fails only when the random
// source or the cipher fails, and then returns no text at all (never the secret itself).
[[nodiscard]] Result<std::string> encryptPassword(const SecretKey& key, std::string_view text);

// The secret inside a protected form. Every other input, and every protected form that
// cannot be opened (bad hex, too short, altered, another key), comes back unchanged.
std::string decryptPassword(const SecretKey& key, std::string_view text);

}  // namespace qelva
