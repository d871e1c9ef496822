/*
 * Writes and reads JSON. Writer builds text into one string and keeps a stack of open containers
 * so that commas, indentation and balance come out right. It records only its first error, and
 * Finish then reports that error or an unclosed container instead of the text. Writer::Raw splices
 * in ready-made JSON through RawReplay, which walks the text and replays each token through the
 * same Writer, so keys and strings get the writer's escaping. Reading uses simdjson: Parse,
 * ParseTaken and Reparser::Parse reject blank input and replace invalid UTF-8 with U+FFFD before
 * parsing. The Decode overloads and DecodeObject then copy parsed values into fields and leave a
 * target unchanged on null.
 */
#include "json/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace qelva::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Copies `text` with every invalid UTF-8 byte replaced by U+FFFD.
std::string SanitizeUtf8(std::string_view text) {
  std::string out;
  // Each replaced byte grows from one byte to three, so the result can be longer than the input.
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size();) {
    // Zero means the byte at i does not start a valid sequence. Only that one byte is replaced and
    // scanning resumes at the next byte, so a lone 0xC3 followed by 'a' gives U+FFFD then 'a'.
    const size_t n = Utf8SequenceLength(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// Splits off the first JSON value of `text` (leading blanks skipped) without validating
// it; the parser validates what is returned. Unbalanced input returns the whole rest.
std::string_view FirstValueSpan(std::string_view text) {
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < text.size() && blank(text[i])) ++i;
  const size_t start = i;
  // Blank or empty input yields an empty view, which Parse then rejects as end of input.
  if (i == text.size()) return text.substr(start);
  const char first = text[i];
  if (first == '{' || first == '[') {
    // Both bracket kinds count toward one depth, and the span ends at the bracket that brings it
    // back to zero: '  [1,{"a":2}] x' yields '[1,{"a":2}]'.
    int depth = 0;
    bool in_string = false;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (in_string) {
        // The byte after a backslash is skipped, so an escaped quote does not end the string, and
        // brackets inside strings are never counted.
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return text.substr(start, i + 1 - start);
      }
    }
    return text.substr(start);
  }
  if (first == '"') {
    for (++i; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        return text.substr(start, i + 1 - start);
      }
    }
    return text.substr(start);
  }
  // A scalar ends at a blank or a structural byte: '12,3' yields '12' and 'true]' yields 'true'.
  while (i < text.size() && !blank(text[i]) && text[i] != '{' && text[i] != '[' && text[i] != '"' &&
         text[i] != '}' && text[i] != ']' && text[i] != ',') {
    ++i;
  }
  return text.substr(start, i - start);
}

// Builds the shared decode error, for example 'json: expected an integer, found a string'.
std::unexpected<Error> TypeError(std::string_view want, Value found) {
  return Fail("json: expected " + std::string(want) + ", found " + std::string(TypeName(found)),
              ErrorKind::kDecode);
}

// ---- Raw JSON replay ----------------------------------------------------------------

// Walks a ready-made JSON text and replays it into a Writer, validating as it goes.
class RawReplay {
 public:
  RawReplay(std::string_view text, Writer& w) : s_(text), w_(w) {}

  // Succeeds only if exactly one value is present, followed by nothing but blanks. On failure, the
  // writer already holds the tokens replayed before the failing point.
  bool Run() {
    if (!Value(0)) return false;
    SkipBlanks();
    return i_ == s_.size();
  }

