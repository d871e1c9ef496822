// One field list per record drives both its JSON writing and its reading, so that each
// JSON key is spelled once. A list is a tuple of fields in key order:
//
//   constexpr std::tuple kConnectionFields{Field{"id", &Connection::ID},
//                                          Field{"name", &Connection::Name}};
//   void Write(json::Writer& w, const Connection& c) { WriteFields(w, c, kConnectionFields); }
//   Status Decode(json::Value v, Connection& c) { return DecodeFields(v, c, kConnectionFields); }
//
// A field's value is written with the Write overload of its type and read with the Decode
// overload, both found as json.h finds them. Answers whose values are derived rather than
// stored use the two other kinds of field:
//
//   Computed<Coverage>("described_pct", [](const Coverage& c) { return c.Percent(); })
//       written from the record, ignored when read;
//   Viewed("scans", &ScanIndex::scans, [](const auto& v) { return ScanSummaries{v}; })
//       read into the member, written as the view of it.
//
// An unset std::optional is written as null, or left out with WhenEmpty::kOmit; reading
// sets it only from a value of the right type (null and a missing key leave it unset), so
// that a request can tell "absent" from "empty".
//
// Thread-safe: constants and pure functions.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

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

// A field written as a value computed from the record and ignored when read: a share, the
// name of an enumerator, a nested view of several members.
template <class R, class F>
struct ComputedField {
  std::string_view key;
  F value;  // const R& -> any value with a Write overload
  WhenEmpty when_empty = WhenEmpty::kWrite;
};
template <class R, class F>
constexpr ComputedField<R, F> Computed(std::string_view key, F value,
                                       WhenEmpty when_empty = WhenEmpty::kWrite) {
  return {key, value, when_empty};
}

// A field read into its member and written as `view(member)`, for a member whose stored
// form is not its full form (a list of records written without their largest key).
template <class R, class T, class F>
struct ViewedField {
  std::string_view key;
  T R::*member;
  F view;  // const T& -> any value with a Write overload
  WhenEmpty when_empty = WhenEmpty::kWrite;
};
template <class R, class T, class F>
constexpr ViewedField<R, T, F> Viewed(std::string_view key, T R::*member, F view) {
  return {key, member, view};
}

// Floating-point numbers in their shortest form; a template, so that an int is not
// silently taken for one.
template <std::floating_point T>
void Write(json::Writer& w, T value) {
  w.Double(static_cast<double>(value));
}

// An unset optional is null.
template <class T>
void Write(json::Writer& w, const std::optional<T>& value) {
  if (value) {
    Write(w, *value);
  } else {
    w.Null();
  }
}

// A borrowed value (an answer that refers to a large record rather than copying it); null
// is null. Not for texts: a char pointer is no record.
template <class T>
requires(!std::is_same_v<std::remove_cv_t<T>, char>) void Write(json::Writer& w, const T* value) {
  if (value != nullptr) {
    Write(w, *value);
  } else {
    w.Null();
  }
}

namespace fields_internal {

template <class R, class T>
decltype(auto) ValueOf(const Field<R, T>& field, const R& record) {
  return (record.*field.member);
}
template <class R, class F>
auto ValueOf(const ComputedField<R, F>& field, const R& record) {
  return field.value(record);
}
template <class R, class T, class F>
auto ValueOf(const ViewedField<R, T, F>& field, const R& record) {
  return field.view(record.*field.member);
}

// Whether the value counts as empty for WhenEmpty::kOmit: an empty text or list, a false
// flag, an unset optional, a null pointer.
template <class T>
bool IsEmpty(const T& value) {
  if constexpr (requires { value.empty(); }) {
    return value.empty();
  } else if constexpr (requires { value.has_value(); }) {
    return !value.has_value();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !value;
  } else if constexpr (std::is_pointer_v<T>) {
    return value == nullptr;
  } else {
    return false;
  }
}

inline Status Ignore(json::Value, void*) { return {}; }

template <class R, class T>
json::FieldRef RefOf(const Field<R, T>& field, R& record) {
  return json::Bind(field.key, record.*field.member);
}
// An optional is set by a value that reads without failure; null leaves it as it was.
template <class R, class T>
json::FieldRef RefOf(const Field<R, std::optional<T>>& field, R& record) {
  auto decode = [](json::Value value, void* target) -> Status {
    if (value.is_null()) return {};
    using json::Decode;
    T read{};
    Status s = Decode(value, read);
    if (s) *static_cast<std::optional<T>*>(target) = std::move(read);
    return s;
  };
  return json::FieldRef{field.key, decode, &(record.*field.member)};
}
template <class R, class F>
json::FieldRef RefOf(const ComputedField<R, F>& field, R&) {
  return json::FieldRef{field.key, &Ignore, nullptr};
}
template <class R, class T, class F>
json::FieldRef RefOf(const ViewedField<R, T, F>& field, R& record) {
  return json::Bind(field.key, record.*field.member);
}

}  // namespace fields_internal

// The record's fields as members of the JSON object being written, in list order, but
// the one keyed `skip`.
template <class R, class... F>
void WriteFieldMembers(json::Writer& w, const R& record, const std::tuple<F...>& fields,
                       std::string_view skip = {}) {
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              if (!skip.empty() && field.key == skip) return;
              decltype(auto) value = fields_internal::ValueOf(field, record);
              if (field.when_empty == WhenEmpty::kOmit && fields_internal::IsEmpty(value)) return;
              w.Key(field.key);
              Write(w, value);
            }(),
            ...);
      },
      fields);
}

// The record as a JSON object: every field in list order, but the one keyed `skip`.
template <class R, class... F>
void WriteFields(json::Writer& w, const R& record, const std::tuple<F...>& fields,
                 std::string_view skip = {}) {
  w.BeginObject();
  WriteFieldMembers(w, record, fields, skip);
  w.EndObject();
}

// Reads a JSON object into the record's fields, by json::DecodeObject's rules.
template <class R, class... F>
[[nodiscard]] Status DecodeFields(json::Value value, R& record, const std::tuple<F...>& fields) {
  return std::apply(
      [&](const auto&... field) {
        return json::DecodeObject(value, {fields_internal::RefOf(field, record)...});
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
      [&](const auto&... field) { return std::array{fields_internal::RefOf(field, record)...}; },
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
