// One field list per record drives both its JSON writing and its reading, so that each
// JSON key is spelled once. A list is a tuple of Field values in key order:
//
//   constexpr std::tuple kConnectionFields{Field{"id", &Connection::ID},
//                                          Field{"name", &Connection::Name}};
//   void Write(json::Writer& w, const Connection& c) { WriteFields(w, c, kConnectionFields); }
//   Status Decode(json::Value v, Connection& c) { return DecodeFields(v, c, kConnectionFields); }
//
// A field's value is written with the Write overload of its type and read with the Decode
// overload, both found as json.h finds them.
//
// Thread-safe: constants and pure functions.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "base/error.h"
#include "base/text.h"
#include "json/json.h"

namespace qelva {

// Whether a field whose text is empty, or whose flag is false, is written at all.
enum class WhenEmpty { kWrite, kOmit };

// One JSON key and the record member it stands for.
template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
  WhenEmpty when_empty = WhenEmpty::kWrite;
};
template <class R, class T>
Field(std::string_view, T R::*) -> Field<R, T>;
template <class R, class T>
Field(std::string_view, T R::*, WhenEmpty) -> Field<R, T>;

// The record as a JSON object: every field in list order, but the one keyed `skip`.
template <class R, class... F>
void WriteFields(json::Writer& w, const R& record, const std::tuple<F...>& fields,
                 std::string_view skip = {}) {
  w.BeginObject();
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              if (!skip.empty() && field.key == skip) return;
              const auto& value = record.*field.member;
              if constexpr (requires { value.empty(); }) {
                if (field.when_empty == WhenEmpty::kOmit && value.empty()) return;
              } else if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, bool>) {
                if (field.when_empty == WhenEmpty::kOmit && !value) return;
              }
              w.Key(field.key);
              Write(w, value);
            }(),
            ...);
      },
      fields);
  w.EndObject();
}

// Reads a JSON object into the record's fields, by json::DecodeObject's rules.
template <class R, class... F>
[[nodiscard]] Status DecodeFields(json::Value value, R& record, const std::tuple<F...>& fields) {
  return std::apply(
      [&](const auto&... field) {
        return json::DecodeObject(value, {json::Bind(field.key, record.*field.member)...});
      },
      fields);
}

// Reads one member of a JSON object into the field its key names, matched as
// json::DecodeObject matches keys (the same key, else one equal regardless of ASCII letter
// case). An unknown key changes nothing.
template <class R, class... F>
[[nodiscard]] Status DecodeField(std::string_view key, json::Value value, R& record,
                                 const std::tuple<F...>& fields) {
  const std::array<json::FieldRef, sizeof...(F)> refs = std::apply(
      [&](const auto&... field) {
        return std::array{json::Bind(field.key, record.*field.member)...};
      },
      fields);
  auto match = std::ranges::find(refs, key, &json::FieldRef::key);
  if (match == refs.end()) {
    match = std::ranges::find_if(
        refs, [key](const json::FieldRef& f) { return EqualFoldAscii(f.key, key); });
  }
  if (match == refs.end()) return {};
  return match->decode(value, match->target);
}

}  // namespace qelva