  // The string token at i_ (opening quote included) copied with the writer's escaping.
  bool StringToken(std::string& out) {
    // Requires the cursor on an opening quote. On success the cursor is just past the closing
    // quote, and out holds the whole quoted token.
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    out += '"';
    ++i_;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        out += '"';
        ++i_;
        return true;
      }
      if (c == '\\') {
        if (i_ + 1 >= s_.size()) return false;
        const char e = s_[i_ + 1];
        if (e == 'u') {
          if (i_ + 6 > s_.size()) return false;
          for (size_t k = i_ + 2; k < i_ + 6; ++k) {
            if (!std::isxdigit(static_cast<unsigned char>(s_[k]))) return false;
          }
          out.append(s_.substr(i_, 6));
          i_ += 6;
          continue;
        }
        // strchr also finds the terminating NUL, so a NUL escape letter has to be rejected
        // separately.
        if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') return false;
        out.append(s_.substr(i_, 2));
        i_ += 2;
        continue;
      }
      // Raw control bytes are not allowed inside a JSON string.
      if (c < 0x20) return false;
      // These bytes are escaped as AppendEscaped does, so replayed strings match what
      // Writer::String would produce.
      if (c == '<' || c == '>' || c == '&') {
        AppendUnicodeEscape(out, c);
        ++i_;
        continue;
      }
      const size_t n = Utf8SequenceLength(s_, i_);
      if (n == 0) {
        out += "\\ufffd";
        ++i_;
        continue;
      }
      // U+2028 and U+2029 (E2 80 A8 and E2 80 A9) are written as escapes, as AppendEscaped does.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s_[i_ + 1]) == 0x80 &&
          (static_cast<unsigned char>(s_[i_ + 2]) == 0xA8 ||
           static_cast<unsigned char>(s_[i_ + 2]) == 0xA9)) {
        AppendUnicodeEscape(out, static_cast<unsigned char>(s_[i_ + 2]) == 0xA8 ? 0x2028 : 0x2029);
      } else {
        out.append(s_.substr(i_, n));
      }
      i_ += n;
    }
    // Reaching the end without a closing quote is an error.
    return false;
  }

 private:
  void SkipBlanks() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }

  bool Literal(std::string_view word) {
    // substr clamps at the end of the text, so a truncated word such as 'tru' simply fails the
    // comparison.
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // Accepts the JSON number grammar and leaves token as the exact source text. A leading zero
  // takes no further digits, so for '012' the token is '0', and the trailing '12' then makes the
  // enclosing parse fail.
  bool NumberToken(std::string_view& token) {
    const size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    auto digits = [&] {
      const size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ - from;
    };
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (digits() == 0) {
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (digits() == 0) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (digits() == 0) return false;
    }
    token = s_.substr(start, i_ - start);
    return true;
  }

  // Parses one value at i_ and emits it to the writer as it goes, recursing for members and
  // elements. Depth is capped at 512 to bound the recursion.
  bool Value(int depth) {
    if (depth > 512) return false;
    SkipBlanks();
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '{') {
      ++i_;
      w_.BeginObject();
      SkipBlanks();
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        w_.EndObject();
        return true;
      }
      for (;;) {
        SkipBlanks();
        std::string key;
        if (!StringToken(key)) return false;
        // A key is copied through StringToken and passed to RawKey, so it keeps its re-escaped
        // quoted form instead of being quoted again by Key.
        w_.RawKey(key);
        SkipBlanks();
        if (i_ >= s_.size() || s_[i_] != ':') return false;
        ++i_;
        if (!Value(depth + 1)) return false;
        SkipBlanks();
        // After a member, a comma continues and a closing brace ends the object. Anything else
        // fails, and so does '{"a":1,}', because the next key must start with a quote.
        if (i_ < s_.size() && s_[i_] == ',') {
          ++i_;
          continue;
        }
        if (i_ < s_.size() && s_[i_] == '}') {
          ++i_;
          w_.EndObject();
          return true;
        }
        return false;
      }
    }
    if (c == '[') {
      ++i_;
      w_.BeginArray();
      SkipBlanks();
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        w_.EndArray();
        return true;
      }
      for (;;) {
        if (!Value(depth + 1)) return false;
        SkipBlanks();
        if (i_ < s_.size() && s_[i_] == ',') {
          ++i_;
          continue;
        }
        if (i_ < s_.size() && s_[i_] == ']') {
          ++i_;
          w_.EndArray();
          return true;
        }
        return false;
      }
    }
    if (c == '"') {
      std::string token;
      if (!StringToken(token)) return false;
      w_.RawScalar(token);
      return true;
    }
    // The comma operator emits the literal only after Literal has matched and consumed it.
    if (c == 't') return Literal("true") && (w_.RawScalar("true"), true);
    if (c == 'f') return Literal("false") && (w_.RawScalar("false"), true);
    if (c == 'n') return Literal("null") && (w_.RawScalar("null"), true);
    std::string_view number;
    // Anything not handled above must be a number. It is copied verbatim, so '1.50' stays '1.50'.
    if (!NumberToken(number)) return false;
    w_.RawScalar(number);
    return true;
  }

  // A view of the caller's text, which must outlive Run.
  std::string_view s_;
  // Cursor into s_; each method advances it past what it consumed.
  size_t i_ = 0;
  Writer& w_;
};

}  // namespace

