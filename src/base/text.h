// Small text routines shared by every layer: hexadecimal digits, ASCII letter case and
// HTML escaping. Byte-oriented: nothing here knows about UTF-8 beyond leaving it alone.
//
// Thread-safe: no shared state.
#pragma once

#include <string>
#include <string_view>

namespace qelva {

// ---- Hexadecimal ----------------------------------------------------------------------

inline constexpr std::string_view kHexLower = "0123456789abcdef";
inline constexpr std::string_view kHexUpper = "0123456789ABCDEF";

// The value of one hexadecimal digit of either case, or -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the two digits of `byte`, from `digits` (kHexLower or kHexUpper).
inline void AppendHexByte(std::string& out, unsigned char byte,
                          std::string_view digits = kHexLower) {
  out += digits[byte >> 4];
  out += digits[byte & 15];
}

// Every byte of `bytes` as two lowercase digits.
std::string HexEncode(std::string_view bytes);

// ---- ASCII letter case ----------------------------------------------------------------

constexpr char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with A-Z lowered; every other byte as it is.
std::string ToLowerAscii(std::string_view text);

// Whether two texts are equal when A-Z and a-z count as the same.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// ---- Blanks ---------------------------------------------------------------------------

// `text` without the spaces and tabs at either end.
std::string_view TrimBlanks(std::string_view text);

// ---- HTML -----------------------------------------------------------------------------

// Appends `text` with & < > " ' escaped, fit for element text and quoted attributes.
void AppendHtmlEscaped(std::string& out, std::string_view text);
std::string HtmlEscape(std::string_view text);

}  // namespace qelva
