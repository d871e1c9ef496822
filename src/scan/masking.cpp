/*
 * Finds personal values (e-mail addresses, IPv4 addresses, ID card numbers, bank card numbers,
 * mobile and landline numbers) inside free text and JSON sample rows, and replaces their
 * identifying characters with "*". MaskText cuts text into runs of value characters. MaskRun tries
 * the kinds in a fixed order and applies the masker of the first kind whose LooksLike test passes.
 * WriteMasked walks a parsed JSON document and passes every string, and every integer whose text
 * masks, through MaskText. MaskSamples, MaskSchemaSamples and SchemaForAI apply this to each
 * table's samples by SampleMasking level, and they return the input as it was whenever parsing or
 * writing fails.
 */
#include "scan/masking.h"

#include <array>
#include <cctype>

#include "json/json.h"

namespace qelva {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
// These are the characters that may belong to one value; a maximal run of them is the unit that
// MaskRun judges.
bool InRun(char c) {
  return IsAlnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-' || c == '@';
}

std::string DigitsOf(std::string_view s) {
  std::string d;
  for (char c : s) {
    if (IsDigit(c)) d += c;
  }
  return d;
}

// Only digits and single separators (blank or "-") between digits.
bool DigitsWithSeparators(std::string_view s) {
  // Requiring a digit at both ends lets the loop read s[i - 1] and s[i + 1] at any non-digit
  // without leaving the string; "1--2" and "1 " are both rejected.
  if (s.empty() || !IsDigit(s.front()) || !IsDigit(s.back())) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (IsDigit(s[i])) continue;
    if ((s[i] != ' ' && s[i] != '-') || !IsDigit(s[i - 1]) || !IsDigit(s[i + 1])) return false;
  }
  return true;
}

// `s` with its digits replaced by "*", except the first `keep_front` and last `keep_back`
// digits and letters; separators stay.
std::string MaskDigits(std::string_view s, size_t keep_front, size_t keep_back) {
  // Letters count as well as digits, so the check character X of an ID card counts as the last
  // kept one. For example, keeping 4 and 4 on "1234 5678 9012 3456" gives a total of 16, and
  // positions 4 to 11 become "*": "1234 **** **** 3456".
  size_t total = 0;
  for (char c : s) total += IsAlnum(c);
  std::string out(s);
  size_t n = 0;
  for (char& c : out) {
    if (!IsAlnum(c)) continue;
    // n is the number of letters and digits before this one; the character is starred when at
    // least keep_front of them come before it and more than keep_back come after it.
    if (n >= keep_front && n + keep_back < total) c = '*';
    ++n;
  }
  return out;
}

bool LooksLikeEmail(std::string_view s) {
  const size_t at = s.find('@');
  if (at == 0 || at == std::string_view::npos || s.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  const std::string_view domain = s.substr(at + 1);
  const size_t dot = domain.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 2 > domain.size()) return false;
  for (char c : domain.substr(dot + 1)) {
    if (!std::isalpha(static_cast<unsigned char>(c))) return false;
  }
  // The checks above only covered the part after the last dot; these reject empty labels such as
  // "b..com" and a domain that starts with "-".
  return domain.find("..") == std::string_view::npos && domain.front() != '-';
}

// The first letter of the name kept, every other letter and digit before the top-level
// domain starred: zhang.san@example.com -> z****.***@*******.com
std::string MaskEmail(std::string_view s) {
  std::string out(s);
  const size_t at = out.find('@');
  // LooksLikeEmail guarantees that the domain holds a dot, so the last dot lies after the '@' and
  // the loop stops before the top-level domain; starting at 1 keeps the first character.
  const size_t tld = out.rfind('.');
  for (size_t i = 1; i < tld; ++i) {
    if (i != at && IsAlnum(out[i])) out[i] = '*';
  }
  return out;
}

bool LooksLikeIpv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  // Each pass reads one group of digits and the '.' after it, and leaves through the break or a
  // return, so a trailing "." produces an empty last group and fails.
  while (i <= s.size()) {
    size_t j = i;
    while (j < s.size() && IsDigit(s[j])) ++j;
    const size_t len = j - i;
    // Leading zeros such as "01" and groups longer than three digits are refused, which also keeps
    // std::stoi within range.
    if (len == 0 || len > 3 || (len > 1 && s[i] == '0')) return false;
    if (std::stoi(std::string(s.substr(i, len))) > 255) return false;
    ++parts;
    if (j == s.size()) break;
    if (s[j] != '.') return false;
    i = j + 1;
  }
  return parts == 4;
}

// The first two parts kept: 192.168.10.25 -> 192.168.**.**
std::string MaskIpv4(std::string_view s) {
  std::string out(s);
  int dots = 0;
  for (char& c : out) {
    // Every character after the second dot, except the dots themselves, becomes "*".
    if (c == '.')
      ++dots;
    else if (dots >= 2)
      c = '*';
  }
  return out;
}

