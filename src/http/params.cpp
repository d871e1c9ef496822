/*
 * Reads request parameters. URL-encoded text is split into decoded name/value pairs, and FormValue
 * or QueryValue returns the first pair with a given name, taken from the body, the query string or
 * multipart fields. ParseID converts a decimal id to int64 and yields 0 for any text it rejects.
 */
#include "http/params.h"

#include <limits>
#include <optional>

#include "base/text.h"
#include "http/answers.h"

namespace qelva {
namespace {

// URL-encoded form bodies beyond this size are not read for form values.
constexpr size_t kMaxFormBody = size_t{10} << 20;

// Decodes one query component ("+" is a blank); false for a malformed %-escape.
bool UnescapeQueryComponent(std::string_view text, std::string& out) {
  // For example, "a%20b+c" decodes to "a b c". "%2" at the end of the text fails because two hex
  // digits must follow the "%".
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return false;
      const int hi = HexDigitValue(text[i + 1]);
      const int lo = HexDigitValue(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // hi * 16 + lo lies in 0..255, and the cast keeps bytes above 127 as they are.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

bool IsURLEncodedForm(const httplib::Request& req) {
  const std::string header = req.get_header_value("Content-Type");
  // Parameters after ";", such as a charset, are dropped and blanks are trimmed; the media type is
  // then compared case-insensitively.
  const std::string_view type = std::string_view(header).substr(0, header.find(';'));
  return EqualFoldAscii(TrimBlanks(type), "application/x-www-form-urlencoded");
}

// The whole text is parsed on every call, and the first pair whose decoded key matches is
// returned.
std::optional<std::string> FirstValue(std::string_view encoded, std::string_view name) {
  for (auto& [key, value] : ParseURLEncoded(encoded)) {
    if (key == name) return std::move(value);
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseURLEncoded(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  // Empty pairs, as in "a=1&&b=2", are skipped. A pair without "=" gives an empty value, so "flag"
  // becomes ("flag", "").
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const auto eq = pair.find('=');
    const std::string_view raw_key = pair.substr(0, eq);
    const std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::string key;
    std::string value;
    if (!UnescapeQueryComponent(raw_key, key) || !UnescapeQueryComponent(raw_value, value)) {
      continue;
    }
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::string QueryValue(const httplib::Request& req, std::string_view name) {
  return FirstValue(RawQuery(req), name).value_or("");
}

std::string FormValue(const httplib::Request& req, std::string_view name) {
  // The body is read only for these methods and only up to kMaxFormBody. A larger body, or a name
  // missing from it, falls through to the query string.
  const bool form_method = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (form_method && IsURLEncodedForm(req) && req.body.size() <= kMaxFormBody) {
    if (auto value = FirstValue(req.body, name)) return std::move(*value);
  }
  if (auto value = FirstValue(RawQuery(req), name)) return std::move(*value);
  // Multipart fields (files aside) come after the query string.
  for (const auto& [key, part] : req.files) {
    // A part with a file name is an upload and is never returned as a value.
    if (key == name && part.filename.empty()) return part.content;
  }
  return "";
}

// With kLimit = 2^63, the check rejects the text as soon as n * 10 + digit would exceed 2^63.
// "9223372036854775808" (2^63) passes the loop; it becomes INT64_MIN when negative and 0
// otherwise.
int64_t ParseID(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A lone sign, "+" or "-", also gives 0.
  if (text.empty()) return 0;
  // Magnitudes up to 2^63 fit; 2^63 itself only as a negative number.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (n > (kLimit - digit) / 10) return 0;
    n = n * 10 + digit;
  }
  if (negative) return n == kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  if (n == kLimit) return 0;
  return static_cast<int64_t>(n);
}

}  // namespace qelva
