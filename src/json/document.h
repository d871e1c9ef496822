// Reading JSON texts whole into a DOM (simdjson) and decoding values into records, with
// Qelva's rules: one JSON value; an object key matches a field with the same key, else one
// equal regardless of ASCII letter case; unknown keys are ignored; null and missing keys
// leave the field as it was; a value of the wrong type is skipped and reported (the other
// fields are still read), as is a fraction or exponent for an integer. Invalid UTF-8 reads
// as U+FFFD, one per invalid byte.
//
// Thread-safe: no shared state; a Document or Reparser belongs to one thread.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace qelva::json {

using Value = simdjson::dom::element;

// Key matching regardless of ASCII letter case is base's EqualFoldAscii; this spelling is
// kept for the callers that still name it through json.
using ::qelva::EqualFoldAscii;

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