// This is only reached from LooksLikeIdCard after all eight characters were checked as digits, so
// std::stoi cannot throw here.
bool ValidDate(std::string_view yyyymmdd) {
  const int y = std::stoi(std::string(yyyymmdd.substr(0, 4)));
  const int m = std::stoi(std::string(yyyymmdd.substr(4, 2)));
  const int d = std::stoi(std::string(yyyymmdd.substr(6, 2)));
  static constexpr std::array<int, 12> kDays = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return y >= 1900 && y <= 2100 && m >= 1 && m <= 12 && d >= 1 && d <= kDays[m - 1];
}

// 18 characters: a region, a birth date, a sequence and the ISO 7064 check character.
bool LooksLikeIdCard(std::string_view s) {
  if (s.size() != 18) return false;
  for (size_t i = 0; i < 17; ++i) {
    if (!IsDigit(s[i])) return false;
  }
  if (!IsDigit(s[17]) && s[17] != 'X' && s[17] != 'x') return false;
  // Positions 6 to 13 hold the birth date, and a region that starts with 0 is refused.
  if (s[0] == '0' || !ValidDate(s.substr(6, 8))) return false;
  static constexpr std::array<int, 17> kWeights = {7, 9, 10, 5,  8, 4, 2, 1, 6,
                                                   3, 7, 9,  10, 5, 8, 4, 2};
  int sum = 0;
  for (size_t i = 0; i < 17; ++i) sum += (s[i] - '0') * kWeights[i];
  constexpr std::string_view kCheck = "10X98765432";
  // The weighted sum modulo 11 picks the expected check character from kCheck: a remainder of 0
  // wants '1', 2 wants 'X' and 3 wants '9'. A lowercase x is compared as X.
  const char want = kCheck[sum % 11];
  return want == (s[17] == 'x' ? 'X' : s[17]);
}

bool Luhn(std::string_view digits) {
  int sum = 0;
  bool twice = false;
  // The loop walks from the last digit and doubles every second one, taking 9 off a doubled digit
  // above 9. For example, for "18" the 8 stays, the 1 doubles to 2, the sum is 10 and the number
  // is valid.
  for (size_t i = digits.size(); i > 0; --i) {
    int d = digits[i - 1] - '0';
    if (twice && (d *= 2) > 9) d -= 9;
    sum += d;
    twice = !twice;
  }
  return sum % 10 == 0;
}

bool LooksLikeBankCard(std::string_view s) {
  if (!DigitsWithSeparators(s)) return false;
  const std::string d = DigitsOf(s);
  return d.size() >= 16 && d.size() <= 19 && d[0] != '0' && Luhn(d);
}

// 11 digits beginning 13-19, maybe after +86 or 86, maybe grouped 3-4-4.
bool LooksLikeMobile(std::string_view s) {
  std::string_view rest = s;
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (!DigitsWithSeparators(rest)) return false;
  std::string d = DigitsOf(rest);
  // A leading "+86" or "86" with 11 more digits gives 13 digits, and the "86" is dropped; a "+"
  // followed by anything else is refused.
  if (d.size() == 13 && d.starts_with("86")) {
    d = d.substr(2);
  } else if (s.starts_with('+')) {
    return false;
  }
  return d.size() == 11 && d[0] == '1' && d[1] >= '3' && d[1] <= '9';
}

// 0, a two- or three-digit area code, a separator or none, and seven or eight digits
// beginning 2-9.
bool LooksLikeLandline(std::string_view s) {
  if (!DigitsWithSeparators(s) || s[0] != '0') return false;
  const size_t sep = s.find_first_of(" -");
  if (sep != std::string_view::npos) {
    // The area part includes the leading 0, so its 3 or 4 characters cover codes like 010 and
    // 0xxx. The local part may hold no further separator, because its length must equal its digit
    // count.
    const std::string_view area = s.substr(0, sep), local = s.substr(sep + 1);
    const std::string local_digits = DigitsOf(local);
    return (area.size() == 3 || area.size() == 4) && area.find_first_of(" -") == area.npos &&
           local.size() == local_digits.size() && local_digits.size() >= 7 &&
           local_digits.size() <= 8 && local_digits[0] >= '2';
  }
  // Without a separator: 010/02x and 0xxx codes are told apart by the total length.
  return (s.size() == 11 || s.size() == 12) && s[1] != '0';
}

// The masked form of a run, or the run itself when it is none of the kinds.
std::string MaskRun(std::string_view run) {
  // The order decides the masking: a run is masked as the first kind it matches, so an 18-digit
  // run with a valid ID checksum is masked as an ID card even if it would also pass as a bank
  // card.
  if (LooksLikeEmail(run)) return MaskEmail(run);
  if (LooksLikeIpv4(run)) return MaskIpv4(run);
  if (LooksLikeIdCard(run)) return MaskDigits(run, 3, 1);
  if (LooksLikeBankCard(run)) return MaskDigits(run, 4, 4);
  // With the 86 prefix, five leading digits stay (86 plus the first three of the number),
  // otherwise three; the last four always stay.
  if (LooksLikeMobile(run)) return MaskDigits(run, DigitsOf(run).size() == 13 ? 5 : 3, 4);
  if (LooksLikeLandline(run)) {
    const size_t sep = run.find_first_of(" -");
    // Without a separator, the second digit decides the area length: "01..." and "02..." keep 3
    // characters, others keep 4. For example, "01012345678" keeps "010" and the last 2 digits,
    // giving "010******78".
    const size_t area =
        sep != std::string_view::npos ? sep : (run[1] == '1' || run[1] == '2' ? 3 : 4);
    return MaskDigits(run, area, 2);
  }
  return std::string(run);
}

