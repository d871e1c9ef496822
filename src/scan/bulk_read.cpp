#include "scan/bulk_read.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qelva {

namespace {

using sql::Driver;

// Each query gives the schema (not MySQL, whose schema is the database) and table, then
// the seven values of the per-table column query in its order: name, type, nullable
// ("YES"), key marker, default, extra, comment. Ordered by table, then by position, so
// each table's columns come together and in order.
constexpr std::string_view kMySqlAllColumns =
    "SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_KEY, COLUMN_DEFAULT, "
    "EXTRA, COLUMN_COMMENT"
    "\n\t\t\t FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=?"
    "\n\t\t\t ORDER BY TABLE_NAME, ORDINAL_POSITION";
// $1 is the schema to read, or '' for every user schema, as in the catalogue reads. The
// columns of materialized views, which information_schema.columns leaves out, come from
// pg_attribute with the rules of that view (type names, nullability, visibility).
constexpr std::string_view kPgAllColumns =
    "SELECT table_schema::text, table_name::text, column_name::text, data_type, is_nullable, "
    "'', column_default, '',"
    "\n\t\t\t COALESCE(col_description((quote_ident(table_schema)||'.'||"
    "quote_ident(table_name))::regclass, ordinal_position),''), ordinal_position::int"
    "\n\t\t\t FROM information_schema.columns"
    "\n\t\t\t WHERE (table_schema=$1 OR ($1='' AND table_schema<>'information_schema' AND "
    "table_schema NOT LIKE 'pg\\_%'))"
    "\n\t\t\t UNION ALL SELECT n.nspname::text, c.relname::text, a.attname::text,"
    "\n\t\t\t CASE WHEN t.typtype='d' THEN CASE WHEN bt.typelem<>0 AND bt.typlen=-1 THEN 'ARRAY' "
    "WHEN nbt.nspname='pg_catalog' THEN format_type(t.typbasetype, NULL) ELSE 'USER-DEFINED' END "
    "ELSE CASE WHEN t.typelem<>0 AND t.typlen=-1 THEN 'ARRAY' WHEN nt.nspname='pg_catalog' THEN "
    "format_type(a.atttypid, NULL) ELSE 'USER-DEFINED' END END,"
    "\n\t\t\t CASE WHEN a.attnotnull OR (t.typtype='d' AND t.typnotnull) THEN 'NO' ELSE 'YES' END, "
    "'', NULL, '', COALESCE(col_description(c.oid, a.attnum),''), a.attnum::int"
    "\n\t\t\t FROM pg_attribute a JOIN pg_class c ON c.oid=a.attrelid"
    "\n\t\t\t JOIN pg_namespace n ON n.oid=c.relnamespace"
    "\n\t\t\t JOIN pg_type t ON t.oid=a.atttypid JOIN pg_namespace nt ON nt.oid=t.typnamespace"
    "\n\t\t\t LEFT JOIN (pg_type bt JOIN pg_namespace nbt ON nbt.oid=bt.typnamespace) ON "
    "t.typtype='d' AND t.typbasetype=bt.oid"
    "\n\t\t\t WHERE c.relkind='m' AND a.attnum>0 AND NOT a.attisdropped"
    "\n\t\t\t AND (pg_has_role(c.relowner,'USAGE') OR has_column_privilege(c.oid, a.attnum, "
    "'SELECT, INSERT, UPDATE, REFERENCES'))"
    "\n\t\t\t AND (n.nspname=$1 OR ($1='' AND n.nspname<>'information_schema' AND "
    "n.nspname NOT LIKE 'pg\\_%'))"
    "\n\t\t\t ORDER BY 1, 2, 10";
// SQL Server adds whether a description exists, so that an empty one is not taken for
// none. Only class 1 of the extended properties describes columns: an index's (class 7)
// minor_id is the index's id, which would match the column with that id.
constexpr std::string_view kSqlServerAllColumns =
    "SELECT SCHEMA_NAME(t.schema_id), t.name, c.name, ty.name,"
    "\n\t\t\t CASE WHEN c.is_nullable=1 THEN 'YES' ELSE 'NO' END,"
    "\n\t\t\t '',"
    "\n\t\t\t CAST(c.default_object_id AS VARCHAR),"
    "\n\t\t\t '',"
    "\n\t\t\t COALESCE(CAST(ep.value AS NVARCHAR(MAX)),''),"
    "\n\t\t\t CASE WHEN ep.major_id IS NULL THEN 0 ELSE 1 END"
    "\n\t\t\t FROM sys.columns c"
    "\n\t\t\t JOIN sys.tables t ON t.object_id=c.object_id"
    "\n\t\t\t JOIN sys.types ty ON c.user_type_id=ty.user_type_id"
    "\n\t\t\t LEFT JOIN sys.extended_properties ep ON ep.class=1 AND "
    "ep.major_id=c.object_id AND ep.minor_id=c.column_id AND ep.name='MS_Description'"
    "\n\t\t\t ORDER BY SCHEMA_NAME(t.schema_id), t.name, c.column_id";

// The column whose seven values start at `first` in the current row.
Result<Column> ColumnAt(const sql::Rows& rows, size_t first) {
  auto name = rows.Text(first);
  if (!name) return std::unexpected(name.error());
  auto type = rows.Text(first + 1);
  if (!type) return std::unexpected(type.error());
  std::optional<std::string> values[5];  // nullable, key, default, extra, comment
  for (size_t i = 0; i < 5; ++i) {
    auto value = rows.NullableText(first + 2 + i);
    if (!value) return std::unexpected(value.error());
    values[i] = std::move(*value);
  }
  Column column;
  column.Name = std::move(*name);
  column.Type = std::move(*type);
  column.Nullable = values[0] == "YES";
  column.Key = values[1].value_or("");
  column.Default = values[2] ? NullString{std::move(*values[2]), true} : NullString{};
  column.Extra = values[3].value_or("");
  column.Comment = values[4].value_or("");
  return column;
}

}  // namespace

