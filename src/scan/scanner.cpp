#include "scan/scanner.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "base/overloaded.h"
#include "scan/bulk_read.h"
#include "scan/catalogue.h"
#include "scan/dialect.h"

namespace qelva {

namespace {

using sql::Driver;

// How many tables' sample and count queries ScanSchema sends together.
constexpr size_t kTablesPerBatch = 128;

// Names that no dialect lists as a database.
constexpr std::array<std::string_view, 4> kSystemDatabases = {"information_schema",
                                                              "performance_schema", "mysql", "sys"};

// The sample rows as compact JSON with each row's keys sorted, or nothing when the query
// failed or a value cannot be written (a float that is not a number or is infinite).
RawJson SamplesOf(Result<sql::Rows> rows) {
  if (!rows) return RawJson{};

  // The columns in key order, sorted once for every row. Of two columns with one name
  // the later one's value is kept.
  const auto& columns = rows->Columns();
  std::vector<size_t> order(columns.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return columns[a].name < columns[b].name; });
  std::vector<size_t> keys;
  keys.reserve(order.size());
  for (size_t k = 0; k < order.size(); ++k) {
    if (k + 1 < order.size() && columns[order[k + 1]].name == columns[order[k]].name) continue;
    keys.push_back(order[k]);
  }

  json::Writer w(json::Style::kCompact);
  w.BeginArray();
  std::vector<const sql::SampleValue*> row(keys.size());
  while (rows->Next()) {
    bool ok = true;
    for (size_t k = 0; k < keys.size() && ok; ++k) {
      auto cell = rows->Cell(keys[k]);
      ok = cell.has_value();
      if (ok) row[k] = *cell;
    }
    if (!ok) break;  // keep the rows read so far
    w.BeginObject();
    for (size_t k = 0; k < keys.size(); ++k) {
      w.Key(columns[keys[k]].name);
      Write(w, *row[k]);
    }
    w.EndObject();
  }
  w.EndArray();
  auto text = std::move(w).Finish();
  if (!text) return RawJson{};
  return RawJson{std::move(*text)};
}

std::string CountQuery(const std::string& ref) { return "SELECT COUNT(*) FROM " + ref; }

// The exact row count, or 0 when it cannot be read.
int64_t CountOf(Result<sql::Rows> rows) {
  if (!rows || !rows->Next()) return 0;
  auto count = rows->Int(0);
  return count ? *count : 0;
}

// How the sample and count queries name a table of the scope, every part quoted.
std::string TableRefIn(const Dialect& dialect, std::string_view database, const TableId& id) {
  std::string ref = dialect.Quote(id.first) + "." + dialect.Quote(id.second);
  if (dialect.three_part_names) return dialect.Quote(database) + "." + ref;
  return ref;
}

// The scope of a scan and its bulk catalogue reads, for the tables of one scan.
struct Catalogue {
  ScanScope scope;
  std::vector<CatalogueTable> tables;
  KeyMarkers markers;
  ForeignKeys foreign_keys;
  MySqlDetails mysql_details;
};

// What restating the columns of a MySQL table needs (see MySqlDetails).
void AddMySqlDetails(const MySqlDetails& details, const TableId& id, Table& table) {
  const auto found = details.columns.find(id);
  for (Column& column : table.Columns) {
    column.DefaultSql = MySqlDefaultSql(details.mariadb, column.Default, column.Extra);
    if (found == details.columns.end()) continue;
    const auto detail = found->second.find(column.Name);
    if (detail == found->second.end()) continue;
    column.CharacterSet = detail->second.character_set;
    column.Collation = detail->second.collation;
    column.Generated = detail->second.generated;
    column.Check = detail->second.check;
  }
}

// One table of the scan as the scan records it, from its catalogue entry (named in
// `scope`) and its columns: the key markers and foreign keys of the bulk reads, and its
// own schema, name and kind as its catalogue holds them (and what restating its columns
// needs) for statements written back to it.
Table TableOf(const Catalogue& catalogue, const ScanScope& scope, const CatalogueTable& entry,
              std::vector<Column> columns) {
  const Dialect& dialect = DialectFor(scope.dialect);
  const TableId& id = entry.id;
  Table table;
  table.Name = ShownName(scope, id);
  table.SchemaName = ShownSchema(scope, id.first);
  table.Comment = entry.comment;
  table.EmptyComment = entry.empty_comment;
  table.Columns = std::move(columns);
  if (auto markers = catalogue.markers.find(id); markers != catalogue.markers.end()) {
    for (Column& column : table.Columns) {
      if (auto marker = markers->second.find(column.Name); marker != markers->second.end()) {
        column.Key = marker->second;
      }
    }
  }
  if (auto keys = catalogue.foreign_keys.find(id); keys != catalogue.foreign_keys.end()) {
    table.ForeignKeys = keys->second;
  }
  table.Kind = entry.kind;
  if (dialect.records_catalogue_schema) table.CatalogueSchema = id.first;
  if (!dialect.column_details.empty()) AddMySqlDetails(catalogue.mysql_details, id, table);
  if (!table.CatalogueSchema.empty() && table.Name != id.second) table.CatalogueName = id.second;
  return table;
}

bool IsView(sql::Conn& db, const ScanScope& scope, const TableId& id) {
  const std::string params[] = {id.second};
  auto rows =
      db.Query(CatalogueText(scope, DialectFor(scope.dialect).view_check, id.first), params);
  return rows && rows->Next();
}

// One table of the scope: its columns, samples and row count read in its own schema, its
// key markers and foreign keys taken from the scan's bulk reads.
Result<Table> ScanTableIn(sql::Conn& db, const Catalogue& catalogue, const ScanScope& scope,
                          const CatalogueTable& entry, int sample_count) {
  const Dialect& dialect = DialectFor(scope.dialect);
  auto columns = ReadTableColumns(db, scope, entry.id);
  if (!columns) {
    // A view resolved only when it is read (SQLite) fails here when it names a table or
    // column that is gone, and fails alone, saying why.
    if (!dialect.view_check.empty() && IsView(db, scope, entry.id)) {
      Table view;
      view.Name = ShownName(scope, entry.id);
      view.SchemaName = ShownSchema(scope, entry.id.first);
      view.Comment = entry.comment;
      view.ReadError = "视图无法读取: " + columns.error().message;
      return view;
    }
    return std::unexpected(columns.error());
  }
  Table table = TableOf(catalogue, scope, entry, std::move(*columns));
  const std::string ref = TableRefIn(dialect, scope.database, entry.id);
  if (sample_count >= 1) {
    table.Samples = SamplesOf(db.Query(dialect.SampleQuery(ref, sample_count)));
  }
  table.RowCount = CountOf(db.Query(CountQuery(ref)));
  return table;
}

Result<Catalogue> ReadCatalogue(sql::Conn& db, std::string_view db_type,
                                std::string_view database) {
  Catalogue catalogue;
  auto scope = ReadScope(db, DialectOf(db_type), database);
  if (!scope) return std::unexpected(scope.error());
  catalogue.scope = std::move(*scope);
  auto tables = ReadTables(db, catalogue.scope);
  if (!tables) return std::unexpected(tables.error());
  catalogue.tables = std::move(*tables);
  auto markers = ReadKeyMarkers(db, catalogue.scope);
  if (!markers) return std::unexpected(markers.error());
  catalogue.markers = std::move(*markers);
  auto foreign_keys = ReadForeignKeys(db, catalogue.scope);
  if (!foreign_keys) return std::unexpected(foreign_keys.error());
  catalogue.foreign_keys = std::move(*foreign_keys);
  auto details = ReadMySqlDetails(db, catalogue.scope);
  if (!details) return std::unexpected(details.error());
  catalogue.mysql_details = std::move(*details);
  return catalogue;
}
}  // namespace