// If reading an array or object fails, control falls through to the end, where the element is
// written as its compact text.
void WriteMasked(json::Writer& w, json::Value v) {
  switch (v.type()) {
    case simdjson::dom::element_type::ARRAY: {
      simdjson::dom::array array;
      if (v.get_array().get(array) != simdjson::SUCCESS) break;
      w.BeginArray();
      for (json::Value item : array) WriteMasked(w, item);
      w.EndArray();
      return;
    }
    case simdjson::dom::element_type::OBJECT: {
      simdjson::dom::object object;
      if (v.get_object().get(object) != simdjson::SUCCESS) break;
      w.BeginObject();
      for (auto field : object) {
        w.Key(field.key);
        WriteMasked(w, field.value);
      }
      w.EndObject();
      return;
    }
    case simdjson::dom::element_type::STRING:
      w.String(MaskText(v.get_string().value_unsafe()));
      return;
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64: {
      // An integer is masked through its decimal text. A changed result holds "*" and cannot stay
      // a JSON number, so it is written as a string; an unchanged one is written as it was.
      // Floats, booleans and null take the default path unchanged.
      const std::string text = simdjson::minify(v);
      const std::string masked = MaskText(text);
      if (masked != text) {
        w.String(masked);
      } else {
        w.Raw(text);
      }
      return;
    }
    default:
      break;
  }
  w.Raw(simdjson::minify(v));
}

}  // namespace

SampleMasking ParseSampleMasking(std::string_view name) {
  if (name == "mask") return SampleMasking::kMask;
  if (name == "none") return SampleMasking::kNoSamples;
  // Unknown names, the empty string included, give kOff.
  return SampleMasking::kOff;
}

std::string_view SampleMaskingName(SampleMasking level) {
  switch (level) {
    case SampleMasking::kMask:
      return "mask";
    case SampleMasking::kNoSamples:
      return "none";
    case SampleMasking::kOff:
      break;
  }
  return "off";
}

std::string MaskText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (!InRun(text[i])) {
      out += text[i++];
      continue;
    }
    // j ends one past the run; a blank is taken only between two digits, so "abc 123" stays two
    // runs.
    size_t j = i;
    // A blank joins two digits into one run (grouped card and phone numbers).
    while (j < text.size() && (InRun(text[j]) || (text[j] == ' ' && j > i && IsDigit(text[j - 1]) &&
                                                  j + 1 < text.size() && IsDigit(text[j + 1])))) {
      ++j;
    }
    // Punctuation that ends a sentence is not part of the value.
    while (j > i + 1 && (text[j - 1] == '.' || text[j - 1] == '-')) --j;
    // The trimming above keeps at least one character, so a lone "." or "-" still passes as a run
    // of its own.
    const std::string_view run = text.substr(i, j - i);
    std::string masked = MaskRun(run);
    // When the blank-joined run is no value as a whole, for example an ID card number followed by
    // a blank and a count, each part is judged on its own and the blanks are put back.
    if (masked == run && run.find(' ') != std::string_view::npos) {
      // Not one value as a whole: each blank-separated part on its own.
      masked.clear();
      size_t a = 0;
      // The last part ends at run.size(); after it, a becomes run.size() + 1 and the loop ends.
      while (a <= run.size()) {
        size_t b = run.find(' ', a);
        if (b == std::string_view::npos) b = run.size();
        if (a > 0) masked += ' ';
        masked += MaskRun(run.substr(a, b - a));
        a = b + 1;
      }
    }
    out += masked;
    i = j;
  }
  return out;
}

RawJson MaskSamples(const RawJson& samples) {
  // Absent samples, text that does not parse as JSON, and a writer that fails all return the input
  // unchanged.
  if (!samples.text) return samples;
  auto doc = json::Document::Parse(*samples.text);
  if (!doc) return samples;
  json::Writer w(json::Style::kCompact);
  WriteMasked(w, doc->Root());
  auto text = std::move(w).Finish();
  if (!text) return samples;
  return RawJson{std::move(*text)};
}

void MaskSchemaSamples(Schema& schema, SampleMasking level) {
  // kMask and kNoSamples both mask the stored samples; they differ only in SchemaForAI.
  if (level == SampleMasking::kOff) return;
  for (Table& table : schema.Tables) table.Samples = MaskSamples(table.Samples);
}

Schema SchemaForAI(const Schema& schema, SampleMasking level) {
  Schema copy = schema;
  if (level != SampleMasking::kNoSamples) return copy;
  // Each table keeps its other fields; only its samples become the empty JSON array.
  for (Table& table : copy.Tables) table.Samples = RawJson{"[]"};
  return copy;
}

}  // namespace qelva