// Only ASCII letters are folded, and all other bytes, including UTF-8, must match exactly.
// DecodeObject uses this as its fallback key match.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Returns the length of the valid UTF-8 sequence starting at s[i], or 0; i must be inside s. It
// rejects stray continuation bytes, C0 and C1 leads, leads from F5 up, truncated sequences,
// overlongs, surrogates and code points past U+10FFFF. For example, E2 82 AC gives 3 and ED A0 80
// gives 0.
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
    // F0 with a second byte below 90 is overlong; F4 with 90 or above is past U+10FFFF.
    if (b0 == 0xF0 && b1 < 0x90) return 0;
    if (b0 == 0xF4 && b1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

void AppendEscaped(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          AppendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const size_t n = Utf8SequenceLength(text, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      AppendUnicodeEscape(out, static_cast<unsigned char>(text[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
}

// ---- Writer -------------------------------------------------------------------------

void Writer::NewlineIndent() {
  out_ += '\n';
  // Indentation is two spaces for each open container.
  out_.append(levels_.size() * 2, ' ');
}

// Emits the separator owed before a new key or value. A value right after a key gets nothing
// because RawKey already wrote the colon, and a top-level value gets nothing. Otherwise a comma
// precedes every item but the first, and in indented style each item starts on a new line.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (level.has_elements) out_ += ',';
  level.has_elements = true;
  if (style_ == Style::kIndented) NewlineIndent();
}

void Writer::Open(char bracket) {
  BeforeValue();
  out_ += bracket;
  levels_.push_back(Level{});
}

// The level is popped before indenting, so the closing bracket lines up with the parent's depth;
// an indented {"a":1} comes out as "{\n  \"a\": 1\n}". An empty container stays {} or [] with no
// newline. Closing with nothing open only records an error and writes nothing.
void Writer::Close(char bracket) {
  if (levels_.empty()) {
    if (error_.empty()) error_ = "json: unbalanced container";
    return;
  }
  const bool had = levels_.back().has_elements;
  levels_.pop_back();
  if (had && style_ == Style::kIndented) NewlineIndent();
  out_ += bracket;
}

void Writer::BeginObject() { Open('{'); }
void Writer::EndObject() { Close('}'); }
void Writer::BeginArray() { Open('['); }
void Writer::EndArray() { Close(']'); }

// Escapes and quotes the key, then shares RawKey's separator and colon handling.
void Writer::Key(std::string_view key) {
  std::string quoted = "\"";
  AppendEscaped(quoted, key);
  quoted += '"';
  RawKey(quoted);
}

// quoted_key must already be a quoted, escaped JSON string. Setting after_key_ makes the next
// value skip BeforeValue's comma, so a key and its value count as one item.
void Writer::RawKey(std::string_view quoted_key) {
  BeforeValue();
  out_.append(quoted_key);
  out_ += ':';
  if (style_ == Style::kIndented) out_ += ' ';
  after_key_ = true;
}

void Writer::RawScalar(std::string_view token) {
  BeforeValue();
  out_.append(token);
}

void Writer::String(std::string_view text) {
  BeforeValue();
  out_ += '"';
  AppendEscaped(out_, text);
  out_ += '"';
}

void Writer::Int(int64_t value) {
  // 24 bytes hold any 64-bit integer, since the longest, INT64_MIN, is 20 characters.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  RawScalar(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

void Writer::Uint(uint64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  RawScalar(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

// NaN and the infinities have no JSON form. null is written in their place so the text stays well
// formed, and the recorded error, such as 'json: unsupported value: +Inf', makes Finish fail.
void Writer::Double(double value) {
  if (!std::isfinite(value)) {
    if (error_.empty()) error_ = "json: unsupported value: " + FormatDouble(value);
    RawScalar("null");
    return;
  }
  RawScalar(FormatDouble(value));
}

void Writer::Float(float value) {
  if (!std::isfinite(value)) {
    if (error_.empty()) error_ = "json: unsupported value: " + FormatFloat(value);
    RawScalar("null");
    return;
  }
  RawScalar(FormatFloat(value));
}

void Writer::Bool(bool value) { RawScalar(value ? "true" : "false"); }
void Writer::Null() { RawScalar("null"); }

// The ready-made text is replayed token by token, so it is validated, re-escaped and re-indented
// to this writer's style. On failure, tokens already replayed stay in the output, but Finish
// reports the error.
void Writer::Raw(std::string_view json_text) {
  RawReplay replay(json_text, *this);
  if (!replay.Run()) {
    if (error_.empty()) error_ = "json: invalid ready-made JSON value";
  }
}

// Callable only on an rvalue because it moves the text out. A recorded error takes precedence over
// an unclosed container.
Result<std::string> Writer::Finish() && {
  if (!error_.empty()) return Fail(error_, ErrorKind::kDecode);
  if (!levels_.empty()) return Fail("json: unclosed container", ErrorKind::kDecode);
  return std::move(out_);
}

namespace {

// Shortest text in the given notation, with a negative exponent's leading zero dropped
// ("e-07" becomes "e-7").
template <class F>
std::string FormatShortest(F value, bool exponent) {
  char buf[64];
  // Given a format but no precision, to_chars produces the shortest text that reads back to the
  // same value.
  const auto r = std::to_chars(buf, buf + sizeof buf, value,
                               exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, static_cast<size_t>(r.ptr - buf));
  const size_t n = s.size();
  // Only a negative exponent with a leading zero is trimmed: '1e-07' becomes '1e-7', while '1e+21'
  // and '1e-100' are left alone.
  if (exponent && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
    s.erase(n - 2, 1);
  }
  return s;
}

}  // namespace

std::string FormatDouble(double value) {
  // These names for non-finite values appear in the Writer's error message.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Inf" : "+Inf";
  const double abs = std::fabs(value);
  // Zero and magnitudes in [1e-6, 1e21) use fixed notation, and all others use scientific: 0.5
  // gives '0.5', 1e21 gives '1e+21' and 1e-7 gives '1e-7'.
  return FormatShortest(value, abs != 0 && (abs < 1e-6 || abs >= 1e21));
}

std::string FormatFloat(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Inf" : "+Inf";
  const float abs = std::fabs(value);
  return FormatShortest(value, abs != 0 && (abs < 1e-6f || abs >= 1e21f));
}

// ---- Reading ------------------------------------------------------------------------

Result<simdjson::dom::array> ArrayOf(Value value) {
  simdjson::dom::array array;
  // A type mismatch yields the shared decode error naming what was found.
  if (value.get_array().get(array) != simdjson::SUCCESS) return TypeError("an array", value);
  return array;
}

Result<simdjson::dom::object> ObjectOf(Value value) {
  simdjson::dom::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) return TypeError("an object", value);
  return object;
}

std::string_view TypeName(Value value) {
  // Both integer kinds read as 'an integer' and only DOUBLE as 'a number', matching Decode for
  // int64_t, which rejects DOUBLE values as having a fraction or exponent.
  switch (value.type()) {
    case simdjson::dom::element_type::ARRAY:
      return "an array";
    case simdjson::dom::element_type::OBJECT:
      return "an object";
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64:
      return "an integer";
    case simdjson::dom::element_type::DOUBLE:
      return "a number";
    case simdjson::dom::element_type::STRING:
      return "a string";
    case simdjson::dom::element_type::BOOL:
      return "a boolean";
    case simdjson::dom::element_type::NULL_VALUE:
      return "null";
  }
  return "a value";
}

namespace {

bool BlankOnly(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

}  // namespace

Result<Document> Document::Parse(std::string_view text) {
  // Blank or empty text is rejected before simdjson sees it, with its own end-of-input message.
  if (BlankOnly(text)) return Fail("json: unexpected end of JSON input", ErrorKind::kDecode);
  Document doc;
  // The parser sits behind a unique_ptr, so the parser storage that root_ refers into stays at the
  // same address when the Document is moved out.
  doc.parser_ = std::make_unique<simdjson::dom::parser>();
  // Valid text is copied into a padded buffer as it is; otherwise a sanitized copy is used, so
  // invalid bytes parse as U+FFFD instead of failing the parse.
  simdjson::padded_string padded = simdjson::validate_utf8(text.data(), text.size())
                                       ? simdjson::padded_string(text)
                                       : simdjson::padded_string(SanitizeUtf8(text));
  const auto err = doc.parser_->parse(padded).get(doc.root_);
  if (err != simdjson::SUCCESS) {
    return Fail(std::string("json: ") + simdjson::error_message(err), ErrorKind::kDecode);
  }
  return doc;
}

namespace {

// Parses `text` where it lies: invalid UTF-8 is mended in place and the padding the parser
// reads past the end is added for the parse, within the capacity when there is room.
Result<Value> ParseInPlace(simdjson::dom::parser& parser, std::string& text) {
  if (BlankOnly(text)) return Fail("json: unexpected end of JSON input", ErrorKind::kDecode);
  if (!simdjson::validate_utf8(text.data(), text.size())) text = SanitizeUtf8(text);
  const size_t size = text.size();
  // simdjson may read up to SIMDJSON_PADDING bytes past size, so zero bytes are appended to the
  // string itself, and the false argument tells parse not to make its own padded copy.
  text.resize(size + simdjson::SIMDJSON_PADDING, '\0');
  Value root;
  const auto err = parser.parse(text.data(), size, false).get(root);
  // The text goes back to its length whether or not the parse succeeded.
  text.resize(size);
  if (err != simdjson::SUCCESS) {
    return Fail(std::string("json: ") + simdjson::error_message(err), ErrorKind::kDecode);
  }
  return root;
}

}  // namespace

// Takes ownership of text so it can be parsed in place, without the padded copy that Parse makes.
Result<Document> Document::ParseTaken(std::string text) {
  Document doc;
  doc.parser_ = std::make_unique<simdjson::dom::parser>();
  auto root = ParseInPlace(*doc.parser_, text);
  if (!root) return std::unexpected(root.error());
  doc.root_ = *root;
  return doc;  // the values are the parser's own copies; the text goes here
}

// Reuses one parser across calls, so each call replaces the document that the previous returned
// Value came from.
Result<Value> Reparser::Parse(std::string& text) { return ParseInPlace(parser_, text); }

Result<Document> Document::ParseFirstValue(std::string_view text) {
  // Anything after the first value is ignored, so '{"a":1} trailing' parses only the object. Parse
  // validates the span itself.
  return Parse(FirstValueSpan(text));
}

Status Decode(Value value, std::string& out) {
  // Null succeeds and leaves out untouched, as in every Decode overload here, so a null field
  // keeps its earlier value.
  if (value.is_null()) return {};
  std::string_view s;
  if (value.get_string().get(s) != simdjson::SUCCESS) return TypeError("a string", value);
  out.assign(s);
  return {};
}

Status Decode(Value value, int64_t& out) {
  if (value.is_null()) return {};
  switch (value.type()) {
    case simdjson::dom::element_type::INT64:
      out = value.get_int64().value_unsafe();
      return {};
    // simdjson reports UINT64 only for integers above the int64 range, such as
    // 18446744073709551615, so this case is an overflow.
    case simdjson::dom::element_type::UINT64:
      return Fail("json: number " + std::to_string(value.get_uint64().value_unsafe()) +
                      " is out of range for an integer",
                  ErrorKind::kDecode);
    case simdjson::dom::element_type::DOUBLE:
      return Fail("json: expected an integer, found a number with a fraction or exponent",
                  ErrorKind::kDecode);
    default:
      return TypeError("an integer", value);
  }
}

Status Decode(Value value, bool& out) {
  if (value.is_null()) return {};
  bool b = false;
  if (value.get_bool().get(b) != simdjson::SUCCESS) return TypeError("a boolean", value);
  out = b;
  return {};
}

Status Decode(Value value, double& out) {
  if (value.is_null()) return {};
  double d = 0;
  // get_double also converts integer values, so 3 decodes as 3.0 and only non-numbers fail.
  if (value.get_double().get(d) != simdjson::SUCCESS) return TypeError("a number", value);
  out = d;
  return {};
}

// Decodes each member whose key matches a field, trying an exact match first and then an ASCII
// case-insensitive one. So 'Name' fills the field 'name' only when no field is named exactly
// 'Name'. Unknown keys are skipped, a repeated key is decoded each time it appears, and a failing
// field does not stop the others.
Status DecodeObject(Value value, std::initializer_list<FieldRef> fields) {
  if (value.is_null()) return {};
  simdjson::dom::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) return TypeError("an object", value);
  // first stays a success until some field fails, and only that first failure is returned.
  Status first;
  for (auto member : object) {
    const FieldRef* match = nullptr;
    for (const FieldRef& f : fields) {
      if (f.key == member.key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const FieldRef& f : fields) {
        if (EqualFoldAscii(f.key, member.key)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    Status s = match->decode(member.value, match->target);
    if (!s && first) {
      // The inner message loses its 'json: ' prefix and gains the field name, for example 'json:
      // field "age": expected an integer, found a string'.
      first = Fail("json: field \"" + std::string(match->key) + "\": " +
                       (s.error().message.starts_with("json: ") ? s.error().message.substr(6)
                                                                : s.error().message),
                   ErrorKind::kDecode);
    }
  }
  return first;
}

}  // namespace qelva::json
