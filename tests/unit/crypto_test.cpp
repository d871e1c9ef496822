/*
 * Tests the password protection: SecretKey derives a 32-byte key as the SHA-256 of a secret, taken
 * from the argument or the QELVA_SECRET variable. encryptPassword seals a text with AES-GCM into
 * "enc:" followed by lower-case hex of nonce, ciphertext and tag. decryptPassword reverses this
 * and hands back any input it cannot open unchanged, so a value that was never protected still
 * reads as itself.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/secrets.h"
#include "support/environment.h"

namespace qelva {
namespace {

// Writes each byte as two lower-case hex digits, high nibble first, so a key compares with the
// 64-character digests written in the tests.
std::string ToHex(const std::array<unsigned char, 32>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

// Seals text with encryptPassword. A failure is recorded as a test failure with its message, and
// the empty string returned lets the calling test go on to its other checks.
std::string Protect(const SecretKey& key, std::string_view text) {
  auto protected_text = encryptPassword(key, text);
  EXPECT_TRUE(protected_text.has_value()) << protected_text.error().message;
  return protected_text.value_or("");
}

TEST(SecretKey, DerivesSha256OfSecretOrFallback) {
  // Digests computed independently with `printf %s ... | sha256sum`.
  const std::string fallback = "40b4ca88ae07cfca1e84e1862e6c8e3cb9d761bb68f339f527bbfa1592ec63bd";
  // An empty secret derives the same key as the fixed fallback phrase, so an absent secret still
  // yields a key.
  EXPECT_EQ(ToHex(SecretKey::FromSecret("").bytes), fallback);
  EXPECT_EQ(ToHex(SecretKey::FromSecret("fallback-pass-phrase").bytes), fallback);
  EXPECT_EQ(ToHex(SecretKey::FromSecret("h\xc3\xa9llo secret").bytes),
            "7e3750cfb90328212c3e99f8a12b08b1f84dd5a370889a7f145e9320ed714616");
  // Taken byte for byte: blanks are part of the secret.
  EXPECT_NE(SecretKey::FromSecret(" x").bytes, SecretKey::FromSecret("x").bytes);
}

TEST(SecretKey, FromEnvironmentReadsQelvaSecret) {
  // Starts with the variable having no value. Unset and empty both give the key of an empty
  // secret, and only a non-empty value is hashed as given.
  testing::ScopedVariable secret("QELVA_SECRET", std::nullopt);
  EXPECT_EQ(SecretKey::FromEnvironment().bytes, SecretKey::FromSecret("").bytes);
  secret.Set("");
  EXPECT_EQ(SecretKey::FromEnvironment().bytes, SecretKey::FromSecret("").bytes);
  secret.Set("s3cret");
  EXPECT_EQ(SecretKey::FromEnvironment().bytes, SecretKey::FromSecret("s3cret").bytes);
}

TEST(Crypto, RoundTripsEveryText) {
  const SecretKey key = SecretKey::FromSecret("round-trip");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"ascii", "p@ss w0rd;host=x"},
      {"chinese", "数据库密码：秘密"},
      {"one byte", "x"},
      {"nul bytes", std::string("a\0b\0\0c", 6)},
      {"invalid utf-8", "\xff\xfe\x80"},
      {"looks protected", "enc:00112233"},
      {"1 MB", std::string(1 << 20, 'z')},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    const std::string sealed = Protect(key, text);
    if (text.empty()) {
      EXPECT_EQ(sealed, "");
    } else {
      EXPECT_TRUE(sealed.starts_with("enc:"));
      // A sealed text is the four-character prefix plus two hex digits per byte of a 12-byte
      // nonce, a ciphertext as long as the text, and a 16-byte tag: 4 + 2 × (28 + n). An empty
      // text is not sealed at all and stays empty.
      EXPECT_EQ(sealed.size(), 4 + 2 * (28 + text.size()));
      EXPECT_EQ(sealed.find_first_not_of("0123456789abcdef", 4), std::string::npos);
    }
    EXPECT_EQ(decryptPassword(key, sealed), text);
  }
}

TEST(Crypto, OpensAValueSealedByAnotherAesGcmImplementation) {
  // Made with Python's cryptography AESGCM: key SHA-256("fallback-pass-phrase"), nonce twelve
  // 0x01 bytes, plaintext "秘密", no associated data.
  const std::string sealed =
      "enc:0101010101010101010101017cf32c1aaa2ac90873ff3ea14d30933276318d3d2d03";
  EXPECT_EQ(decryptPassword(SecretKey::FromSecret(""), sealed), "秘密");
}

TEST(Crypto, EveryProtectionDrawsAFreshNonce) {
  const SecretKey key = SecretKey::FromSecret("");
  const std::string a = Protect(key, "secret");
  const std::string b = Protect(key, "secret");
  EXPECT_NE(a, b);
  // Digits 4 to 27 hold the nonce, so two seals of the same text differ there, and both still
  // open.
  EXPECT_NE(a.substr(4, 24), b.substr(4, 24));
  EXPECT_EQ(decryptPassword(key, a), "secret");
  EXPECT_EQ(decryptPassword(key, b), "secret");
}

TEST(Crypto, SixBytePasswordGivesSeventyTwoCharacters) {
  const std::string sealed = Protect(SecretKey::FromSecret(""), "abcdef");
  // 6 bytes give 4 + 2 × (12 + 6 + 16) = 72 characters.
  EXPECT_EQ(sealed.size(), 72u);
  EXPECT_TRUE(sealed.starts_with("enc:"));
}

TEST(Crypto, ReturnsWhatItCannotOpenUnchanged) {
  const SecretKey key = SecretKey::FromSecret("k1");
  const std::string good = Protect(key, "hunter2");
  std::string one_digit_changed = good;
  // For this 7-byte text, index 40 falls in the ciphertext (digits 28 to 41), and the last digit
  // belongs to the tag. Either change makes authentication fail.
  one_digit_changed[40] = one_digit_changed[40] == '0' ? '1' : '0';
  std::string tag_digit_changed = good;
  tag_digit_changed.back() = tag_digit_changed.back() == 'f' ? 'e' : 'f';

  // Each input either lacks the exact lower-case prefix, or is not an even run of hex digits, or
  // fails authentication. Others are too short to hold a nonce and a tag: 24 + 30 digits is one
  // byte short of the tag. All of them come back exactly as given.
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"no prefix", "abc"},
      {"prefix only", "enc:"},
      {"upper-case prefix", "ENC:" + good.substr(4)},
      {"odd digit count", good.substr(0, good.size() - 1)},
      {"non-hex character", good.substr(0, 10) + "g" + good.substr(11)},
      {"blank inside", good.substr(0, 10) + " " + good.substr(11)},
      {"ciphertext digit changed", one_digit_changed},
      {"tag digit changed", tag_digit_changed},
      {"shorter than a nonce", "enc:0011223344556677889900"},
      {"nonce but shorter than a tag", "enc:" + std::string(24 + 30, 'a')},
      {"nonce and tag, tag wrong", "enc:" + std::string(24 + 32, '0')},
      {"truncated by one byte", good.substr(0, good.size() - 2)},
  };
  for (const auto& [name, input] : inputs) {
    SCOPED_TRACE(name);
    EXPECT_EQ(decryptPassword(key, input), input);
  }
  SCOPED_TRACE("different key");
  // A key from another secret, the empty one included, cannot open the value either, and the value
  // is returned unchanged.
  EXPECT_EQ(decryptPassword(SecretKey::FromSecret("k2"), good), good);
  EXPECT_EQ(decryptPassword(SecretKey::FromSecret(""), good), good);
}

TEST(Crypto, OpensUpperCaseDigits) {
  const SecretKey key = SecretKey::FromSecret("");
  const std::string sealed = Protect(key, "Geheim!");
  std::string upper = sealed;
  // Only the digits after the prefix are upper-cased. Hex is read in either case, while the prefix
  // must stay lower-case, as the rejected upper-case prefix in the earlier test shows.
  for (size_t i = 4; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  ASSERT_NE(upper, sealed);
  EXPECT_EQ(decryptPassword(key, upper), "Geheim!");
}

TEST(Crypto, ProtectsAProtectedValueAgain) {
  const SecretKey key = SecretKey::FromSecret("");
  const std::string once = Protect(key, "pw");
  const std::string twice = Protect(key, once);
  EXPECT_NE(twice, once);
  // A sealed value is sealed again like any other text. The result grows by the same formula, and
  // each decryptPassword call removes one layer.
  EXPECT_EQ(twice.size(), 4 + 2 * (28 + once.size()));
  EXPECT_EQ(decryptPassword(key, twice), once);
  EXPECT_EQ(decryptPassword(key, decryptPassword(key, twice)), "pw");
}

TEST(Crypto, AFreshKeyFromTheSameSecretOpens) {
  const std::string sealed = Protect(SecretKey::FromSecret("shared secret"), "数据");
  EXPECT_EQ(decryptPassword(SecretKey::FromSecret("shared secret"), sealed), "数据");
  // The key depends only on the secret's bytes, so a fresh key from the same secret opens the
  // value, and one extra trailing blank does not.
  EXPECT_EQ(decryptPassword(SecretKey::FromSecret("shared secret "), sealed), sealed);
}

}  // namespace
}  // namespace qelva
