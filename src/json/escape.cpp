#include "json/escape.h"

#include "base/text.h"

namespace qelva::json {
namespace {

// Bytes the writer copies as they are: printable ASCII but the quote, the backslash and
// < > &.
constexpr auto kCopied = [] {
  std::array<bool, 256> copied{};
  for (int b = 0x20; b < 0x80; ++b) {
    copied[b] = b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
  }
  return copied;
}();

// The letter the writer escapes a byte with, or 0 where it writes \u00XX.
constexpr auto kEscapeLetter = [] {
  std::array<char, 256> letter_of{};
  for (const auto& [byte, letter] : kOneLetterEscapes) {
    if (byte != '/') letter_of[static_cast<unsigned char>(byte)] = letter;
  }
  return letter_of;
}();

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  AppendHexByte(out, static_cast<unsigned char>(code >> 8));
  AppendHexByte(out, static_cast<unsigned char>(code & 0xFF));
}

// Whether the three bytes at s[i] encode U+2028 or U+2029 (E2 80 A8, E2 80 A9).
bool IsLineOrParagraphSeparator(std::string_view s, size_t i) {
  return static_cast<unsigned char>(s[i]) == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
         (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8;
}

// The one escaping routine: appends `text` with the writer's conventions. With
// `keep_escapes` the text is the inside of a string token and its backslash escapes are
// copied whole; otherwise a backslash is a byte like any other.
void AppendStringText(std::string& out, std::string_view text, bool keep_escapes) {
  size_t run = 0;  // start of the bytes not yet appended; runs are copied whole
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (kCopied[c]) {
      ++i;
      continue;
    }
    size_t n = 1;
    if (c >= 0x80) {
      n = Utf8SequenceLength(text, i);
      if (n > 1 && !(n == 3 && IsLineOrParagraphSeparator(text, i))) {
        i += n;
        continue;
      }
    }
    out.append(text, run, i - run);
    if (n == 0) {
      out += "\\ufffd";
      n = 1;
    } else if (n == 3) {
      AppendUnicodeEscape(out, static_cast<unsigned char>(text[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
    } else if (c == '\\' && keep_escapes) {
      n = text[i + 1] == 'u' ? 6 : 2;
      out.append(text, i, n);
    } else if (const char letter = kEscapeLetter[c]; letter != 0) {
      out += '\\';
      out += letter;
    } else {
      AppendUnicodeEscape(out, c);  // control characters and < > &
    }
    i += n;
    run = i;
  }
  out.append(text, run);
}

}  // namespace

size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
    if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xF0 && b1 < 0x90) return 0;
    if (b0 == 0xF4 && b1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

void AppendEscaped(std::string& out, std::string_view text) {
  AppendStringText(out, text, /*keep_escapes=*/false);
}

void AppendTokenEscaped(std::string& out, std::string_view token) {
  out += '"';
  AppendStringText(out, token.substr(1, token.size() - 2), /*keep_escapes=*/true);
  out += '"';
}

}  // namespace qelva::json