Driver DialectOf(std::string_view db_type) { return DialectNamed(db_type).driver; }

sql::ConnectParams ConnectParamsOf(const Connection& conn, std::string database) {
  return sql::ConnectParams{conn.Host,     conn.Port,           conn.User,
                            conn.Password, std::move(database), conn.Path};
}

Result<sql::Conn> openDB(std::string_view db_type, sql::ConnectParams params) {
  return sql::Conn::Open(DialectOf(db_type), std::move(params));
}

std::string quoteIdent(std::string_view db_type, std::string_view name) {
  return DialectNamed(db_type).Quote(name);
}

std::string tableRef(std::string_view db_type, std::string_view database, std::string_view table) {
  const Dialect& dialect = DialectNamed(db_type);
  const std::string_view schema =
      dialect.default_schema.empty() ? database : dialect.default_schema;
  return TableRefIn(dialect, database, {std::string(schema), std::string(table)});
}

Result<std::vector<std::string>> ListDatabases(sql::Conn& db, std::string_view db_type) {
  auto rows = db.Query(DialectNamed(db_type).databases);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> names;
  while (rows->Next()) {
    auto name = rows->Text(0);
    if (!name) return std::unexpected(name.error());
    bool system = false;
    for (std::string_view s : kSystemDatabases) system = system || *name == s;
    if (!system) names.push_back(std::move(*name));
  }
  return names;
}

Result<Schema> ScanSchemaPerTable(sql::Conn& db, std::string_view db_type,
                                  std::string_view database, int sample_count,
                                  StructureWatcher* watcher) {
  auto catalogue = ReadCatalogue(db, db_type, database);
  if (!catalogue) return std::unexpected(catalogue.error());
  if (watcher != nullptr) watcher->OnTablesListed(catalogue->tables.size());

  Schema schema;
  schema.Database = std::string(database);
  schema.Tables.reserve(catalogue->tables.size());
  for (const CatalogueTable& entry : catalogue->tables) {
    if (watcher != nullptr && watcher->Cancelled()) return Fail(std::string(kStructureCancelled));
    auto table = ScanTableIn(db, *catalogue, catalogue->scope, entry, sample_count);
    if (!table) return std::unexpected(table.error());
    schema.Tables.push_back(std::move(*table));
    if (watcher != nullptr) watcher->OnTableRead();
  }
  return schema;
}

