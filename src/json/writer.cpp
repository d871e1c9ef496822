/*
 * Builds JSON text into one string as calls arrive. A stack of levels tracks the open containers,
 * so that BeforeValue can place commas and, in the indented style, a line break and indentation
 * before each element. Key sets a flag so that the value after it gets no separator of its own. A
 * failure (a close with no open container, a non-finite number, or rejected ready-made JSON) keeps
 * only its first message while writing goes on, and Finish returns that message instead of the
 * text. Raw walks ready-made text with a StreamReader through Replay, which writes it back out
 * through the same separator steps.
 */
#include "json/writer.h"

#include <charconv>
#include <cmath>

#include "json/stream_reader.h"

namespace qelva::json {

// The indent depends on the depth at the time of the call: an element gets two spaces per open
// level. Close pops its level first, so the closing bracket lines up with the parent.
void Writer::NewlineIndent() {
  out_ += '\n';
  out_.append(levels_.size() * 2, ' ');
}

void Writer::BeforeValue() {
  // The value after a key was already separated by the key's own BeforeValue, so only the flag is
  // cleared.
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

void Writer::AfterKey() {
  out_ += ':';
  if (style_ == Style::kIndented) out_ += ' ';
  after_key_ = true;
}

void Writer::Open(char bracket) {
  BeforeValue();
  out_ += bracket;
  levels_.push_back(Level{});
}

void Writer::Close(char bracket) {
  if (levels_.empty()) {
    if (error_.empty()) error_ = "json: unbalanced container";
    return;
  }
  // An empty container gets no line break, so [] and {} stay on one line even in the indented
  // style.
  const bool had = levels_.back().has_elements;
  levels_.pop_back();
  if (had && style_ == Style::kIndented) NewlineIndent();
  out_ += bracket;
}

void Writer::BeginObject() { Open('{'); }
void Writer::EndObject() { Close('}'); }
void Writer::BeginArray() { Open('['); }
void Writer::EndArray() { Close(']'); }

void Writer::Key(std::string_view key) {
  BeforeValue();
  out_ += '"';
  AppendEscaped(out_, key);
  out_ += '"';
  AfterKey();
}

void Writer::Scalar(std::string_view token) {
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
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  Scalar(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

void Writer::Uint(uint64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  Scalar(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

void Writer::Double(double value) { Number(FormatDouble(value), std::isfinite(value)); }
void Writer::Float(float value) { Number(FormatFloat(value), std::isfinite(value)); }

void Writer::Number(std::string_view text, bool finite) {
  if (finite) {
    Scalar(text);
    return;
  }
  // Only the first failure is kept; "null" is still written so the text stays well-formed, though
  // Finish then returns the error.
  if (error_.empty()) error_ = "json: unsupported value: " + std::string(text);
  Scalar("null");
}

void Writer::Bool(bool value) { Scalar(value ? "true" : "false"); }
void Writer::Null() { Scalar("null"); }

void Writer::Raw(std::string_view json_text) {
  StreamReader reader(json_text);
  std::string token;
  // ExpectEnd runs only after Replay succeeds and rejects anything after the first value, as in "1
  // 2".
  if (!Replay(reader, token) || !reader.ExpectEnd()) {
    if (error_.empty()) error_ = "json: invalid ready-made JSON value";
  }
}

Status Writer::Replay(StreamReader& reader, std::string& token) {
  auto first = reader.PeekValue();
  if (!first) return std::unexpected(first.error());
  if (*first == '{') {
    if (auto s = reader.EnterObject(); !s) return s;
    BeginObject();
    for (;;) {
      // `token` is scratch space shared with the recursive calls: the key is written out before
      // Replay clears it for the value.
      token.clear();
      auto more = reader.NextMemberToken(token);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      // Key is not used here because the token still has its quotes and escapes;
      // AppendTokenEscaped writes it without unescaping it first.
      BeforeValue();
      AppendTokenEscaped(out_, token);
      AfterKey();
      if (auto s = Replay(reader, token); !s) return s;
    }
    EndObject();
    return {};
  }
  if (*first == '[') {
    if (auto s = reader.EnterArray(); !s) return s;
    BeginArray();
    for (;;) {
      auto more = reader.NextElement();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      if (auto s = Replay(reader, token); !s) return s;
    }
    EndArray();
    return {};
  }
  token.clear();
  // Strings come back raw too, quotes included, so they take the same token escaping as keys.
  if (auto s = reader.SkipValue(&token); !s) return s;
  BeforeValue();
  if (*first == '"') {
    AppendTokenEscaped(out_, token);
  } else {
    out_ += token;  // a number or literal, checked by the reader
  }
  return {};
}

Result<std::string> Writer::Finish() && {
  // A recorded failure takes precedence over an unclosed container.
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
  const auto r = std::to_chars(buf, buf + sizeof buf, value,
                               exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, static_cast<size_t>(r.ptr - buf));
  const size_t n = s.size();
  // For 1e-7, to_chars gives "1e-07" (n=5, 'e' at 1, '-' at 2, '0' at 3), and erasing index 3
  // gives "1e-7". "1e-100" and "1e+21" are left as they are.
  if (exponent && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
    s.erase(n - 2, 1);
  }
  return s;
}

// The text of a number the writer refuses, for its message.
template <class F>
std::string NonFiniteText(F value) {
  if (std::isnan(value)) return "NaN";
  return value < 0 ? "-Inf" : "+Inf";
}

}  // namespace

std::string FormatDouble(double value) {
  if (!std::isfinite(value)) return NonFiniteText(value);
  const double abs = std::fabs(value);
  // Zero and magnitudes in [1e-6, 1e21) use fixed notation (0.2 becomes "0.2"), while 1e21 and
  // above use scientific notation ("1e+21").
  return FormatShortest(value, abs != 0 && (abs < 1e-6 || abs >= 1e21));
}

std::string FormatFloat(float value) {
  if (!std::isfinite(value)) return NonFiniteText(value);
  const float abs = std::fabs(value);
  return FormatShortest(value, abs != 0 && (abs < 1e-6f || abs >= 1e21f));
}

}  // namespace qelva::json
