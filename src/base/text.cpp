/*
 * Byte-level helpers. Every routine here works on single bytes and leaves any byte outside its own
 * set untouched.
 */
#include "base/text.h"

#include <algorithm>

namespace qelva {

std::string HexEncode(std::string_view bytes) {
  std::string out;
  // Each input byte becomes exactly two digits.
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) AppendHexByte(out, static_cast<unsigned char>(c));
  return out;
}

std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  // The sizes are compared first, which also keeps std::equal from reading past the end of `b`.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerAscii(x) == LowerAscii(y);
         });
}

std::string_view TrimBlanks(std::string_view text) {
  // Only spaces and tabs are trimmed; newlines and carriage returns stay.
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

void AppendHtmlEscaped(std::string& out, std::string_view text) {
  // Runs of plain bytes are copied whole.
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    std::string_view ref;
    switch (text[i]) {
      case '&':
        ref = "&amp;";
        break;
      case '<':
        ref = "&lt;";
        break;
      case '>':
        ref = "&gt;";
        break;
      case '"':
        ref = "&#34;";
        break;
      case '\'':
        ref = "&#39;";
        break;
      default:
        continue;
    }
    // Copies the plain run before the special byte, then its reference: "a<b" yields "a", "&lt;",
    // and then the tail "b".
    out.append(text, start, i - start);
    out += ref;
    start = i + 1;
  }
  // Copies whatever follows the last escaped byte, or the whole text when nothing needed escaping.
  out.append(text, start, std::string_view::npos);
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  // The input size is only a lower bound; escapes make the output longer.
  out.reserve(text.size());
  AppendHtmlEscaped(out, text);
  return out;
}

}  // namespace qelva