Result<Schema> ScanSchema(sql::Conn& db, std::string_view db_type, std::string_view database,
                          int sample_count, StructureWatcher* watcher) {
  const Dialect& dialect = DialectNamed(db_type);
  if (dialect.all_columns.empty()) {
    return ScanSchemaPerTable(db, db_type, database, sample_count, watcher);
  }
  auto catalogue = ReadCatalogue(db, db_type, database);
  if (!catalogue) return std::unexpected(catalogue.error());
  if (watcher != nullptr) watcher->OnTablesListed(catalogue->tables.size());
  auto columns = ReadAllColumns(db, catalogue->scope);
  if (!columns) return std::unexpected(columns.error());

  Schema schema;
  schema.Database = std::string(database);
  schema.Tables.reserve(catalogue->tables.size());
  // Each table's sample query (when samples are read), then its count query.
  const size_t per_table = sample_count >= 1 ? 2 : 1;
  std::vector<std::string> statements;
  statements.reserve(catalogue->tables.size() * per_table);
  for (const CatalogueTable& entry : catalogue->tables) {
    std::vector<Column> table_columns;
    if (auto found = columns->find(entry.id); found != columns->end()) {
      table_columns = std::move(found->second);
    }
    schema.Tables.push_back(TableOf(*catalogue, catalogue->scope, entry, std::move(table_columns)));
    const std::string ref = TableRefIn(dialect, catalogue->scope.database, entry.id);
    if (sample_count >= 1) statements.push_back(dialect.SampleQuery(ref, sample_count));
    statements.push_back(CountQuery(ref));
  }

  // A bounded number of tables at a time, so that the sample rows held before they become
  // JSON stay a small part of the scan's memory; each step is one round trip or a few.
  for (size_t first = 0; first < schema.Tables.size(); first += kTablesPerBatch) {
    if (watcher != nullptr && watcher->Cancelled()) return Fail(std::string(kStructureCancelled));
    const size_t count = std::min(kTablesPerBatch, schema.Tables.size() - first);
    std::vector<Result<sql::Rows>> answers =
        db.QueryEach(std::span(statements).subspan(first * per_table, count * per_table));
    for (size_t i = 0; i < count; ++i) {
      Table& table = schema.Tables[first + i];
      if (sample_count >= 1) table.Samples = SamplesOf(std::move(answers[i * per_table]));
      table.RowCount = CountOf(std::move(answers[i * per_table + per_table - 1]));
      if (watcher != nullptr) watcher->OnTableRead();
    }
  }
  return schema;
}

Result<Table> scanTable(sql::Conn& db, std::string_view db_type, std::string_view database,
                        std::string_view table_name, std::string_view comment, int sample_count) {
  auto catalogue = ReadCatalogue(db, db_type, database);
  if (!catalogue) return std::unexpected(catalogue.error());
  const std::string_view default_schema = DialectFor(catalogue->scope.dialect).default_schema;
  const std::string schema(default_schema.empty() ? database : default_schema);
  // Named as the table's own schema holds it, whatever the scope's home schema.
  ScanScope scope = catalogue->scope;
  scope.home = schema;
  CatalogueTable entry{{schema, std::string(table_name)}, std::string(comment)};
  for (const CatalogueTable& listed : catalogue->tables) {
    if (listed.id != entry.id) continue;
    entry.kind = listed.kind;
    entry.empty_comment = listed.empty_comment && entry.comment.empty();
  }
  return ScanTableIn(db, *catalogue, scope, entry, sample_count);
}

sql::SampleValue normalize(sql::SampleValue value) {
  if (const auto* bytes = std::get_if<sql::Bytes>(&value)) {
    return "[BLOB " + std::to_string(bytes->data.size()) + " bytes]";
  }
  return value;
}

void Write(json::Writer& w, const sql::SampleValue& value) {
  std::visit(Overloaded{
                 [&w](std::monostate) { w.Null(); },
                 [&w](int64_t v) { w.Int(v); },
                 [&w](uint64_t v) { w.Uint(v); },
                 [&w](float v) { w.Float(v); },
                 [&w](double v) { w.Double(v); },
                 [&w](bool v) { w.Bool(v); },
                 [&w](const std::string& v) { w.String(v); },
                 [&w](const sql::Bytes& v) {
                   w.String("[BLOB " + std::to_string(v.data.size()) + " bytes]");
                 },
                 [&w](const Timestamp& v) { w.String(v.Rfc3339()); },
             },
             value);
}

}  // namespace qelva
