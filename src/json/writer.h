// Writing JSON with Qelva's conventions, shared by HTTP answers, the store files and
// config.json: record keys in field order (the caller's order), map keys in ascending byte
// order (the caller sorts; std::map does), texts escaped as escape.h says, numbers in their
// shortest form. Compact output has no blanks; indented output uses two spaces, one
// element per line, and keeps empty containers as [] and {}.
//
//   json::Writer w;                            // or Writer(Style::kIndented)
//   w.BeginObject();
//   json::WriteMember(w, "name", table.Name);  // any type with a Write overload
//   w.Key("row_count");
//   w.Int(table.RowCount);
//   w.Key("samples");
//   w.Raw(samples_json);                       // ready-made JSON, re-escaped
//   w.EndObject();
//   Result<std::string> text = std::move(w).Finish();
//   if (!text) return std::unexpected(text.error());  // NaN, or Raw given no JSON
//
// A record writes itself through one overload, which Encode and the containers find:
//
//   void Write(json::Writer& w, const Column& c);  // usually WriteFields (store/fields.h)
//   Result<std::string> body = json::Encode(std::vector<Column>{...});
//
// Thread-safe: no shared state; a Writer belongs to one thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/escape.h"

namespace qelva::json {

class StreamReader;

enum class Style { kCompact, kIndented };

class Writer final {
 public:
  explicit Writer(Style style = Style::kCompact) : style_(style) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);

  void String(std::string_view text);
  void Int(int64_t value);
  void Uint(uint64_t value);
  void Double(double value);  // NaN and infinities make the whole encoding fail
  void Float(float value);    // shortest text that reads back as the same 32-bit float
  void Bool(bool value);
  void Null();
  // Inserts a ready-made JSON value: blanks between tokens removed (re-indented in the
  // indented style) and the escaping above applied inside its texts, escapes kept as they
  // stand. A text the StreamReader rejects makes the whole encoding fail.
  void Raw(std::string_view json_text);

  // The text written so far, or the first failure.
  [[nodiscard]] Result<std::string> Finish() &&;

 private:
  void BeforeValue();
  void AfterKey();
  void Open(char bracket);
  void Close(char bracket);
  void NewlineIndent();
  void Scalar(std::string_view token);
  // A number's text; one that is not finite fails the encoding and is written as null.
  void Number(std::string_view text, bool finite);
  // Writes the reader's next value as Raw does; `token` is scratch space.
  Status Replay(StreamReader& reader, std::string& token);

  struct Level {
    bool has_elements = false;
  };
  const Style style_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
  std::string error_;  // empty while the encoding is sound
};

// Shortest decimal texts, as the writer prints numbers ("1e-7", "1e+21", "0.2").
std::string FormatDouble(double value);
std::string FormatFloat(float value);

// Encodes any value that has a Write(Writer&, const T&) overload.
template <class T>
[[nodiscard]] Result<std::string> Encode(const T& value, Style style = Style::kCompact) {
  Writer w(style);
  Write(w, value);
  return std::move(w).Finish();
}

inline void Write(Writer& w, const std::string& s) { w.String(s); }
inline void Write(Writer& w, std::string_view s) { w.String(s); }
inline void Write(Writer& w, int64_t v) { w.Int(v); }
inline void Write(Writer& w, bool v) { w.Bool(v); }

// One object member: its key, then its value written by Write.
template <class T>
void WriteMember(Writer& w, std::string_view key, const T& value) {
  w.Key(key);
  Write(w, value);
}

template <class T>
void Write(Writer& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const auto& item : list) Write(w, item);
  w.EndArray();
}

template <class T>
void Write(Writer& w, const std::map<std::string, T>& map) {
  w.BeginObject();
  for (const auto& [key, item] : map) {
    w.Key(key);
    Write(w, item);
  }
  w.EndObject();
}

}  // namespace qelva::json
