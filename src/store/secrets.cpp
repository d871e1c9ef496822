/*
 * Protects stored secrets with AES-256-GCM through OpenSSL's EVP interface. FromSecret hashes the
 * secret with SHA-256 into the 32-byte key. encryptPassword draws a random nonce, seals the text,
 * appends the tag and hex-encodes the prefix, nonce and sealed bytes. decryptPassword undoes those
 * steps and lets Open check the tag, returning its input unchanged at the first step that fails.
 * UpdateAll feeds long inputs in int-sized pieces, and OpenSslText turns the OpenSSL error queue
 * into messages.
 */
#include "store/secrets.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <optional>
#include <utility>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/owner.h"
#include "base/text.h"
#include "store/config.h"

namespace qelva {
namespace {

constexpr std::string_view kPrefix = "enc:";
constexpr std::string_view kFallbackPassPhrase = "fallback-pass-phrase";
// Twelve bytes is the GCM nonce length set through EVP_CTRL_GCM_SET_IVLEN on both sides, so both
// sides must agree on this value.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// EVP update calls take an int length; longer inputs go through in pieces.
constexpr size_t kChunk = size_t{1} << 30;

using CipherCtx = Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using MdCtx = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;

// The OpenSSL error queue's latest entry, for messages; clears the queue.
std::string OpenSslText(std::string_view what) {
  std::string message = "crypto: " + std::string(what);
  // ERR_get_error removes and returns the oldest queued code; 0 means the queue was empty, and the
  // message then names only `what`.
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    message += ": ";
    message += buf;
  }
  // Emptying the queue keeps stale entries from showing up in the message of a later failure.
  ERR_clear_error();
  return message;
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::optional<std::string> DecodeHex(std::string_view hex) {
  // Hex with an odd length cannot be whole bytes, so decryptPassword gives such a value back
  // unchanged.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = HexDigitValue(hex[2 * i]);
    const int lo = HexDigitValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Each pair of digits makes one byte, high digit first: "3f" gives 3*16+15 = 63.
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// Runs `input` through an initialised encrypting or decrypting context into `out`
// (which has room for it: GCM output is as long as its input).
bool UpdateAll(EVP_CIPHER_CTX* ctx, bool encrypt, const unsigned char* input, size_t size,
               unsigned char* out) {
  size_t done = 0;
  while (done < size) {
    // Each piece holds at most 2^30 bytes, so it fits in an int; an input of 3*2^30 bytes takes
    // three calls.
    const int piece = static_cast<int>(std::min(kChunk, size - done));
    int written = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, out + done, &written, input + done, piece)
                           : EVP_DecryptUpdate(ctx, out + done, &written, input + done, piece);
    // GCM writes exactly as many bytes as it is given, so any other count is treated as a failure.
    if (ok != 1 || written != piece) return false;
    done += static_cast<size_t>(piece);
  }
  return true;
}

// The opened secret, or nothing when `sealed` (ciphertext + tag) does not open.
std::optional<std::string> Open(const SecretKey& key, std::string_view nonce,
                                std::string_view sealed) {
  // Anything shorter than a tag cannot be opened; exactly 16 bytes means an empty ciphertext.
  if (sealed.size() < kTagSize) return std::nullopt;
  const std::string_view ciphertext = sealed.substr(0, sealed.size() - kTagSize);
  std::string tag(sealed.substr(ciphertext.size()));

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  // The cipher is chosen first and the nonce length set next, because the key and nonce can only
  // be given after that.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), Bytes(nonce)) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::string plain(ciphertext.size(), '\0');
  // The expected tag must be set before EVP_DecryptFinal_ex, which is where it gets compared.
  if (!UpdateAll(ctx.get(), false, Bytes(ciphertext), ciphertext.size(),
                 reinterpret_cast<unsigned char*>(plain.data())) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          tag.data()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  int final_len = 0;
  unsigned char final_block[16];
  // The plaintext from UpdateAll is dropped unless the tag matches, so a wrong key or altered
  // bytes never return text.
  if (EVP_DecryptFinal_ex(ctx.get(), final_block, &final_len) != 1) {  // tag mismatch
    ERR_clear_error();
    return std::nullopt;
  }
  return plain;
}

}  // namespace

SecretKey SecretKey::FromSecret(std::string_view secret) {
  // An empty or unset secret still yields a fixed key, so sealing and opening always have a key.
  if (secret.empty()) secret = kFallbackPassPhrase;
  SecretKey key;
  unsigned int size = 0;
  MdCtx ctx(EVP_MD_CTX_new());
  // SHA-256 over memory fails only when OpenSSL cannot allocate; there is no sensible way
  // to go on without the key.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), secret.data(), secret.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), key.bytes.data(), &size) != 1 || size != key.bytes.size()) {
    std::abort();
  }
  return key;
}

SecretKey SecretKey::FromEnvironment() { return FromSecret(ReadEnvironment().secret); }

Result<std::string> encryptPassword(const SecretKey& key, std::string_view text) {
  if (text.empty()) return std::string();

  unsigned char nonce[kNonceSize];
  // A fresh nonce on each call makes sealing the same text twice give different forms.
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) {
    return Fail(OpenSslText("no random nonce for protecting a secret"));
  }

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(OpenSslText("cannot create a cipher context"));
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) != 1) {
    return Fail(OpenSslText("cannot set up AES-256-GCM"));
  }

  // The ciphertext takes the first text.size() bytes and the tag fills the last 16.
  std::string sealed(text.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  if (!UpdateAll(ctx.get(), true, Bytes(text), text.size(), out)) {
    return Fail(OpenSslText("encrypting a secret failed"));
  }
  int final_len = 0;
  // GCM adds no bytes at the final step, and the tag can only be read once that step is done.
  if (EVP_EncryptFinal_ex(ctx.get(), out + text.size(), &final_len) != 1 || final_len != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out + text.size()) != 1) {
    return Fail(OpenSslText("encrypting a secret failed"));
  }

  std::string result;
  // A 5-byte text gives 21 sealed bytes, so 4 + 2*(12+21) = 70 characters.
  result.reserve(kPrefix.size() + 2 * (kNonceSize + sealed.size()));
  result += kPrefix;
  result += HexEncode(std::string_view(reinterpret_cast<const char*>(nonce), kNonceSize));
  result += HexEncode(sealed);
  return result;
}

std::string decryptPassword(const SecretKey& key, std::string_view text) {
  // A value without the prefix is taken as a plain value and returned as it is.
  if (!text.starts_with(kPrefix)) return std::string(text);
  const std::optional<std::string> raw = DecodeHex(text.substr(kPrefix.size()));
  // Too short to hold a nonce means it is not a protected form.
  if (!raw || raw->size() < kNonceSize) return std::string(text);
  const std::string_view bytes(*raw);
  std::optional<std::string> plain =
      Open(key, bytes.substr(0, kNonceSize), bytes.substr(kNonceSize));
  if (!plain) return std::string(text);
  return std::move(*plain);
}

}  // namespace qelva
