/*
 * Reads column catalogue rows into Column records, either every table's in one query per scope or
 * one table's in a query of its own. Both paths decode a row through ColumnAt, so a column reads
 * the same whichever way it was read. ReadAllColumns groups the rows into a map keyed by schema
 * and table. Any unreadable row ends the read with the driver's error.
 */
#include "scan/bulk_read.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "scan/dialect.h"

namespace qelva {

namespace {

// The column whose seven values start at `first` in the current row (name, type, nullable
// "YES", key marker, default, extra, comment), and after them, where the dialect tells an
// empty description from none, whether one exists.
Result<Column> ColumnAt(const sql::Rows& rows, size_t first, const Dialect& dialect) {
  auto name = rows.Text(first);
  if (!name) return std::unexpected(name.error());
  auto type = rows.Text(first + 1);
  if (!type) return std::unexpected(type.error());
  // Reading these five as optional keeps NULL apart from empty text, which matters for the
  // default.
  std::optional<std::string> values[5];  // nullable, key, default, extra, comment
  for (size_t i = 0; i < 5; ++i) {
    auto value = rows.NullableText(first + 2 + i);
    if (!value) return std::unexpected(value.error());
    values[i] = std::move(*value);
  }
  Column column;
  column.Name = std::move(*name);
  column.Type = std::move(*type);
  // Only the exact text "YES" makes a column nullable; NULL or any other text reads as not
  // nullable.
  column.Nullable = values[0] == "YES";
  column.Key = values[1].value_or("");
  // A NULL default stays invalid, while an empty-text default is valid with empty text.
  column.Default = values[2] ? NullString{std::move(*values[2]), true} : NullString{};
  column.Extra = values[3].value_or("");
  column.Comment = values[4].value_or("");
  if (dialect.tells_empty_descriptions) {
    auto described = rows.Int(first + 7);
    if (!described) return std::unexpected(described.error());
    // EmptyComment needs both a nonzero flag and an empty comment; a flag with text leaves it
    // false.
    column.EmptyComment = *described != 0 && column.Comment.empty();
  }
  return column;
}

}  // namespace

Result<TableColumns> ReadAllColumns(sql::Conn& db, const ScanScope& scope) {
  const Dialect& dialect = DialectFor(scope.dialect);
  // An empty whole-scope query marks a dialect that is read table by table through
  // ReadTableColumns.
  if (dialect.all_columns.empty()) {
    return Fail(std::string(dialect.db_type) + ": columns are read per table");
  }
  auto rows = QueryCatalogue(db, scope, dialect.all_columns);
  if (!rows) return std::unexpected(rows.error());

  const ColumnsRow& at = dialect.all_columns_row;
  TableColumns columns;
  std::vector<Column>* current = nullptr;
  TableId current_id;
  while (rows->Next()) {
    TableId id;
    if (at.schema == kAbsent) {
      id.first = scope.database;
    } else {
      auto schema = rows->Text(at.schema);
      if (!schema) return std::unexpected(schema.error());
      id.first = std::move(*schema);
    }
    auto table = rows->Text(at.table);
    if (!table) return std::unexpected(table.error());
    id.second = std::move(*table);
    // The rows of one table come together; the map is only searched at each new table.
    if (current == nullptr || id != current_id) {
      // A std::map entry's address survives later insertions, so rows append through this pointer
      // until the table changes; rows of a table seen again later land in the same entry.
      current = &columns[id];
      current_id = std::move(id);
    }
    auto column = ColumnAt(*rows, at.first, dialect);
    if (!column) return std::unexpected(column.error());
    current->push_back(std::move(*column));
  }
  return columns;
}

Result<std::vector<Column>> ReadTableColumns(sql::Conn& db, const ScanScope& scope,
                                             const TableId& id) {
  const Dialect& dialect = DialectFor(scope.dialect);
  const auto& [schema, table] = id;
  const std::string sql = CatalogueText(scope, dialect.table_columns, schema);
  Result<sql::Rows> rows;
  if (dialect.table_param == TableParam::kQuotedTwoPartName) {
    // Each part quoted, so "]" and "." inside stay.
    const std::string params[] = {dialect.Quote(schema) + "." + dialect.Quote(table)};
    rows = db.Query(sql, params);
  } else {
    const std::string params[] = {schema, table};
    rows = db.Query(sql, params);
  }
  if (!rows) return std::unexpected(rows.error());

  std::vector<Column> columns;
  // RowCount serves only as a capacity hint.
  columns.reserve(rows->RowCount());
  while (rows->Next()) {
    auto column = ColumnAt(*rows, 0, dialect);
    if (!column) return std::unexpected(column.error());
    columns.push_back(std::move(*column));
  }
  return columns;
}

}  // namespace qelva
