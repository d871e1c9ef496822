// The text inside JSON strings: the one escaping routine of the writer, the one-letter
// escapes the reader undoes, and the UTF-8 rules both apply.
//
// The writer's conventions: the quote, the backslash and the control characters with a
// backslash (\n \r \t \b \f, else \u00XX); < > & as \u003c \u003e \u0026 and U+2028 U+2029
// as \u2028 \u2029, so that a text stays inert inside an HTML script element; each byte
// that is not part of valid UTF-8 as \ufffd; everything else as it is.
//
// Thread-safe: no shared state.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace qelva::json {

// U+FFFD, what an invalid UTF-8 byte reads as.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The one-letter escapes: the byte, and the letter that stands for it after a backslash.
// The writer never escapes '/'; the reader accepts "\/".
inline constexpr std::pair<char, char> kOneLetterEscapes[] = {
    {'"', '"'},  {'\\', '\\'}, {'/', '/'},  {'\b', 'b'},
    {'\f', 'f'}, {'\n', 'n'},  {'\r', 'r'}, {'\t', 't'},
};

inline constexpr auto kUnescapedLetter = [] {
  std::array<char, 256> byte_of{};
  for (const auto& [byte, letter] : kOneLetterEscapes) {
    byte_of[static_cast<unsigned char>(letter)] = byte;
  }
  return byte_of;
}();

// The byte that `letter` stands for after a backslash, or 0 when it is no one-letter escape
// (among them 'u', which needs four hexadecimal digits). Takes a byte as char or int, or -1.
constexpr char UnescapeLetter(int letter) {
  return letter >= 0 && letter < 256 ? kUnescapedLetter[static_cast<size_t>(letter)] : 0;
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid (overlong
// forms, surrogates and code points above U+10FFFF are invalid).
size_t Utf8SequenceLength(std::string_view s, size_t i);

// Appends `text` as the inside of a JSON string (without the quotes), escaped as above.
void AppendEscaped(std::string& out, std::string_view text);

// Appends a string token of a JSON text, quotes included, with the same conventions: its
// escapes are kept as they stand and the rest of its bytes escaped as above. REQUIRES: a
// token the StreamReader accepts.
void AppendTokenEscaped(std::string& out, std::string_view token);

}  // namespace qelva::json
