/*
 * Gives each store record its JSON form by pairing it with a constant tuple of Field entries (key,
 * member pointer, and optionally WhenEmpty::kOmit) and handing that tuple to WriteFields or
 * DecodeFields. A record is therefore written and read with the same table, so keys and their
 * order cannot drift apart between the two directions. Timestamp and RawJson are handled by hand
 * instead: a timestamp as an RFC 3339 string, a RawJson as text passed through unchanged.
 * QualifiedTableName builds the table names that the Table records carry.
 */
#include "store/records.h"

#include <tuple>

#include "json/fields.h"

namespace qelva {
namespace {

// The key order of each list is the key order of the JSON forms.
constexpr std::tuple kNullStringFields{Field{"String", &NullString::String},
                                       Field{"Valid", &NullString::Valid}};

// The kOmit entries leave their key out when the member is empty (false for EmptyComment), so a
// column without these extras writes only the first seven keys.
constexpr std::tuple kColumnFields{
    Field{"name", &Column::Name},
    Field{"type", &Column::Type},
    Field{"nullable", &Column::Nullable},
    Field{"key", &Column::Key},
    Field{"default", &Column::Default},
    Field{"extra", &Column::Extra},
    Field{"comment", &Column::Comment},
    Field{"effective_comment", &Column::EffectiveComment, WhenEmpty::kOmit},
    Field{"default_sql", &Column::DefaultSql, WhenEmpty::kOmit},
    Field{"character_set", &Column::CharacterSet, WhenEmpty::kOmit},
    Field{"collation", &Column::Collation, WhenEmpty::kOmit},
    Field{"generation_expression", &Column::Generated, WhenEmpty::kOmit},
    Field{"check", &Column::Check, WhenEmpty::kOmit},
    Field{"empty_comment", &Column::EmptyComment, WhenEmpty::kOmit},
};

constexpr std::tuple kForeignKeyFields{
    Field{"name", &ForeignKey::Name},
    Field{"columns", &ForeignKey::Columns},
    Field{"ref_table", &ForeignKey::RefTable},
    Field{"ref_columns", &ForeignKey::RefColumns},
};

// The name and foreign key entries use the shared key constants so that a reader decoding
// relations alone matches exactly the keys written here.
constexpr std::tuple kTableFields{
    Field{kTableNameKey, &Table::Name},
    Field{"comment", &Table::Comment},
    Field{"row_count", &Table::RowCount},
    Field{"columns", &Table::Columns},
    Field{"samples", &Table::Samples},
    Field{"schema", &Table::SchemaName, WhenEmpty::kOmit},
    Field{kTableForeignKeysKey, &Table::ForeignKeys, WhenEmpty::kOmit},
    Field{"catalogue_schema", &Table::CatalogueSchema, WhenEmpty::kOmit},
    Field{"catalogue_name", &Table::CatalogueName, WhenEmpty::kOmit},
    Field{"kind", &Table::Kind, WhenEmpty::kOmit},
    Field{"read_error", &Table::ReadError, WhenEmpty::kOmit},
    Field{"empty_comment", &Table::EmptyComment, WhenEmpty::kOmit},
};

constexpr std::tuple kSchemaFields{Field{kSchemaDatabaseKey, &Schema::Database},
                                   Field{kSchemaTablesKey, &Schema::Tables}};

constexpr std::tuple kConnectionFields{
    Field{"id", &Connection::ID},
    Field{"name", &Connection::Name},
    Field{"db_type", &Connection::DBType},
    Field{"host", &Connection::Host},
    Field{"port", &Connection::Port},
    Field{"user", &Connection::User},
    Field{"password", &Connection::Password},
    Field{"created_at", &Connection::Created},
    Field{"path", &Connection::Path, WhenEmpty::kOmit},
};

// SchemaJSON is keyed by kSchemaJsonKey because the store and ScanSummaries must find or skip this
// member by the same key.
constexpr std::tuple kScanRecordFields{
    Field{"id", &ScanRecord::ID},
    Field{"conn_id", &ScanRecord::ConnID},
    Field{"database", &ScanRecord::Database},
    Field{"scanned_at", &ScanRecord::ScannedAt},
    Field{"table_count", &ScanRecord::TableCount},
    Field{"ai_model", &ScanRecord::AIModel},
    Field{kSchemaJsonKey, &ScanRecord::SchemaJSON},
};

constexpr std::tuple kCommentFields{
    Field{"conn_id", &Comment::ConnID},
    Field{"database", &Comment::Database},
    Field{"table", &Comment::Table},
    Field{"column", &Comment::Column},
    Field{"ai_comment", &Comment::AIComment},
    Field{"user_comment", &Comment::UserComment},
    Field{"review", &Comment::Review, WhenEmpty::kOmit},
};

// A name part as QualifiedTableName writes it.
void AppendNamePart(std::string& out, std::string_view part) {
  // Quoting is decided per part, so ("a.b", "c") gives "a.b".c, while a quote that is not the
  // first character, as in a"b, is left as it stands.
  const bool quoted = part.find('.') != part.npos || part.starts_with('"');
  if (!quoted) {
    out += part;
    return;
  }
  out += '"';
  for (char c : part) {
    // Doubling keeps a quoted part readable back: the part "x (starting with a quote) becomes
    // """x".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

// An empty schema means the home schema, so no prefix and no dot are written: ("sales", "orders")
// gives sales.orders, ("", "orders") gives orders.
std::string QualifiedTableName(std::string_view schema, std::string_view table) {
  std::string name;
  if (!schema.empty()) {
    AppendNamePart(name, schema);
    name += '.';
  }
  AppendNamePart(name, table);
  return name;
}

void Write(json::Writer& w, const Timestamp& value) { w.String(value.Rfc3339()); }

void Write(json::Writer& w, const RawJson& value) {
  if (value.text) {
    // The text is written unchanged, so it must already be one valid JSON value; only an absent
    // text becomes null.
    w.Raw(*value.text);
  } else {
    w.Null();
  }
}

void Write(json::Writer& w, const NullString& value) { WriteFields(w, value, kNullStringFields); }
void Write(json::Writer& w, const Column& value) { WriteFields(w, value, kColumnFields); }
void Write(json::Writer& w, const ForeignKey& value) { WriteFields(w, value, kForeignKeyFields); }
void Write(json::Writer& w, const Table& value) { WriteFields(w, value, kTableFields); }
void Write(json::Writer& w, const Schema& value) { WriteFields(w, value, kSchemaFields); }
void Write(json::Writer& w, const Connection& value) { WriteFields(w, value, kConnectionFields); }
void Write(json::Writer& w, const ScanRecord& value) { WriteFields(w, value, kScanRecordFields); }
void Write(json::Writer& w, const ScanSummaries& value) {
  w.BeginArray();
  // Passing kSchemaJsonKey makes WriteFields leave the schema text out of each record, the light
  // form that the scan listing and index use.
  for (const ScanRecord& scan : value.scans)
    WriteFields(w, scan, kScanRecordFields, kSchemaJsonKey);
  w.EndArray();
}
void Write(json::Writer& w, const Comment& value) { WriteFields(w, value, kCommentFields); }

Status Decode(json::Value value, Timestamp& out) {
  // A null leaves `out` as it was and succeeds, so a record without a time keeps its default
  // Timestamp.
  if (value.is_null()) return {};
  std::string text;
  if (auto s = json::Decode(value, text); !s) return s;
  auto parsed = Timestamp::ParseRfc3339(text);
  // A string that is not RFC 3339 fails as a decode error, with the parser's message prefixed by
  // "json: ".
  if (!parsed) return Fail("json: " + parsed.error().message, ErrorKind::kDecode);
  out = *parsed;
  return {};
}

Status Decode(json::Value value, RawJson& out) {
  if (value.is_null()) {
    out.text.reset();
    return {};
  }
  // Any non-null value, whatever its kind, is kept as its minified text, so re-encoding writes it
  // compactly.
  out.text = simdjson::minify(value);
  return {};
}

Status Decode(json::Value value, NullString& out) {
  return DecodeFields(value, out, kNullStringFields);
}
Status Decode(json::Value value, Column& out) { return DecodeFields(value, out, kColumnFields); }
Status Decode(json::Value value, ForeignKey& out) {
  return DecodeFields(value, out, kForeignKeyFields);
}
Status Decode(json::Value value, Table& out) { return DecodeFields(value, out, kTableFields); }
Status Decode(json::Value value, Schema& out) { return DecodeFields(value, out, kSchemaFields); }
Status Decode(json::Value value, Connection& out) {
  return DecodeFields(value, out, kConnectionFields);
}
Status Decode(json::Value value, ScanRecord& out) {
  return DecodeFields(value, out, kScanRecordFields);
}
Status Decode(json::Value value, Comment& out) { return DecodeFields(value, out, kCommentFields); }

Status DecodeMember(std::string_view key, json::Value value, ScanRecord& out) {
  // Decoding uses the same field table as Decode(ScanRecord), so a member read alone lands in the
  // same field a whole-object decode would fill.
  return DecodeField(key, value, out, kScanRecordFields);
}

}  // namespace qelva
