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
  // What restating a MySQL column needs beyond the fields above, as the catalogue says
  // it; read for MySQL scans only and left out of the JSON when empty.
  std::string DefaultSql = {};    // the default as SQL text: 'text', 0, NULL, (expression)
  std::string CharacterSet = {};  // of text columns
  std::string Collation = {};
  std::string Generated = {};  // generation expression; Extra says VIRTUAL or STORED
  std::string Check = {};  // the column's own CHECK clause (MariaDB: json_valid of JSON columns)
  // True where the database holds a description that is empty (SQL Server keeps an empty
  // MS_Description apart from none, and writing one needs to know which); left out of the
  // JSON when false, and read as false when absent.
  bool EmptyComment = false;
  friend bool operator==(const Column&, const Column&) = default;
};

// A foreign key: its columns in key order and the table and columns they reference, in
// the same order.
struct ForeignKey {
  std::string Name;
  std::vector<std::string> Columns;
  std::string RefTable;  // named as Table::Name names tables (see QualifiedTableName)
  std::vector<std::string> RefColumns;
  friend bool operator==(const ForeignKey&, const ForeignKey&) = default;
};

struct Table {
  std::string Name;  // QualifiedTableName(SchemaName, the table's own name)
  std::string Comment;
  int64_t RowCount = 0;
  std::vector<Column> Columns;
  RawJson Samples;  // array of row objects; absent when the sample rows could not be read
  // The schema the table lives in when that is not the scan's home schema; empty for the
  // home schema. Left out of the JSON when empty.
  std::string SchemaName;
  // By constraint name; left out of the JSON when empty, and read as empty when absent.
  std::vector<ForeignKey> ForeignKeys;
  // The schema the table lives in as the server names it (MySQL: the database), set by
  // scans that read what writing comments back needs; left out of the JSON when empty.
  std::string CatalogueSchema = {};
  // The table's own name where Name differs from it (a qualified or quoted name); left out
  // of the JSON when empty.
  std::string CatalogueName = {};
  // "VIEW" for a MySQL or PostgreSQL view, "MATERIALIZED VIEW" for a PostgreSQL
  // materialized view; left out of the JSON when empty.
  std::string Kind = {};
  // Why the table's columns, sample rows and row count could not be read (a view whose
  // definition names a table that is gone), when the scan went on without them; left out
  // of the JSON when empty.
  std::string ReadError = {};
  // As Column::EmptyComment, for the table's own description.
  bool EmptyComment = false;
  friend bool operator==(const Table&, const Table&) = default;
};

// How a table is named everywhere a name is shown or keyed (the schema JSON, comment keys,
// the exports, the comparison): its own name in the home schema (`schema` empty), else
// schema.table. A part that contains "." or begins with a double quote is written in double
// quotes with each quote inside doubled, so that no two tables share a name:
//   ("", "orders") -> orders      ("sales", "orders") -> sales.orders
//   ("", "a.b")    -> "a.b"       ("a", "b")          -> a.b
std::string QualifiedTableName(std::string_view schema, std::string_view table);

// The keys of the Table fields that a reader of relations alone decodes.
inline constexpr std::string_view kTableNameKey = "name";
inline constexpr std::string_view kTableForeignKeysKey = "foreign_keys";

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
  // The database file of a SQLite connection, which has no host, port, user or password;
  // empty for the server dialects.
  std::string Path;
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
  // "accepted" once a person has accepted the AI's proposal; left out of the JSON when
  // empty (see store/review.h for what an absent value means).
  std::string Review = {};
  friend bool operator==(const Comment&, const Comment&) = default;
};

// Scan records written without their schema texts: the light listing of the scans and
// the scan index.
struct ScanSummaries {
  const std::vector<ScanRecord>& scans;
};

// JSON forms, found by the json module's templates through argument-dependent lookup.
void Write(json::Writer& w, const Timestamp& value);
void Write(json::Writer& w, const NullString& value);
void Write(json::Writer& w, const RawJson& value);
void Write(json::Writer& w, const Column& value);
void Write(json::Writer& w, const ForeignKey& value);
void Write(json::Writer& w, const Table& value);
void Write(json::Writer& w, const Schema& value);
void Write(json::Writer& w, const Connection& value);
void Write(json::Writer& w, const ScanRecord& value);
void Write(json::Writer& w, const ScanSummaries& value);
void Write(json::Writer& w, const Comment& value);

[[nodiscard]] Status Decode(json::Value value, Timestamp& out);
[[nodiscard]] Status Decode(json::Value value, NullString& out);
[[nodiscard]] Status Decode(json::Value value, RawJson& out);
[[nodiscard]] Status Decode(json::Value value, Column& out);
[[nodiscard]] Status Decode(json::Value value, ForeignKey& out);
[[nodiscard]] Status Decode(json::Value value, Table& out);
[[nodiscard]] Status Decode(json::Value value, Schema& out);
[[nodiscard]] Status Decode(json::Value value, Connection& out);
[[nodiscard]] Status Decode(json::Value value, ScanRecord& out);
[[nodiscard]] Status Decode(json::Value value, Comment& out);

// Reads one member of a scan record's JSON object, as Decode reads each member; a key that
// names no field changes nothing.
[[nodiscard]] Status DecodeMember(std::string_view key, json::Value value, ScanRecord& out);

}  // namespace qelva
