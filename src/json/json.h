// JSON with Qelva's conventions, shared by HTTP answers, request bodies, the store
// files and config.json.
//
// Writing: record keys in field order (the caller's order), map keys in ascending byte
// order (the caller sorts; std::map does), texts escaped with \u003c \u003e \u0026
// \u2028 \u2029 and invalid UTF-8 turned into U+FFFD, numbers in their shortest form.
// Compact output has no blanks; indented output uses two spaces, one element per line,
// and keeps empty containers as [] and {}.
//
// Reading: one JSON value; an object key matches a field with the same key, else one
// equal regardless of ASCII letter case; unknown keys are ignored; null and missing keys
// leave the field as it was; a value of the wrong type is skipped and reported (the other
// fields are still read), as is a fraction or exponent for an integer.
//
// Thread-safe: no shared state; a Writer or Document belongs to one thread.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qelva::json {

enum class Style { kCompact, kIndented };

// Appends `text` as the inside of a JSON string (without the quotes), escaped as above.
void AppendEscaped(std::string& out, std::string_view text);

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
  // indented style) and the escaping above applied inside its texts. Invalid JSON makes the
  // whole encoding fail.
  void Raw(std::string_view json_text);

  // Ready-made tokens, used when replaying raw JSON: a quoted, escaped key and a scalar.
  void RawKey(std::string_view quoted_key);
  void RawScalar(std::string_view token);

  // The text written so far, or the first failure.
  [[nodiscard]] Result<std::string> Finish() &&;

 private:
  void BeforeValue();
  void Open(char bracket);
  void Close(char bracket);
  void NewlineIndent();
  void Number(std::string_view text);

  struct Level {
    bool has_elements = false;
  };
  const Style style_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
  std::string error_;  // empty while the encoding is sound
};

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid (overlong
// forms, surrogates and code points above U+10FFFF are invalid).
size_t Utf8SequenceLength(std::string_view s, size_t i);

// Whether two texts are equal regardless of ASCII letter case: how an object key that
// matches no field exactly finds its field.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// Shortest decimal texts, as the JSON writer prints numbers ("1e-7", "1e+21", "0.2").
std::string FormatDouble(double value);
std::string FormatFloat(float value);

// Encodes any value that has a Write(Writer&, const T&) overload.
template <class T>
[[nodiscard]] Result<std::string> Encode(const T& value, Style style = Style::kCompact);

// ---------------------------------------------------------------------------------------
// Reading

using Value = simdjson::dom::element;

// One parsed JSON text. Values taken from Root() live as long as the Document.
class Document final {
 public:
  // The whole text must be one JSON value (files, the AI answer).
  [[nodiscard]] static Result<Document> Parse(std::string_view text);
  // The same for a text the Document takes over: it is parsed where it lies (without a
  // padded copy when it has room for the padding, as ReadFile leaves) and freed once
  // parsed, so that a large text and the values built from it are not held at once.
  [[nodiscard]] static Result<Document> ParseTaken(std::string text);
  // Only the first JSON value is read; anything after it is ignored (request bodies).
  [[nodiscard]] static Result<Document> ParseFirstValue(std::string_view text);

  Value Root() const { return root_; }

 private:
  std::unique_ptr<simdjson::dom::parser> parser_;
  Value root_;
};

// Parses one small JSON text after another in the same buffers, reading each as
// Document::Parse does. A value lives until the next Parse.
class Reparser final {
 public:
  // Pads `text` in place while it is parsed; it is left as it came, unless it held invalid
  // UTF-8, which is then replaced as Document does.
  [[nodiscard]] Result<Value> Parse(std::string& text);

 private:
  simdjson::dom::parser parser_;
};

// A destination for one object key.
struct FieldRef {
  std::string_view key;
  Status (*decode)(Value, void*);
  void* target;
};

// Primitive destinations. Each fails on a value of the wrong type and leaves the target
// unchanged; null leaves every target unchanged.
[[nodiscard]] Status Decode(Value value, std::string& out);
[[nodiscard]] Status Decode(Value value, int64_t& out);
[[nodiscard]] Status Decode(Value value, bool& out);
[[nodiscard]] Status Decode(Value value, double& out);

template <class T>
[[nodiscard]] Status Decode(Value value, std::vector<T>& out);
template <class T>
[[nodiscard]] Status Decode(Value value, std::map<std::string, T>& out);

template <class T>
FieldRef Bind(std::string_view key, T& target) {
  return FieldRef{key, [](Value v, void* p) -> Status { return Decode(v, *static_cast<T*>(p)); },
                  &target};
}

// Calls visit(element) for each element of an array, in order, until it returns false.
// Fails for a value that is not an array; null has no elements.
template <class F>
[[nodiscard]] Status ForEachElement(Value value, F&& visit);
// Calls visit(key, value) for each member of an object, in order. Fails for a value that
// is not an object; null has no members.
template <class F>
[[nodiscard]] Status ForEachMember(Value value, F&& visit);

// Reads an object into the given fields (matching rules above). Returns the first failure
// after reading every key it could; a value that is not an object fails at once.
[[nodiscard]] Status DecodeObject(Value value, std::initializer_list<FieldRef> fields);

// Parses `text` and decodes its one value into `out`. Invalid JSON leaves `out` untouched.
template <class T>
[[nodiscard]] Status DecodeText(std::string_view text, T& out);
// The same for a text it takes over and frees once parsed, before the values are built.
template <class T>
[[nodiscard]] Status DecodeTaken(std::string text, T& out);
// The same for request bodies: the first value only.
template <class T>
[[nodiscard]] Status DecodeFirstValue(std::string_view text, T& out);

// The JSON type name used in messages ("a string", "an object", ...).
std::string_view TypeName(Value value);
// The value as an array or an object; anything else fails with a message naming its type.
[[nodiscard]] Result<simdjson::dom::array> ArrayOf(Value value);
[[nodiscard]] Result<simdjson::dom::object> ObjectOf(Value value);

// ---------------------------------------------------------------------------------------
// Template definitions

template <class T>
Result<std::string> Encode(const T& value, Style style) {
  Writer w(style);
  Write(w, value);
  return std::move(w).Finish();
}

inline void Write(Writer& w, const std::string& s) { w.String(s); }
inline void Write(Writer& w, std::string_view s) { w.String(s); }
inline void Write(Writer& w, int64_t v) { w.Int(v); }
inline void Write(Writer& w, bool v) { w.Bool(v); }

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

template <class T>
Status Decode(Value value, std::vector<T>& out) {
  if (value.is_null()) {
    out.clear();
    return {};
  }
  auto array = ArrayOf(value);
  if (!array) return std::unexpected(array.error());
  out.clear();
  Status first;
  for (Value item : *array) {
    T element{};
    Status s = Decode(item, element);
    if (!s && first) first = std::move(s);
    out.push_back(std::move(element));
  }
  return first;
}

template <class T>
Status Decode(Value value, std::map<std::string, T>& out) {
  if (value.is_null()) {
    out.clear();
    return {};
  }
  auto object = ObjectOf(value);
  if (!object) return std::unexpected(object.error());
  Status first;
  for (auto field : *object) {
    std::string key(field.key);
    T element{};
    Status s = Decode(field.value, element);
    if (!s && first) first = std::move(s);
    out.insert_or_assign(std::move(key), std::move(element));
  }
  return first;
}

template <class T>
Status DecodeText(std::string_view text, T& out) {
  auto doc = Document::Parse(text);
  if (!doc) return std::unexpected(doc.error());
  return Decode(doc->Root(), out);
}

template <class T>
Status DecodeTaken(std::string text, T& out) {
  auto doc = Document::ParseTaken(std::move(text));
  if (!doc) return std::unexpected(doc.error());
  return Decode(doc->Root(), out);
}

template <class F>
Status ForEachElement(Value value, F&& visit) {
  if (value.is_null()) return {};
  auto array = ArrayOf(value);
  if (!array) return std::unexpected(array.error());
  for (Value item : *array) {
    if (!visit(item)) break;
  }
  return {};
}

template <class F>
Status ForEachMember(Value value, F&& visit) {
  if (value.is_null()) return {};
  auto object = ObjectOf(value);
  if (!object) return std::unexpected(object.error());
  for (auto field : *object) visit(std::string_view(field.key), field.value);
  return {};
}

template <class T>
Status DecodeFirstValue(std::string_view text, T& out) {
  auto doc = Document::ParseFirstValue(text);
  if (!doc) return std::unexpected(doc.error());
  return Decode(doc->Root(), out);
}

}  // namespace qelva::json