Result<TableColumns> ReadAllColumns(sql::Conn& db, const ScanScope& scope) {
  Result<sql::Rows> rows;
  size_t first = 2;  // where a row's column values start
  switch (scope.dialect) {
    case Driver::kMySql: {
      const std::string params[] = {scope.database};
      rows = db.Query(kMySqlAllColumns, params);
      first = 1;
      break;
    }
    case Driver::kPostgres: {
      const std::string params[] = {scope.only_schema};
      rows = db.Query(kPgAllColumns, params);
      break;
    }
    case Driver::kSqlServer:
      rows = db.Query(kSqlServerAllColumns);
      break;
    case Driver::kSqlite:
      // A SQLite file's columns come from a pragma of each table (ScanSchemaPerTable).
      return std::unexpected(Error{"sqlite: columns are read per table"});
  }
  if (!rows) return std::unexpected(rows.error());

  TableColumns columns;
  std::vector<Column>* current = nullptr;
  TableId current_id;
  while (rows->Next()) {
    TableId id;
    if (scope.dialect == Driver::kMySql) {
      id.first = scope.database;
    } else {
      auto schema = rows->Text(0);
      if (!schema) return std::unexpected(schema.error());
      id.first = std::move(*schema);
    }
    auto table = rows->Text(first - 1);
    if (!table) return std::unexpected(table.error());
    id.second = std::move(*table);
    // The rows of one table come together; the map is only searched at each new table.
    if (current == nullptr || id != current_id) {
      current = &columns[id];
      current_id = std::move(id);
    }
    auto column = ColumnAt(*rows, first);
    if (!column) return std::unexpected(column.error());
    if (scope.dialect == Driver::kSqlServer) {
      auto described = rows->Int(first + 7);
      if (!described) return std::unexpected(described.error());
      column->EmptyComment = *described != 0 && column->Comment.empty();
    }
    current->push_back(std::move(*column));
  }
  return columns;
}

}  // namespace qelva
