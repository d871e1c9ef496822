// The records every part of Qelva exchanges, and their JSON forms. The JSON keys and
// their order bind the API, the store files and the schema text kept inside every scan.
//
// Thread-safe: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timestamp.h"
#include "json/json.h"

namespace qelva {

// A text that may be absent: {"String": text, "Valid": present}.
struct NullString {
  std::string String;
  bool Valid = false;
  friend bool operator==(const NullString&, const NullString&) = default;
};

// A ready-made JSON value kept as text; absent is written as null.
struct RawJson {
  std::optional<std::string> text;
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

struct Column {
  std::string Name;
  std::string Type;
  bool Nullable = false;
  std::string Key;
  NullString Default;
  std::string Extra;
  std::string Comment;
  std::string EffectiveComment;  // left out of the JSON when empty
  friend bool operator==(const Column&, const Column&) = default;
};

struct Table {
  std::string Name;
  std::string Comment;
  int64_t RowCount = 0;
  std::vector<Column> Columns;
  RawJson Samples;  // array of row objects; absent when the sample rows could not be read
  friend bool operator==(const Table&, const Table&) = default;
};

// The keys of Schema's fields, which the piecewise schema reader reads apart.
inline constexpr std::string_view kSchemaDatabaseKey = "database";
inline constexpr std::string_view kSchemaTablesKey = "tables";

struct Schema {
  std::string Database;
  std::vector<Table> Tables;
  friend bool operator==(const Schema&, const Schema&) = default;
};

struct Connection {
  int64_t ID = 0;
  std::string Name;
  std::string DBType;
  std::string Host;
  std::string Port;
  std::string User;
  std::string Password;  // protected in the connections file, plain inside the service
  Timestamp Created;
  friend bool operator==(const Connection&, const Connection&) = default;
};

// The key of ScanRecord::SchemaJSON, which the store reads apart from the others.
inline constexpr std::string_view kSchemaJsonKey = "schema_json";

struct ScanRecord {
  int64_t ID = 0;
  int64_t ConnID = 0;
  std::string Database;
  Timestamp ScannedAt;
  int64_t TableCount = 0;
  std::string AIModel;
  std::string SchemaJSON;  // the Schema as compact JSON
  friend bool operator==(const ScanRecord&, const ScanRecord&) = default;
};

struct Comment {
  int64_t ConnID = 0;
  std::string Database;
  std::string Table;
  std::string Column;
  std::string AIComment;
  std::string UserComment;
  friend bool operator==(const Comment&, const Comment&) = default;
};

// JSON forms, found by the json module's templates through argument-dependent lookup.
void Write(json::Writer& w, const Timestamp& value);
void Write(json::Writer& w, const NullString& value);
void Write(json::Writer& w, const RawJson& value);
void Write(json::Writer& w, const Column& value);
void Write(json::Writer& w, const Table& value);
void Write(json::Writer& w, const Schema& value);
void Write(json::Writer& w, const Connection& value);
void Write(json::Writer& w, const ScanRecord& value);
void Write(json::Writer& w, const Comment& value);

[[nodiscard]] Status Decode(json::Value value, Timestamp& out);
[[nodiscard]] Status Decode(json::Value value, NullString& out);
[[nodiscard]] Status Decode(json::Value value, RawJson& out);
[[nodiscard]] Status Decode(json::Value value, Column& out);
[[nodiscard]] Status Decode(json::Value value, Table& out);
[[nodiscard]] Status Decode(json::Value value, Schema& out);
[[nodiscard]] Status Decode(json::Value value, Connection& out);
[[nodiscard]] Status Decode(json::Value value, ScanRecord& out);
[[nodiscard]] Status Decode(json::Value value, Comment& out);

// Reads one member of a scan record's JSON object, as Decode reads each member; a key that
// names no field changes nothing.
[[nodiscard]] Status DecodeMember(std::string_view key, json::Value value, ScanRecord& out);

}  // namespace qelva
